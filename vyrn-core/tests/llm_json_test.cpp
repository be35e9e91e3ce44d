#include <vyrn/core/llm_json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vyrn {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// The reason part of a failed reading ("" when it reads).
template <class Reply>
std::string reason_of(std::string_view reply) {
  try {
    parse_llm_json<Reply>(reply, ErrorKind::Serialization);
  } catch (const Error& e) {
    const std::string& m = e.message();
    const std::string head = "JSON parse error: ";
    const std::string tail = "\nRaw: " + std::string(reply);
    EXPECT_THAT(m, StartsWith(head));
    EXPECT_EQ(m.substr(m.size() - std::min(m.size(), tail.size())), tail);
    return m.substr(head.size(), m.size() - head.size() - tail.size());
  }
  return "";
}

TEST(StripCodeFenceTest, RemovesOnlyAWrappingFence) {
  struct Case {
    std::string reply;
    std::string cleaned;
  };
  const Case cases[] = {
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"```\n{\"a\":1}\n```", "{\"a\":1}"},
      {" \xc2\xa0```json {} ```\xe3\x80\x80\n", "{}"},
      {"```json```json\n{}\n``````", "{}"},
      {"``````\n{}\n```", "{}"},
      {"```JSON\n{}\n```", "JSON\n{}"},
      {"```python\n{}\n```", "python\n{}"},
      {"{}\n```", "{}\n```"},
      {"Here you go: ```json {} ```", "Here you go: ```json {} ```"},
      {"```json\n{}\n```\nThanks", "{}\n```\nThanks"},
      {"\xef\xbb\xbf{}", "\xef\xbb\xbf{}"},
      {"  \t\n", ""},
      {"```json", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_code_fence(c.reply), c.cleaned) << c.reply;

  const std::string reply = "  ```json {} ```  ";
  const std::string_view v = strip_code_fence(reply);
  EXPECT_TRUE(v.data() >= reply.data() && v.data() + v.size() <= reply.data() + reply.size());
}

TEST(ParseLlmJsonTest, FailureCarriesReasonAndTheReplyAsReceived) {
  try {
    parse_llm_json<EntityExtractionOutput>("  ```json\n{\"entities\": null}\n```  ",
                                           ErrorKind::GraphStore);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::GraphStore);
    EXPECT_EQ(e.to_string(),
              "Graph store error: JSON parse error: invalid type: null, expected a sequence at "
              "line 1 column 17\nRaw:   ```json\n{\"entities\": null}\n```  ");
  }
  try {
    parse_llm_json<FactExtractionOutput>("", ErrorKind::Serialization);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.to_string(),
              "Serialization error: JSON parse error: EOF while parsing a value at line 1 "
              "column 0\nRaw: ");
  }
}

TEST(ParseLlmJsonTest, FenceAndSyntaxReasons) {
  using F = FactExtractionOutput;
  struct Case {
    std::string reply;
    std::string reason;
  };
  const Case cases[] = {
      {"```json\n{\"facts\":[]}\n```", ""},
      {"```\n{\"facts\":[]}\n```", ""},
      {"\xc2\xa0```json {\"facts\":[]} ```\xe3\x80\x80", ""},
      {"```json```json {\"facts\":[]} ``````", ""},
      {"```JSON\n{\"facts\":[]}\n```", "expected value at line 1 column 1"},
      {"Sure! ```json {\"facts\":[]} ```", "expected value at line 1 column 1"},
      {"{\"facts\":[]}\n```", "trailing characters at line 2 column 1"},
      {"{\"facts\":[]} // done", "trailing characters at line 1 column 14"},
      {"{\"facts\":[]}{\"facts\":[]}", "trailing characters at line 1 column 13"},
      {"\xef\xbb\xbf{\"facts\":[]}", "expected value at line 1 column 1"},
      {"   ", "EOF while parsing a value at line 1 column 0"},
      {"```json\n```", "EOF while parsing a value at line 1 column 0"},
      {"{'facts':[]}", "key must be a string at line 1 column 2"},
      {"{\"facts\":[],}", "trailing comma at line 1 column 13"},
      {"{\"facts\":[\"a\\qb\"]}", "invalid escape at line 1 column 14"},
      {"{\"facts\":[\"a", "EOF while parsing a string at line 1 column 12"},
      {"true", "invalid type: boolean `true`, expected struct FactExtractionOutput at line 1 column 4"},
      {"\"facts\"", "invalid type: string \"facts\", expected struct FactExtractionOutput at line 1 "
                    "column 7"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason_of<F>(c.reply), c.reason) << c.reply;
}

TEST(ParseLlmJsonTest, FactsInBothForms) {
  const auto out = parse_llm_json<FactExtractionOutput>(
      R"({"facts":["likes tea",{"text":"prefers dark mode","category":"preference"},)"
      R"({"text":"lives in Oslo"},{"text":"x","category":null,"extra":[{"deep":[1]}]}],"other":1})",
      ErrorKind::Serialization);
  ASSERT_EQ(out.facts.size(), 4u);
  EXPECT_EQ(out.facts[0], FactEntry{"likes tea"});
  EXPECT_EQ(out.facts[0].category(), std::nullopt);
  EXPECT_EQ(out.facts[1].text(), "prefers dark mode");
  EXPECT_EQ(out.facts[1].category(), std::optional<std::string>("preference"));
  EXPECT_EQ(out.facts[2], (FactEntry{FactEntry::Structured{"lives in Oslo", std::nullopt}}));
  EXPECT_EQ(out.facts[3].category(), std::nullopt);

  const auto positional =
      parse_llm_json<FactExtractionOutput>(R"([["a","b"]])", ErrorKind::Serialization);
  EXPECT_THAT(positional.facts, ElementsAre(FactEntry{"a"}, FactEntry{"b"}));

  using F = FactExtractionOutput;
  const std::string untagged = "data did not match any variant of untagged enum FactEntry";
  struct Case {
    std::string reply;
    std::string reason;
  };
  const Case cases[] = {
      {R"({"facts":[]})", ""},
      {R"({"facts":[],"facts":[]})", "duplicate field `facts` at line 1 column 20"},
      {R"({"Facts":[]})", "missing field `facts` at line 1 column 12"},
      {R"({})", "missing field `facts` at line 1 column 2"},
      {R"({"facts":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"facts":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 12"},
      {R"([])", "invalid length 0, expected struct FactExtractionOutput with 1 element at line 1 "
                "column 2"},
      {R"([[],[]])", "trailing characters at line 1 column 5"},
      {R"({"facts":[{"text":"a","category":3}]})", untagged + " at line 1 column 35"},
      {R"({"facts":[{"category":"a"}]})", untagged + " at line 1 column 26"},
      {R"({"facts":[{"text":"a","text":"a"}]})", untagged + " at line 1 column 33"},
      {R"({"facts":[{"text":null}]})", untagged + " at line 1 column 23"},
      {R"({"facts":[7]})", untagged + " at line 1 column 11"},
      {R"({"facts":[["a"]]})", untagged + " at line 1 column 15"},
      {R"({"facts":[{"text":"a","category":"b","x":[}]})", "expected value at line 1 column 43"},
      {R"({"junk":{"a":1,"a":[[]]},"x":[],"junk":0,"facts":[]})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(reason_of<F>(c.reply), c.reason) << c.reply;
}

TEST(ParseLlmJsonTest, GraphRepliesDefaultTheirLists) {
  using E = EntityExtractionOutput;
  using Rel = RelationExtractionOutput;
  using D = DeletionOutput;
  EXPECT_TRUE(parse_llm_json<E>("{}", ErrorKind::GraphStore).entities.empty());
  EXPECT_TRUE(parse_llm_json<E>("[]", ErrorKind::GraphStore).entities.empty());
  EXPECT_TRUE(parse_llm_json<E>(R"({"Entities":[{"entity":"x"}]})", ErrorKind::GraphStore)
                  .entities.empty());
  EXPECT_TRUE(parse_llm_json<Rel>("{}", ErrorKind::GraphStore).relations.empty());
  EXPECT_TRUE(parse_llm_json<D>("[]", ErrorKind::GraphStore).deletions.empty());

  const auto entities = parse_llm_json<E>(
      R"({"entities":[{"entity":" Alice ","entity_type":"PERSON","extra":{}},["Oslo","city"]]})",
      ErrorKind::GraphStore);
  EXPECT_THAT(entities.entities,
              ElementsAre(RawEntity{" Alice ", "PERSON"}, RawEntity{"Oslo", "city"}));

  const auto relations = parse_llm_json<Rel>(
      R"({"relations":[{"source":"a","relationship":"","destination":"b"},["a","","b"]]})",
      ErrorKind::GraphStore);
  EXPECT_THAT(relations.relations, ElementsAre(RawRelation{"a", "", "b"}, RawRelation{"a", "", "b"}));
  const auto deletions = parse_llm_json<D>(
      R"([[{"source":"x","relationship":"y","destination":"z"}]])", ErrorKind::GraphStore);
  EXPECT_THAT(deletions.deletions, ElementsAre(RawRelation{"x", "y", "z"}));

  struct Case {
    std::string reply;
    std::string reason;
  };
  const Case entity_cases[] = {
      {R"({"entities":null})", "invalid type: null, expected a sequence at line 1 column 16"},
      {R"({"entities":[{"entity":"a"}]})", "missing field `entity_type` at line 1 column 27"},
      {R"({"entities":[{"entity":null,"entity_type":"t"}]})",
       "invalid type: null, expected a string at line 1 column 27"},
      {R"({"entities":[["a"]]})",
       "invalid length 1, expected struct RawEntity with 2 elements at line 1 column 18"},
      {R"({"entities":[["a","b","c"]]})", "trailing characters at line 1 column 23"},
      {R"({"entities":["a"]})",
       "invalid type: string \"a\", expected struct RawEntity at line 1 column 16"},
      {R"({"entities":[{"entity":"a","entity":"a","entity_type":"t"}]})",
       "duplicate field `entity` at line 1 column 36"},
      {R"(null)", "invalid type: null, expected struct EntityExtractionOutput at line 1 column 4"},
  };
  for (const auto& c : entity_cases) EXPECT_EQ(reason_of<E>(c.reply), c.reason) << c.reply;
  EXPECT_EQ(reason_of<Rel>(R"({"relations":[{"source":"a","relationship":"r"}]})"),
            "missing field `destination` at line 1 column 47");
  EXPECT_EQ(reason_of<D>(R"({"deletions":[["a","r"]]})"),
            "invalid length 2, expected struct RawRelation with 3 elements at line 1 column 23");
}

TEST(ParseLlmJsonTest, ClassificationTaskType) {
  using C = ClassificationOutput;
  struct Case {
    std::string reply;
    std::optional<std::string> task_type;
  };
  const Case cases[] = {
      {R"({"task_type":"design"})", "design"},
      {R"({"task_type":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["planning"])", "planning"},
      {R"([null])", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_llm_json<C>(c.reply, ErrorKind::Other).task_type, c.task_type) << c.reply;
  EXPECT_EQ(reason_of<C>(R"({"task_type":3})"),
            "invalid type: integer `3`, expected a string at line 1 column 14");
  EXPECT_EQ(reason_of<C>("[]"),
            "invalid length 0, expected struct ClassificationOutput with 1 element at line 1 "
            "column 2");
}

TEST(ParseLlmJsonTest, NestingLimitCountsTheRecordLevel) {
  // Record object (1), facts array (2), then a fact whose values nest further.
  auto facts_with_depth = [](std::size_t levels) {
    // A structured fact (level 3) whose extra key holds arrays up to `levels` in total.
    const std::size_t arrays = levels - 3;
    return R"({"facts":[{"text":"a","x":)" + std::string(arrays, '[') + std::string(arrays, ']') +
           "}]}";
  };
  EXPECT_EQ(reason_of<FactExtractionOutput>(facts_with_depth(127)), "");
  EXPECT_THAT(reason_of<FactExtractionOutput>(facts_with_depth(128)),
              StartsWith("recursion limit exceeded at line 1 column "));
  // Skipped keys of a record are not held to the limit.
  const std::string deep = R"({"x":)" + std::string(5000, '[') + std::string(5000, ']') +
                           R"(,"entities":[]})";
  EXPECT_EQ(reason_of<EntityExtractionOutput>(deep), "");
}

}  // namespace
}  // namespace vyrn
