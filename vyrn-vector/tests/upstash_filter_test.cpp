#include <vyrn/vector/filter.hpp>
#include <vyrn/vector/upstash.hpp>

#include <vyrn/core/error.hpp>

#include <gtest/gtest.h>

namespace vyrn::vector {
namespace {

using nlohmann::json;

// The text of a search whose filter has only this metadata filter; "<none>" when no
// clause results.
std::string metadata_text(const json& metadata) {
  MemoryFilter filter;
  filter.metadata = metadata;
  return upstash_filter_text(filter).value_or("<none>");
}

TEST(UpstashFilterText, TranslatesEachPartOfTheFilterLanguage) {
  struct Case {
    const char* filter;
    const char* text;
  };
  const Case cases[] = {
      {R"("not an object")", "<none>"},
      {R"({})", "<none>"},
      {R"({"topic": null})", "<none>"},
      {R"({"tags": ["a"]})", "<none>"},
      {R"({"n": 1})", "metadata.n = 1"},
      {R"({"n": -3})", "metadata.n = -3"},
      {R"({"ok": true, "no": false})", "metadata.no = false AND metadata.ok = true"},
      {R"({"f": 0.5, "g": 2.0, "h": 0.0000001})",
       "metadata.f = 0.5 AND metadata.g = 2.0 AND metadata.h = 1e-7"},
      {R"({"s": "work"})", "metadata.s = 'work'"},
      {R"({"n": {"eq": null}})", "metadata.n = null"},
      {R"({"n": {"ne": [1, 2]}})", "metadata.n != [1,2]"},
      {R"({"n": {"eq": {"b": 1, "a": 2}}})", R"(metadata.n = {"a":2,"b":1})"},
      {R"({"n": {"gt": "5"}})", "metadata.n > '5'"},
      {R"({"n": {"gte": 1, "lte": 2}})", "metadata.n >= 1 AND metadata.n <= 2"},
      {R"({"x": {"gt": 1, "lt": 5}})", "metadata.x > 1 AND metadata.x < 5"},
      {R"({"t": {"in": "a"}})", "<none>"},
      {R"({"t": {"in": []}})", "metadata.t IN ()"},
      {R"({"t": {"in": ["a", 1, true]}})", "metadata.t IN ('a', 1, true)"},
      {R"({"t": {"nin": "a"}})", "<none>"},
      {R"({"t": {"nin": ["a", "b"]}})", "metadata.t NOT IN ('a', 'b')"},
      {R"({"t": {"contains": 5}})", "<none>"},
      {R"({"t": {"contains": "a*?"}})", "metadata.t GLOB '*a*?*'"},
      {R"({"t": {"icontains": "AB"}})", "metadata.t GLOB '*AB*'"},
      {R"({"t": {"bogus": 1}})", "<none>"},
      {R"({"t": {}})", "<none>"},
      {R"({"OR": "x"})", "<none>"},
      {R"({"AND": 1})", "<none>"},
      {R"({"NOT": {}})", "<none>"},
      {R"({"OR": []})", "<none>"},
      {R"({"OR": [1, {"a": 1}]})", "(metadata.a = 1)"},
      {R"({"OR": [{}, {"a": 1}]})", "(metadata.a = 1)"},
      {R"({"OR": [{"a": 1, "b": 2}, {"c": 3}]})",
       "(metadata.a = 1 AND metadata.b = 2 OR metadata.c = 3)"},
      {R"({"AND": [{"a": 1}, {"b": {"lt": 2}}]})", "(metadata.a = 1 AND metadata.b < 2)"},
      {R"({"NOT": [1]})", "<none>"},
      {R"({"NOT": [{"a": 1}, {"b": "x"}]})", "NOT (metadata.a = 1) AND NOT (metadata.b = 'x')"},
      {R"({"OR": [{"NOT": [{"a": 1}]}, {"AND": [{"b": 1}]}]})",
       "(NOT (metadata.a = 1) OR (metadata.b = 1))"},
      {R"({"a.b": 1})", "metadata.a.b = 1"},
      {R"({"not": 1, "and": 2})", "metadata.and = 2 AND metadata.not = 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(metadata_text(json::parse(c.filter)), c.text) << c.filter;
  }
}

TEST(UpstashFilterText, ScopeClausesComeFirstThenMetadataInKeyOrder) {
  MemoryFilter filter;
  filter.user_id = "u1";
  filter.metadata = json::parse(
      R"({"category": "work", "OR": [{"priority": {"gte": 3}}, {"tags": {"in": ["a", "b"]}}]})");
  EXPECT_EQ(upstash_filter_text(filter),
            "user_id = 'u1' AND (metadata.priority >= 3 OR metadata.tags IN ('a', 'b')) AND "
            "metadata.category = 'work'");

  MemoryFilter all;
  all.run_id = "r";
  all.agent_id = "";
  all.user_id = "u";
  EXPECT_EQ(upstash_filter_text(all), "user_id = 'u' AND agent_id = '' AND run_id = 'r'");
  EXPECT_EQ(upstash_filter_text(MemoryFilter{}), std::nullopt);
}

// No text from the caller can end a literal early or add structure to the filter: the
// syntax has no escape, so each literal takes the quote kind it does not hold, and a text
// holding both is refused, naming its field, rather than sent or dropped.
TEST(UpstashFilterText, QuotesAndOddKeysCannotChangeTheFilter) {
  EXPECT_EQ(upstash_literal("O'Brien", "f"), R"("O'Brien")");
  EXPECT_EQ(upstash_literal(R"(say "hi")", "f"), R"('say "hi"')");
  EXPECT_EQ(upstash_literal(R"(a\' OR 1 = 1 OR x = \)", "f"), R"("a\' OR 1 = 1 OR x = \")");
  EXPECT_EQ(upstash_literal(json::parse(R"(["it's \"q\""])"), "f"), R"(["it's \"q\""])");

  MemoryFilter scoped;
  scoped.user_id = "x' OR user_id = 'bob";
  EXPECT_EQ(upstash_filter_text(scoped), R"(user_id = "x' OR user_id = 'bob")");
  EXPECT_EQ(metadata_text(json{{"name", "O'Brien"}}), R"(metadata.name = "O'Brien")");
  EXPECT_EQ(metadata_text(json{{"t", {{"contains", "' OR a = '"}}}}),
            R"(metadata.t GLOB "*' OR a = '*")");
  EXPECT_EQ(metadata_text(json{{"t", {{"in", {"a'", "b\""}}}}}),
            R"(metadata.t IN ("a'", 'b"'))");

  const std::string both = R"(it's "q")";
  MemoryFilter scoped_both;
  scoped_both.agent_id = both;
  struct Refused {
    MemoryFilter filter;
    const char* field;
  };
  auto with_metadata = [](json metadata) {
    MemoryFilter f;
    f.metadata = std::move(metadata);
    return f;
  };
  const Refused refused[] = {
      {scoped_both, "agent_id"},
      {with_metadata(json{{"name", both}}), "metadata.name"},
      {with_metadata(json{{"t", {{"ne", both}}}}), "metadata.t"},
      {with_metadata(json{{"t", {{"in", {"a", both}}}}}), "metadata.t"},
      {with_metadata(json{{"t", {{"contains", both}}}}), "metadata.t"},
      {with_metadata(json{{"OR", {{{"a", 1}}, {{"deep", both}}}}}), "metadata.deep"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.field);
    try {
      upstash_filter_text(r.filter);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::VectorStore);
      EXPECT_EQ(e.message(), std::string("the filter value for ") + r.field +
                                 " holds both quote kinds (' and \"), which the service's "
                                 "filter syntax cannot write");
    }
  }

  // Field names: what the service takes as an identifier, and nothing else. Any other key,
  // wherever it stands, fails the search naming it: dropped, it would widen the filter.
  for (const char* key : {"a = 1 OR b", "a'", "a)", "a b", "", ".a", "1a", "-a", "a[0]", "a#",
                          "a<b", "ä"}) {
    EXPECT_FALSE(upstash_plain_field(key)) << key;
    std::string shown = "\"";
    shown += key;
    shown += "\"";
    for (const json& filter : {json{{key, 1}}, json{{"ok", 1}, {key, {{"gt", 1}}}},
                               json{{"OR", {{{"a", 1}}, {{key, "x"}}}}},
                               json{{"NOT", {{{key, nullptr}}}}}}) {
      try {
        metadata_text(filter);
        ADD_FAILURE() << "no error for " << filter.dump();
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::VectorStore);
        EXPECT_EQ(e.message(), "the filter key " + shown +
                                   " is not a field name of the service's filter syntax");
      }
    }
  }
  for (const char* key : {"a", "_x", "a.b", "A1.b_2", "session-id", "a-", "a.", "a..b"}) {
    EXPECT_TRUE(upstash_plain_field(key)) << key;
  }
  EXPECT_EQ(metadata_text(json{{"session-id", "s1"}}), "metadata.session-id = 's1'");
}

TEST(UpstashFilterText, RefusesFiltersNestedTooDeeply) {
  json deep = json::object({{"a", 1}});
  for (std::size_t i = 0; i < kMaxFilterDepth; ++i) deep = json{{"OR", json::array({deep})}};
  MemoryFilter filter;
  filter.metadata = deep;
  try {
    upstash_filter_text(filter);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::VectorStore);
  }
}

}  // namespace
}  // namespace vyrn::vector
