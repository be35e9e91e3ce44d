// The remote vector index over the Upstash Vector REST API, and the filter text of its
// searches.

#include <vyrn/vector/upstash.hpp>

#include <vyrn/vector/filter.hpp>

#include "compiled_filter.hpp"

#include <vyrn/core/error.hpp>
#include <vyrn/core/json_reader.hpp>
#include <vyrn/core/json_writer.hpp>
#include <vyrn/core/secrets.hpp>
#include <vyrn/core/tracing.hpp>
#include <vyrn/http/client.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace vyrn::vector {

using json = nlohmann::json;

// ---------------------------------------------------------------------------------------
// Filter text

namespace {

std::optional<std::string> joined(const std::vector<std::string>& clauses,
                                  std::string_view separator) {
  if (clauses.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(clauses[i]);
  }
  return out;
}

// A text as the service's filter syntax writes it: between single quotes, or between
// double quotes when it holds a single quote. The syntax documents no escape, so a text
// holding both kinds cannot be written; the search fails rather than send a filter the
// service may read differently (`field` names where the text was to stand).
char quote_for(std::string_view text, std::string_view field) {
  const bool single = text.find('\'') != std::string_view::npos;
  const bool dbl = text.find('"') != std::string_view::npos;
  if (single && dbl) {
    throw Error::vector_store(fmt::format(
        "the filter value for {} holds both quote kinds (' and \"), which the service's "
        "filter syntax cannot write",
        field));
  }
  return single ? '"' : '\'';
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string upstash_literal(const json& value, std::string_view field) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    const char quote = quote_for(text, field);
    std::string out(1, quote);
    out.append(text);
    out.push_back(quote);
    return out;
  }
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // Numbers, null, arrays and objects: compact JSON.
  return write_json(value);
}

bool upstash_plain_field(std::string_view key) {
  // The service's identifiers: a letter or "_" first, then letters, digits, "_", "-" and
  // "."; the array and object accessors ("[", "]", "#") are left out.
  if (key.empty() || !is_letter(key.front())) return false;
  return std::all_of(key.begin() + 1, key.end(), [](char c) {
    return is_letter(c) || is_digit(c) || c == '-' || c == '.';
  });
}

std::optional<std::string> upstash_filter_object(const json& value) {
  if (!value.is_object()) return std::nullopt;
  std::vector<std::string> clauses;
  for (const auto& [key, entry] : value.get_ref<const json::object_t&>()) {
    if (auto clause = upstash_filter_clause(key, entry)) clauses.push_back(std::move(*clause));
  }
  return joined(clauses, " AND ");
}

std::optional<std::string> upstash_not_clause(const json& value) {
  auto inner = upstash_filter_object(value);
  if (!inner) return std::nullopt;
  return "NOT (" + *inner + ")";
}

std::optional<std::string> upstash_operator_clause(std::string_view field, std::string_view op,
                                                   const json& argument) {
  static constexpr std::pair<std::string_view, std::string_view> kComparisons[] = {
      {"eq", "="}, {"ne", "!="}, {"gt", ">"}, {"gte", ">="}, {"lt", "<"}, {"lte", "<="}};
  for (const auto& [name, sign] : kComparisons) {
    if (op == name) return fmt::format("{} {} {}", field, sign, upstash_literal(argument, field));
  }
  if (op == "in" || op == "nin") {
    if (!argument.is_array()) return std::nullopt;
    std::string list;
    for (const json& element : argument.get_ref<const json::array_t&>()) {
      if (!list.empty()) list.append(", ");
      list.append(upstash_literal(element, field));
    }
    return fmt::format("{} {} ({})", field, op == "in" ? "IN" : "NOT IN", list);
  }
  if (op == "contains" || op == "icontains") {
    if (!argument.is_string()) return std::nullopt;
    const std::string& text = argument.get_ref<const std::string&>();
    const char quote = quote_for(text, field);
    return fmt::format("{} GLOB {}*{}*{}", field, quote, text, quote);
  }
  return std::nullopt;
}

std::optional<std::string> upstash_filter_clause(std::string_view key, const json& value) {
  if (key == "NOT") {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> clauses;
    for (const json& sub : value.get_ref<const json::array_t&>()) {
      if (auto clause = upstash_not_clause(sub)) clauses.push_back(std::move(*clause));
    }
    return joined(clauses, " AND ");
  }
  if (key == "AND" || key == "OR") {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> clauses;
    for (const json& sub : value.get_ref<const json::array_t&>()) {
      if (auto clause = upstash_filter_object(sub)) clauses.push_back(std::move(*clause));
    }
    auto group = joined(clauses, key == "AND" ? " AND " : " OR ");
    if (!group) return std::nullopt;
    return "(" + *group + ")";
  }
  // A key that is no plain field name could change the structure of the filter, and
  // leaving it out would widen the filter: the search fails instead.
  if (!upstash_plain_field(key)) {
    std::string shown;
    append_json_string(shown, key);
    throw Error::vector_store(fmt::format(
        "the filter key {} is not a field name of the service's filter syntax", shown));
  }
  const std::string field = fmt::format("metadata.{}", key);
  switch (value.type()) {
    case json::value_t::boolean:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
    case json::value_t::string:
      return fmt::format("{} = {}", field, upstash_literal(value, field));
    case json::value_t::object: {
      std::vector<std::string> clauses;
      for (const auto& [op, argument] : value.get_ref<const json::object_t&>()) {
        if (auto clause = upstash_operator_clause(field, op, argument)) {
          clauses.push_back(std::move(*clause));
        }
      }
      return joined(clauses, " AND ");
    }
    default:  // null, arrays, discarded values
      return std::nullopt;
  }
}

std::optional<std::string> upstash_filter_text(const MemoryFilter& filter) {
  std::vector<std::string> clauses;
  const std::pair<std::string_view, const std::optional<std::string>*> scope[] = {
      {"user_id", &filter.user_id}, {"agent_id", &filter.agent_id}, {"run_id", &filter.run_id}};
  for (const auto& [name, id] : scope) {
    if (*id) clauses.push_back(fmt::format("{} = {}", name, upstash_literal(json(**id), name)));
  }
  if (filter.metadata && filter.metadata->is_object()) {
    if (detail::json_depth(*filter.metadata) > kMaxFilterDepth) {
      throw Error::vector_store("metadata filter nests more than " +
                                std::to_string(kMaxFilterDepth) + " levels deep");
    }
    for (const auto& [key, value] : filter.metadata->get_ref<const json::object_t&>()) {
      if (auto clause = upstash_filter_clause(key, value)) clauses.push_back(std::move(*clause));
    }
  }
  return joined(clauses, " AND ");
}

// ---------------------------------------------------------------------------------------
// Replies

namespace {

using R = JsonReader;

struct FetchResultEntry {
  std::string id;
  std::optional<std::vector<float>> vector;
  std::optional<json> metadata;
};

struct QueryResultEntry {
  std::string id;
  float score = 0.0f;
  std::optional<json> metadata;
};

struct RangeResult {
  std::string next_cursor;
  std::vector<FetchResultEntry> vectors;
};

template <class T>
struct UpstashResponse {
  T result{};
};

struct Discarded {};

std::optional<json> read_optional_value(R& r) {
  if (r.read_null()) return std::nullopt;
  return r.read_value();
}

constexpr JsonRecord<FetchResultEntry, 3> kFetchEntry{
    "struct FetchResultEntry",
    {{
        {"id", FieldRule::required, [](R& r, FetchResultEntry& e) { e.id = r.read_string(); }},
        {"vector", FieldRule::optional,
         [](R& r, FetchResultEntry& e) {
           if (!r.read_null()) e.vector = r.read_f32_array();
         }},
        {"metadata", FieldRule::optional,
         [](R& r, FetchResultEntry& e) { e.metadata = read_optional_value(r); }},
    }}};

constexpr JsonRecord<QueryResultEntry, 3> kQueryEntry{
    "struct QueryResultEntry",
    {{
        {"id", FieldRule::required, [](R& r, QueryResultEntry& e) { e.id = r.read_string(); }},
        {"score", FieldRule::required,
         [](R& r, QueryResultEntry& e) { e.score = r.read_f32(); }},
        {"metadata", FieldRule::optional,
         [](R& r, QueryResultEntry& e) { e.metadata = read_optional_value(r); }},
    }}};

std::vector<FetchResultEntry> read_fetch_entries(R& r) {
  return read_json_list<FetchResultEntry>(r, [](R& rr) { return kFetchEntry.read(rr); });
}

// The fetch reply holds one element per id asked for, and the service writes null for
// an id it does not hold: that element is an absent entry, not an unreadable reply.
std::vector<std::optional<FetchResultEntry>> read_fetched(R& r) {
  return read_json_list<std::optional<FetchResultEntry>>(
      r, [](R& rr) -> std::optional<FetchResultEntry> {
        if (rr.read_null()) return std::nullopt;
        return kFetchEntry.read(rr);
      });
}

constexpr JsonRecord<RangeResult, 2> kRangeResult{
    "struct RangeResult",
    {{
        {"nextCursor", FieldRule::required,
         [](R& r, RangeResult& e) { e.next_cursor = r.read_string(); }},
        {"vectors", FieldRule::required,
         [](R& r, RangeResult& e) { e.vectors = read_fetch_entries(r); }},
    }}};

constexpr JsonRecord<UpstashResponse<std::string>, 1> kUpsertResponse{
    "struct UpstashResponse",
    {{{"result", FieldRule::required,
       [](R& r, UpstashResponse<std::string>& e) { e.result = r.read_string(); }}}}};

constexpr JsonRecord<UpstashResponse<Discarded>, 1> kDeleteResponse{
    "struct UpstashResponse",
    {{{"result", FieldRule::required,
       [](R& r, UpstashResponse<Discarded>&) { r.skip_value(); }}}}};

constexpr JsonRecord<UpstashResponse<std::vector<std::optional<FetchResultEntry>>>, 1>
    kFetchResponse{"struct UpstashResponse",
                   {{{"result", FieldRule::required,
                      [](R& r, UpstashResponse<std::vector<std::optional<FetchResultEntry>>>& e) {
                        e.result = read_fetched(r);
                      }}}}};

constexpr JsonRecord<UpstashResponse<std::vector<QueryResultEntry>>, 1> kQueryResponse{
    "struct UpstashResponse",
    {{{"result", FieldRule::required,
       [](R& r, UpstashResponse<std::vector<QueryResultEntry>>& e) {
         e.result = read_json_list<QueryResultEntry>(
             r, [](R& rr) { return kQueryEntry.read(rr); });
       }}}}};

constexpr JsonRecord<UpstashResponse<RangeResult>, 1> kRangeResponse{
    "struct UpstashResponse",
    {{{"result", FieldRule::required,
       [](R& r, UpstashResponse<RangeResult>& e) { e.result = kRangeResult.read(r); }}}}};

struct UpdateResult {
  std::uint64_t updated = 0;
};

constexpr JsonRecord<UpdateResult, 1> kUpdateResult{
    "struct UpdateResult",
    {{{"updated", FieldRule::required,
       [](R& r, UpdateResult& e) { e.updated = r.read_u64(); }}}}};

constexpr JsonRecord<UpstashResponse<UpdateResult>, 1> kUpdateResponse{
    "struct UpstashResponse",
    {{{"result", FieldRule::required,
       [](R& r, UpstashResponse<UpdateResult>& e) { e.result = kUpdateResult.read(r); }}}}};

template <class T, std::size_t N>
T parse_reply(const std::string& body, const JsonRecord<UpstashResponse<T>, N>& record) {
  try {
    return read_json_record(body, record).result;
  } catch (const JsonError&) {
    throw Error::vector_store("Upstash response parse error: error decoding response body");
  }
}

// ---------------------------------------------------------------------------------------
// Request bodies, keys in the order the service's records declare them.

void write_upsert_item(JsonWriter& w, const Uuid& id, const float* vector, std::size_t count,
                       const json& payload) {
  w.begin_object();
  w.key("id").string(id.to_string());
  w.key("vector").f32_array(vector, count);
  w.key("metadata").value(payload);
  w.end_object();
}

std::string upsert_body(const Uuid& id, const float* vector, std::size_t count,
                        const json& payload) {
  JsonWriter w;
  w.begin_array();
  write_upsert_item(w, id, vector, count, payload);
  w.end_array();
  return w.take();
}

std::string fetch_body(const Uuid& id) {
  JsonWriter w;
  w.begin_object();
  w.key("ids").begin_array().string(id.to_string()).end_array();
  w.key("includeMetadata").boolean(true);
  w.key("includeVectors").boolean(true);
  w.end_object();
  return w.take();
}

std::string query_body(std::span<const float> query, std::size_t limit,
                       const std::optional<std::string>& filter) {
  JsonWriter w;
  w.begin_object();
  w.key("vector").f32_array(query.data(), query.size());
  w.key("topK").unsigned_int(limit);
  w.key("includeMetadata").boolean(true);
  w.key("includeVectors").boolean(false);
  if (filter) w.key("filter").string(*filter);
  w.end_object();
  return w.take();
}

constexpr std::size_t kRangePage = 100;

std::string range_body(const std::string& cursor) {
  JsonWriter w;
  w.begin_object();
  w.key("cursor").string(cursor);
  w.key("limit").unsigned_int(kRangePage);
  w.key("includeMetadata").boolean(true);
  w.key("includeVectors").boolean(false);
  w.end_object();
  return w.take();
}

// One "update" of a stored entry: the vector when given, and the metadata when given,
// which the service either sets whole ("OVERWRITE") or merges into the stored metadata
// by RFC 7396 ("PATCH").
std::string update_body(const Uuid& id, std::optional<std::span<const float>> vector,
                        const json* metadata, std::string_view mode) {
  JsonWriter w;
  w.begin_object();
  w.key("id").string(id.to_string());
  if (vector) w.key("vector").f32_array(vector->data(), vector->size());
  if (metadata) {
    w.key("metadata").value(*metadata);
    w.key("metadataUpdateMode").string(mode);
  }
  w.end_object();
  return w.take();
}

std::string delete_body(const Uuid& id) {
  JsonWriter w;
  w.begin_array().string(id.to_string()).end_array();
  return w.take();
}

// The namespace as one path segment. Ordinary names (letters, digits, "-", "_", ".", "~")
// stand as they are; anything else is percent-encoded, and so are the dots of a name made
// only of dots, so that no namespace can reach another path of the service.
std::string namespace_segment(std::string_view ns) {
  const bool only_dots =
      std::all_of(ns.begin(), ns.end(), [](char c) { return c == '.'; });
  std::string out;
  for (char c : ns) {
    const bool plain = is_letter(c) || is_digit(c) || c == '-' || c == '~' ||
                       (c == '.' && !only_dots);
    if (plain) {
      out.push_back(c);
    } else {
      out.append(fmt::format("%{:02X}", static_cast<unsigned char>(c)));
    }
  }
  return out;
}

[[noreturn]] void throw_not_found(const Uuid& id) {
  throw Error::not_found("vector entry " + id.to_string());
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The index

struct UpstashIndex::Impl {
  std::string url;
  std::string token;
  std::string ns;
  http::Client client;
  // The token, for text of the service's that is not a reply's body (the HTTP client
  // hides it there).
  SecretSet secrets;

  std::string target(std::string_view op) const {
    std::string out = fmt::format("{}/{}", url, op);
    if (!ns.empty()) out.append("/").append(namespace_segment(ns));
    return out;
  }

  std::vector<http::Header> auth() const { return {{"Authorization", "Bearer " + token}}; }

  // One request through the service's API: the body of a 2xx reply, or the error.
  awaitable<std::string> request(std::string_view op, std::string body) {
    std::string url_text = target(op);
    VYRN_DEBUG("vyrn_vector::upstash", "upstash request", {"url", http::url_for_display(url_text)});
    // A transport failure is an Error of kind Http already; it passes through.
    http::Response response = co_await client.post(std::move(url_text), auth(), std::move(body));
    if (!response.is_success()) {
      throw Error::vector_store(
          fmt::format("Upstash HTTP {}: {}", response.status_text(), response.text()));
    }
    co_return std::string(response.body());
  }

  awaitable<void> upsert(const Uuid& id, const float* vector, std::size_t count,
                         const json& payload) {
    const std::string body =
        co_await request("upsert", upsert_body(id, vector, count, payload));
    parse_reply(body, kUpsertResponse);
  }

  awaitable<std::optional<VectorEntry>> fetch(const Uuid& id) {
    const std::string body = co_await request("fetch", fetch_body(id));
    auto entries = parse_reply(body, kFetchResponse);
    if (entries.empty() || !entries.front()) co_return std::nullopt;
    FetchResultEntry& first = *entries.front();
    co_return VectorEntry{std::move(first.vector).value_or(std::vector<float>{}),
                          std::move(first.metadata).value_or(json())};
  }

  // The service applies an update atomically and creates nothing for an id it does not
  // hold ("updated": 0), so an entry deleted meanwhile stays deleted.
  awaitable<void> update(const Uuid& id, std::string body) {
    const std::string reply = co_await request("update", std::move(body));
    if (parse_reply(reply, kUpdateResponse).updated == 0) throw_not_found(id);
  }
};

UpstashIndex::UpstashIndex(std::string url, std::string token, std::string ns)
    : impl_(std::make_unique<Impl>()) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  impl_->url = std::move(url);
  impl_->token = std::move(token);
  impl_->secrets.add(impl_->token);
  impl_->ns = std::move(ns);
}

UpstashIndex::~UpstashIndex() = default;

std::shared_ptr<UpstashIndex> UpstashIndex::create(std::string url, std::string token,
                                                   std::string ns) {
  return std::make_shared<UpstashIndex>(std::move(url), std::move(token), std::move(ns));
}

const std::string& UpstashIndex::url() const noexcept { return impl_->url; }
const std::string& UpstashIndex::ns() const noexcept { return impl_->ns; }

awaitable<void> UpstashIndex::insert(Uuid id, std::span<const float> vector, json payload) {
  co_await impl_->upsert(id, vector.data(), vector.size(), payload);
}

awaitable<std::vector<VectorSearchHit>> UpstashIndex::search(
    std::span<const float> query, std::size_t limit, const std::optional<MemoryFilter>& filter) {
  std::optional<std::string> text;
  if (filter) text = upstash_filter_text(*filter);
  const std::string body = co_await impl_->request("query", query_body(query, limit, text));
  auto entries = parse_reply(body, kQueryResponse);
  std::vector<VectorSearchHit> hits;
  hits.reserve(entries.size());
  for (QueryResultEntry& entry : entries) {
    auto id = Uuid::parse(entry.id);
    if (!id) continue;
    hits.push_back({std::move(entry.metadata).value_or(json()), *id, entry.score});
  }
  co_return hits;
}

awaitable<void> UpstashIndex::remove(Uuid id) {
  const std::string body = co_await impl_->request("delete", delete_body(id));
  parse_reply(body, kDeleteResponse);
}

awaitable<void> UpstashIndex::update(Uuid id, std::optional<std::span<const float>> vector,
                                     std::optional<json> payload) {
  if (vector || payload) {
    // A new payload replaces the stored one whole.
    const json* metadata = payload ? &*payload : nullptr;
    std::string body = update_body(id, vector, metadata, "OVERWRITE");
    co_await impl_->update(id, std::move(body));
  } else {
    // Nothing to change: only whether the entry exists matters.
    const auto stored = co_await impl_->fetch(id);
    if (!stored) throw_not_found(id);
  }
}

awaitable<std::optional<VectorEntry>> UpstashIndex::get(Uuid id) {
  co_return co_await impl_->fetch(id);
}

awaitable<std::vector<ListedEntry>> UpstashIndex::list(const std::optional<MemoryFilter>& filter,
                                                       std::optional<std::size_t> limit) {
  std::optional<detail::CompiledFilter> compiled;
  if (filter) {
    compiled = detail::compile_filter(*filter);
    if (compiled->refused) {
      throw Error::vector_store("metadata filter nests more than " +
                                std::to_string(kMaxFilterDepth) + " levels deep");
    }
  }
  std::vector<ListedEntry> kept;
  std::string cursor = "0";
  std::set<std::string> seen_cursors{cursor};
  for (;;) {
    const std::string body = co_await impl_->request("range", range_body(cursor));
    RangeResult page = parse_reply(body, kRangeResponse);
    for (FetchResultEntry& entry : page.vectors) {
      auto id = Uuid::parse(entry.id);
      if (!id) continue;
      json payload = std::move(entry.metadata).value_or(json());
      if (compiled && !compiled->matches(payload)) continue;
      kept.emplace_back(*id, std::move(payload));
    }
    if (limit && kept.size() >= *limit) {
      kept.resize(*limit);
      break;
    }
    if (page.next_cursor.empty() || page.next_cursor == "0") break;
    // A cursor met before would page through the same entries again, for ever.
    if (!seen_cursors.insert(page.next_cursor).second) {
      throw Error::vector_store(fmt::format("Upstash range repeated the cursor {}",
                                            impl_->secrets.redact(page.next_cursor)));
    }
    cursor = std::move(page.next_cursor);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const ListedEntry& a, const ListedEntry& b) { return a.first < b.first; });
  co_return kept;
}

awaitable<void> UpstashIndex::reset() {
  // Its own request: no event, and the reply body is read only for an error text.
  http::Response response =
      co_await impl_->client.post(impl_->target("reset"), impl_->auth(), std::nullopt);
  if (!response.is_success()) {
    throw Error::vector_store(
        fmt::format("Upstash reset HTTP {}: {}", response.status_text(), response.text()));
  }
}

awaitable<void> UpstashIndex::set_payload_keys(Uuid id, const json& seen, PayloadKeys keys_of) {
  const json::object_t keys = keys_of(seen);
  for (const auto& [key, value] : keys) {
    // In a merge patch null removes the key and an object is merged, not set.
    if (value.is_null() || value.is_object()) {
      throw Error::vector_store(fmt::format(
          "payload key {} cannot be set in one step: its value is {}", key,
          value.is_null() ? "null" : "an object"));
    }
  }
  const json patch(keys);
  std::string body = update_body(id, std::nullopt, &patch, "PATCH");
  co_await impl_->update(id, std::move(body));
}

}  // namespace vyrn::vector
