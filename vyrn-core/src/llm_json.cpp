#include <vyrn/core/llm_json.hpp>
#include <vyrn/core/json_reader.hpp>
#include <vyrn/core/text.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vyrn {

namespace {

using R = JsonReader;

constexpr std::string_view kFence = "```";
constexpr std::string_view kOpener = "```json";

[[noreturn]] void fail_fact(const R& r) {
  r.fail("data did not match any variant of untagged enum FactEntry");
}

// A fact is read whole first (held to the nesting limit), then matched: an object with
// a string "text", a missing/null/string "category" and neither key twice is the
// structured form; a string is the plain form; anything else fails.
FactEntry read_fact(R& r) {
  const auto kind = r.peek();
  if (kind == R::Kind::string) return FactEntry{r.read_string()};
  if (kind != R::Kind::object) {
    r.read_value();
    fail_fact(r);
  }
  r.begin_object("a map");
  std::optional<nlohmann::json> text;
  std::optional<nlohmann::json> category;
  bool repeated = false;
  std::string key;
  while (r.next_key(key)) {
    if (key == "text") {
      repeated = repeated || text.has_value();
      text = r.read_value();
    } else if (key == "category") {
      repeated = repeated || category.has_value();
      category = r.read_value();
    } else {
      r.read_value();
    }
  }
  if (repeated || !text || !text->is_string() ||
      (category && !category->is_null() && !category->is_string())) {
    fail_fact(r);
  }
  FactEntry::Structured s;
  s.text = text->get<std::string>();
  if (category && category->is_string()) s.category = category->get<std::string>();
  return FactEntry{std::move(s)};
}

constexpr JsonRecord<RawEntity, 2> kRawEntity{
    "struct RawEntity",
    {{
        {"entity", FieldRule::required, [](R& r, RawEntity& e) { e.entity = r.read_string(); }},
        {"entity_type", FieldRule::required,
         [](R& r, RawEntity& e) { e.entity_type = r.read_string(); }},
    }}};

constexpr JsonRecord<RawRelation, 3> kRawRelation{
    "struct RawRelation",
    {{
        {"source", FieldRule::required, [](R& r, RawRelation& e) { e.source = r.read_string(); }},
        {"relationship", FieldRule::required,
         [](R& r, RawRelation& e) { e.relationship = r.read_string(); }},
        {"destination", FieldRule::required,
         [](R& r, RawRelation& e) { e.destination = r.read_string(); }},
    }}};

std::vector<RawRelation> read_relations(R& r) {
  return read_json_list<RawRelation>(r, [](R& rr) { return kRawRelation.read(rr); });
}

constexpr JsonRecord<FactExtractionOutput, 1> kFacts{
    "struct FactExtractionOutput",
    {{
        {"facts", FieldRule::required,
         [](R& r, FactExtractionOutput& o) { o.facts = read_json_list<FactEntry>(r, read_fact); }},
    }}};

constexpr JsonRecord<EntityExtractionOutput, 1> kEntities{
    "struct EntityExtractionOutput",
    {{
        {"entities", FieldRule::defaulted,
         [](R& r, EntityExtractionOutput& o) {
           o.entities = read_json_list<RawEntity>(r, [](R& rr) { return kRawEntity.read(rr); });
         }},
    }}};

constexpr JsonRecord<RelationExtractionOutput, 1> kRelations{
    "struct RelationExtractionOutput",
    {{
        {"relations", FieldRule::defaulted,
         [](R& r, RelationExtractionOutput& o) { o.relations = read_relations(r); }},
    }}};

constexpr JsonRecord<DeletionOutput, 1> kDeletions{
    "struct DeletionOutput",
    {{
        {"deletions", FieldRule::defaulted,
         [](R& r, DeletionOutput& o) { o.deletions = read_relations(r); }},
    }}};

constexpr JsonRecord<ClassificationOutput, 1> kClassification{
    "struct ClassificationOutput",
    {{
        {"task_type", FieldRule::optional,
         [](R& r, ClassificationOutput& o) { o.task_type = r.read_optional_string(); }},
    }}};

template <class Reply>
const auto& record_of() {
  if constexpr (std::is_same_v<Reply, FactExtractionOutput>) return kFacts;
  else if constexpr (std::is_same_v<Reply, EntityExtractionOutput>) return kEntities;
  else if constexpr (std::is_same_v<Reply, RelationExtractionOutput>) return kRelations;
  else if constexpr (std::is_same_v<Reply, DeletionOutput>) return kDeletions;
  else return kClassification;
}

}  // namespace

const std::string& FactEntry::text() const noexcept {
  if (const auto* s = std::get_if<Structured>(&value)) return s->text;
  return std::get<std::string>(value);
}

namespace {
// Not a function's static: that one would be set up under a lock on first use, which a
// child forked meanwhile would find held.
const std::optional<std::string> kNoCategory;
}  // namespace

const std::optional<std::string>& FactEntry::category() const noexcept {
  if (const auto* s = std::get_if<Structured>(&value)) return s->category;
  return kNoCategory;
}

std::string_view strip_code_fence(std::string_view reply) noexcept {
  std::string_view t = trim_white_space(reply);
  if (t.starts_with(kOpener)) {
    while (t.starts_with(kOpener)) t.remove_prefix(kOpener.size());
  } else if (t.starts_with(kFence)) {
    while (t.starts_with(kFence)) t.remove_prefix(kFence.size());
  } else {
    return t;
  }
  while (t.ends_with(kFence)) t.remove_suffix(kFence.size());
  return trim_white_space(t);
}

template <class Reply>
Reply parse_llm_json(std::string_view reply, ErrorKind kind) {
  const std::string_view cleaned = strip_code_fence(reply);
  try {
    return read_json_record(cleaned, record_of<Reply>());
  } catch (const JsonError& e) {
    throw Error(kind, fmt::format("JSON parse error: {}\nRaw: {}", e.message(), reply));
  }
}

template FactExtractionOutput parse_llm_json<FactExtractionOutput>(std::string_view, ErrorKind);
template EntityExtractionOutput parse_llm_json<EntityExtractionOutput>(std::string_view,
                                                                       ErrorKind);
template RelationExtractionOutput parse_llm_json<RelationExtractionOutput>(std::string_view,
                                                                           ErrorKind);
template DeletionOutput parse_llm_json<DeletionOutput>(std::string_view, ErrorKind);
template ClassificationOutput parse_llm_json<ClassificationOutput>(std::string_view, ErrorKind);

}  // namespace vyrn
