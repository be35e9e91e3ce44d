#include <vyrn/vector/filter.hpp>
#include <vyrn/vector/flat_index.hpp>

#include <vyrn/core/error.hpp>

#include <gtest/gtest.h>

#include "run_sync.hpp"

using vyrn::testing::run_sync;

namespace vyrn::vector {
namespace {

using nlohmann::json;

MemoryFilter scope(std::optional<std::string> user, std::optional<std::string> agent = {},
                   std::optional<std::string> run = {}, std::optional<json> metadata = {}) {
  MemoryFilter f = new_scope_filter(std::move(user), std::move(agent), std::move(run));
  f.metadata = std::move(metadata);
  return f;
}

struct MetadataCase {
  const char* filter;
  const char* metadata;  // nullptr: no metadata at all (null)
  bool expected;
};

void PrintTo(const MetadataCase& c, std::ostream* os) {
  *os << c.filter << " on " << (c.metadata ? c.metadata : "(none)");
}

class MetadataFilter : public ::testing::TestWithParam<MetadataCase> {};

TEST_P(MetadataFilter, Evaluates) {
  const MetadataCase& c = GetParam();
  const json filter = json::parse(c.filter);
  const json metadata = c.metadata ? json::parse(c.metadata) : json();
  EXPECT_EQ(metadata_filter_matches(metadata, filter), c.expected);
  // The same through the payload: the scope-less MemoryFilter hands over "metadata".
  json payload = json::object();
  if (c.metadata) payload["metadata"] = metadata;
  EXPECT_EQ(filter_matches(payload, scope({}, {}, {}, filter)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Language, MetadataFilter, ::testing::Values(
    // Only an object constrains.
    MetadataCase{"null", R"({"a":1})", true}, MetadataCase{"5", nullptr, true},
    MetadataCase{R"("x")", nullptr, true}, MetadataCase{"[1]", R"({"a":1})", true},
    MetadataCase{"{}", nullptr, true},
    // A missing field counts as null.
    MetadataCase{R"({"topic":null})", R"({"other":1})", true},
    MetadataCase{R"({"topic":null})", R"({"topic":null})", true},
    MetadataCase{R"({"topic":null})", nullptr, true},
    MetadataCase{R"({"topic":"a"})", R"({"other":1})", false},
    MetadataCase{R"({"topic":"a"})", R"({"topic":null})", false},
    MetadataCase{R"({"topic":"a"})", nullptr, false},
    MetadataCase{R"({"topic":"a"})", R"({"topic":"a"})", true},
    MetadataCase{R"({"topic":"a"})", R"("not an object")", false},
    // Numbers: forms, tolerance, plain equality inside arrays.
    MetadataCase{R"({"n":1})", R"({"n":1.0})", true},
    MetadataCase{R"({"n":1})", R"({"n":1})", true},
    MetadataCase{R"({"n":-1})", R"({"n":-1.0})", true},
    MetadataCase{R"({"n":1})", R"({"n":"1"})", false},
    MetadataCase{R"({"n":0})", R"({"n":false})", false},
    MetadataCase{R"({"n":[1]})", R"({"n":[1.0]})", false},
    MetadataCase{R"({"n":[1]})", R"({"n":[1]})", true},
    MetadataCase{R"({"n":{"eq":{"a":[1]}}})", R"({"n":{"a":[1.0]}})", false},
    // An object condition is always read as operators, so this one is all unknown ones.
    MetadataCase{R"({"n":{"a":[1]}})", R"({"n":{"a":[2]}})", true},
    MetadataCase{R"({"n":{"eq":{"a":1}}})", R"({"n":{"a":1}})", true},
    MetadataCase{R"({"x":0.3})", R"({"x":0.30000000000000004})", true},
    MetadataCase{R"({"x":1000.0})", R"({"x":1000.0000000000001})", false},
    MetadataCase{R"({"x":9007199254740993})", R"({"x":9007199254740992})", true},
    MetadataCase{R"({"x":18446744073709551615})", R"({"x":-1})", false},
    // Comparisons.
    MetadataCase{R"({"n":{"gt":"5"}})", R"({"n":6})", false},
    MetadataCase{R"({"n":{"gt":5}})", R"({"n":"6"})", false},
    MetadataCase{R"({"n":{"gt":5}})", R"({"n":6})", true},
    MetadataCase{R"({"n":{"gt":5}})", R"({"n":5})", false},
    MetadataCase{R"({"n":{"gte":5}})", R"({"n":5.0})", true},
    MetadataCase{R"({"n":{"lt":-1}})", R"({"n":-1.5})", true},
    MetadataCase{R"({"n":{"lte":2.5}})", R"({"n":3})", false},
    MetadataCase{R"({"n":{"gt":1,"lt":3}})", R"({"n":2})", true},
    MetadataCase{R"({"n":{"gt":1,"lt":3}})", R"({"n":3})", false},
    MetadataCase{R"({"n":{"gt":1}})", nullptr, false},
    // in / nin and their non-array rules.
    MetadataCase{R"({"tag":{"in":"a"}})", R"({"tag":"a"})", false},
    MetadataCase{R"({"tag":{"nin":"a"}})", R"({"tag":"a"})", true},
    MetadataCase{R"({"tag":{"in":[]}})", R"({"tag":"a"})", false},
    MetadataCase{R"({"tag":{"nin":[]}})", R"({"tag":"a"})", true},
    MetadataCase{R"({"tag":{"in":["b","a"]}})", R"({"tag":"a"})", true},
    MetadataCase{R"({"tag":{"in":[1]}})", R"({"tag":1.0})", true},
    MetadataCase{R"({"tag":{"nin":["b","a"]}})", R"({"tag":"a"})", false},
    MetadataCase{R"({"tag":{"in":[null]}})", R"({})", true},
    // contains / icontains, with full Unicode lower-casing.
    MetadataCase{R"({"title":{"contains":""}})", R"({"title":"x"})", true},
    MetadataCase{R"({"title":{"contains":""}})", R"({})", false},
    MetadataCase{R"({"title":{"contains":"lo w"}})", R"({"title":"hello world"})", true},
    MetadataCase{R"({"title":{"icontains":"HELLO"}})", R"({"title":"say hello"})", true},
    MetadataCase{R"({"title":{"contains":"HELLO"}})", R"({"title":"say hello"})", false},
    MetadataCase{R"({"title":{"icontains":1}})", R"({"title":"1"})", false},
    MetadataCase{R"({"title":{"contains":"1"}})", R"({"title":1})", false},
    MetadataCase{R"({"t":{"icontains":"\u039f\u0394\u039f\u03a3"}})",
                 R"({"t":"\u03b7 \u03bf\u03b4\u03bf\u03c2"})", true},
    MetadataCase{R"({"t":{"icontains":"\u03bf\u03b4\u03bf\u03c3"}})",
                 R"({"t":"\u039f\u0394\u039f\u03a3"})", false},
    MetadataCase{R"({"t":{"icontains":"i\u0307stanbul"}})", R"({"t":"\u0130STANBUL"})", true},
    MetadataCase{R"({"t":{"icontains":"istanbul"}})", R"({"t":"\u0130STANBUL"})", false},
    // Logical keys.
    MetadataCase{R"({"OR":[]})", R"({"a":1})", false},
    MetadataCase{R"({"AND":[]})", R"({"a":1})", true},
    MetadataCase{R"({"NOT":[]})", R"({"a":1})", true},
    MetadataCase{R"({"OR":"x"})", R"({"a":1})", true},
    MetadataCase{R"({"OR":[1]})", R"({"a":1})", true},
    MetadataCase{R"({"NOT":[1]})", R"({"a":1})", false},
    MetadataCase{R"({"AND":[1]})", R"({"a":1})", true},
    MetadataCase{R"({"NOT":[{"a":1},{"b":2}]})", R"({"a":1})", false},
    MetadataCase{R"({"NOT":[{"a":1},{"b":2}]})", R"({"b":2})", false},
    MetadataCase{R"({"NOT":[{"a":1},{"b":2}]})", R"({"a":2,"b":1})", true},
    MetadataCase{R"({"OR":[{"a":1},{"a":2}],"b":{"ne":3}})", R"({"a":2,"b":4})", true},
    MetadataCase{R"({"OR":[{"a":1},{"a":2}],"b":{"ne":3}})", R"({"a":2,"b":3})", false},
    MetadataCase{R"({"AND":[{"OR":[{"a":1}]},{"NOT":[{"b":1}]}]})", R"({"a":1,"b":2})", true},
    MetadataCase{R"({"or":[1]})", R"({"or":[1]})", true},
    MetadataCase{R"({"or":[1]})", R"({"a":1})", false},
    // Unknown and empty operator objects.
    MetadataCase{R"({"x":{"eq":1,"bogus":2}})", R"({"x":1})", true},
    MetadataCase{R"({"x":{"eq":1,"bogus":2}})", R"({"x":2})", false},
    MetadataCase{R"({"x":{}})", R"({"x":2})", true},
    MetadataCase{R"({"x":{"ne":null}})", R"({})", false},
    // Field names are whole texts, dots included.
    MetadataCase{R"({"a.b":1})", R"({"a":{"b":1}})", false},
    MetadataCase{R"({"a.b":1})", R"({"a.b":1})", true}));

TEST(ScopeFilter, IdsMustBeEqualStrings) {
  const MemoryFilter alice = scope("alice");
  EXPECT_TRUE(filter_matches(json{{"user_id", "alice"}}, alice));
  EXPECT_FALSE(filter_matches(json{{"user_id", "Alice"}}, alice));
  EXPECT_FALSE(filter_matches(json{{"user_id", nullptr}}, alice));
  EXPECT_FALSE(filter_matches(json::object(), alice));
  EXPECT_FALSE(filter_matches(json{{"user_id", 7}}, alice));
  EXPECT_FALSE(filter_matches(json("alice"), alice));
  EXPECT_FALSE(filter_matches(json(), alice));

  const MemoryFilter empty_id = scope({}, "");
  EXPECT_TRUE(filter_matches(json{{"agent_id", ""}}, empty_id));
  EXPECT_FALSE(filter_matches(json::object(), empty_id));

  const MemoryFilter all = scope("u", "a", "r", json{{"k", 1}});
  const json good = {{"user_id", "u"}, {"agent_id", "a"}, {"run_id", "r"},
                     {"metadata", {{"k", 1}}}};
  EXPECT_TRUE(filter_matches(good, all));
  for (const char* key : {"user_id", "agent_id", "run_id"}) {
    json bad = good;
    bad[key] = "other";
    EXPECT_FALSE(filter_matches(bad, all)) << key;
  }
  json bad_meta = good;
  bad_meta["metadata"]["k"] = 2;
  EXPECT_FALSE(filter_matches(bad_meta, all));
  // No filter field given: everything passes, even a payload that is no object.
  EXPECT_TRUE(filter_matches(json(3), MemoryFilter{}));
}

TEST(JsonEquality, PlainEqualityTellsNumberForms) {
  EXPECT_FALSE(json_plain_eq(json::parse("1"), json::parse("1.0")));
  EXPECT_FALSE(json_plain_eq(json::parse("[1]"), json::parse("[1.0]")));
  EXPECT_FALSE(json_plain_eq(json::parse(R"({"a":1})"), json::parse(R"({"a":1.0})")));
  EXPECT_FALSE(json_plain_eq(json::parse(R"({"a":1})"), json::parse(R"({"b":1})")));
  EXPECT_TRUE(json_plain_eq(json::parse(R"({"a":[1,"x",null]})"),
                            json::parse(R"({"a":[1,"x",null]})")));
  // A non-negative integer is the same form however the value was built.
  EXPECT_TRUE(json_plain_eq(json(1), json::parse("1")));
  EXPECT_TRUE(json_plain_eq(json(-1), json::parse("-1")));
  EXPECT_FALSE(json_plain_eq(json(-0.0), json(0)));
  // Same-form values are compared exactly, also beyond what a double holds.
  EXPECT_FALSE(json_plain_eq(json::parse("9007199254740993"), json::parse("9007199254740992")));
  EXPECT_TRUE(json_value_eq(json::parse("9007199254740993"), json::parse("9007199254740992")));
  // The tolerance is absolute.
  EXPECT_TRUE(json_value_eq(json(1e-17), json(0)));
  EXPECT_FALSE(json_value_eq(json(1e20), json(1e20 + 16384.0)));
  EXPECT_FALSE(json_value_eq(json(true), json(1)));
}

// A filter nested far deeper than any real one must be refused, not crash the process.
TEST(DeepFilter, IsRefusedWithoutCrashing) {
  json deep = json::object();
  for (int i = 0; i < 20000; ++i) {
    json wrapper = json::object();
    wrapper["AND"] = json::array();
    wrapper["AND"].push_back(std::move(deep));
    deep = std::move(wrapper);
  }
  MemoryFilter filter;
  filter.metadata = std::move(deep);
  EXPECT_FALSE(filter_matches(json{{"metadata", json::object()}}, filter));
  EXPECT_FALSE(metadata_filter_matches(json::object(), *filter.metadata));

  FlatIndex index;
  const std::vector<float> v{1.0f, 0.0f};
  run_sync(index.insert(new_memory_id(), v, json{{"metadata", json::object()}}));
  const std::optional<MemoryFilter> opt(std::move(filter));
  try {
    run_sync(index.search(v, 5, opt));
    ADD_FAILURE() << "search accepted the filter";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::VectorStore);
  }
  EXPECT_THROW(run_sync(index.list(opt, std::nullopt)), Error);

  // At the limit a filter still works: {"a": {"eq": 1}} is two levels, each "AND" two more.
  json ok = json{{"a", {{"eq", 1}}}};
  for (std::size_t depth = 2; depth < kMaxFilterDepth; depth += 2) {
    json wrapper = json::object();
    wrapper["AND"] = json::array();
    wrapper["AND"].push_back(std::move(ok));
    ok = std::move(wrapper);
  }
  EXPECT_TRUE(metadata_filter_matches(json{{"a", 1}}, ok));
  EXPECT_FALSE(metadata_filter_matches(json{{"a", 2}}, ok));
  json too_deep = json{{"NOT", json::array()}};
  too_deep["NOT"].push_back(std::move(ok));
  EXPECT_FALSE(metadata_filter_matches(json{{"a", 2}}, too_deep));
}

}  // namespace
}  // namespace vyrn::vector
