#include <vyrn/core/config.hpp>
#include <vyrn/core/json_reader.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace vyrn {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

std::string config_failure(std::string_view text) {
  try {
    MemoryEngineConfig::from_json(text);
  } catch (const JsonError& e) {
    return e.message();
  }
  return "<no error>";
}

constexpr const char* kLlm = R"("llm":{"base_url":"u","api_key":"","model":"m"})";

TEST(ConfigTest, EmptyObjectEqualsTheDefaults) {
  const MemoryEngineConfig c = MemoryEngineConfig::from_json(" {} ");
  EXPECT_EQ(c, MemoryEngineConfig::defaults());
  EXPECT_EQ(c.llm.provider, "openai");
  EXPECT_EQ(c.llm.base_url, "https://api.openai.com/v1");
  EXPECT_EQ(c.llm.model, "gpt-4.1-nano");
  EXPECT_EQ(c.llm.api_key, "");
  EXPECT_EQ(c.llm.max_tokens, 1000u);
  EXPECT_EQ(c.embedding.model, "text-embedding-3-small");
  EXPECT_EQ(c.embedding.base_url, "https://api.openai.com/v1");
  EXPECT_EQ(c.embedding.dims, 1536u);
  EXPECT_EQ(c.vector.provider, "flat");
  EXPECT_EQ(c.vector.collection_name, "vyrn_memories");
  EXPECT_EQ(c.history.db_path, "vyrn_history.db");
  EXPECT_FALSE(c.reranker || c.graph || c.telemetry || c.decay || c.context ||
               c.custom_fact_extraction_prompt || c.custom_update_memory_prompt);
  EXPECT_EQ(TelemetryConfig::from_json("{}"), TelemetryConfig::defaults());
  EXPECT_EQ(TelemetryConfig::defaults().otlp_endpoint, "http://localhost:4317");
  EXPECT_EQ(TelemetryConfig::defaults().service_name, "vyrn");
}

TEST(ConfigTest, GivenSectionsTakeFieldDefaults) {
  const auto c = MemoryEngineConfig::from_json(
      std::string("{") + kLlm +
      R"(,"decay":{},"reranker":{"provider":"cohere","model":null},"LLM":{"x":[{}]},)"
      R"("graph":{"provider":"neo4j","llm":null,"custom_prompt":""},)"
      R"("context":{"enabled":true,"weights":{"preference":{"general":0.2,"general":0.9}}}})");
  EXPECT_EQ(c.llm.provider, "openai");
  EXPECT_EQ(c.llm.base_url, "u");
  EXPECT_EQ(c.llm.temperature, 0.0f);
  EXPECT_EQ(c.llm.max_tokens, 1000u);
  EXPECT_FALSE(c.llm.enable_vision);
  ASSERT_TRUE(c.decay);
  EXPECT_EQ(*c.decay, DecayConfig{});
  EXPECT_EQ(c.decay->base_half_life_secs, 604800.0);
  ASSERT_TRUE(c.reranker);
  EXPECT_EQ(c.reranker->provider, "cohere");
  EXPECT_FALSE(c.reranker->model);
  EXPECT_EQ(c.reranker->top_k_multiplier, 3u);
  ASSERT_TRUE(c.graph);
  EXPECT_FALSE(c.graph->llm);
  EXPECT_EQ(c.graph->custom_prompt, std::optional<std::string>(""));
  ASSERT_TRUE(c.context && c.context->weights);
  EXPECT_EQ(c.context->weights->at("preference").at("general"), 0.9);

  // Positional forms: defaults fill the tail.
  const auto d = MemoryEngineConfig::from_json(R"({"decay":[true],"history":[],"temperature":3})");
  EXPECT_TRUE(d.decay->enabled);
  EXPECT_EQ(d.decay->rehearsal_factor, 0.5);
  EXPECT_EQ(d.history.db_path, "vyrn_history.db");

  const auto e = MemoryEngineConfig::from_json(
      R"([["openai","u","k","m",1],["openai","u","k","e",8,null],["flat","c",8,null,null],)"
      R"(["h.db"],null,null,null,null,[true],null,"p"])");
  EXPECT_EQ(e.llm.temperature, 1.0f);
  EXPECT_EQ(e.llm.max_tokens, 1000u);
  EXPECT_EQ(e.embedding.dims, 8u);
  EXPECT_EQ(e.history.db_path, "h.db");
  ASSERT_TRUE(e.context);
  EXPECT_TRUE(e.context->enabled);
  EXPECT_FALSE(e.context->weights);
  EXPECT_EQ(e.custom_update_memory_prompt, std::optional<std::string>("p"));

  // Single precision: beyond its range the temperature becomes infinite.
  const auto f = MemoryEngineConfig::from_json(
      R"({"llm":{"base_url":"u","api_key":"","model":"m","temperature":1e39}})");
  EXPECT_TRUE(std::isinf(f.llm.temperature));
}

TEST(ConfigTest, ReadingFailuresGiveExactMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"null", "invalid type: null, expected struct MemoryEngineConfig at line 1 column 4"},
      {R"({"llm":{}})", "missing field `base_url` at line 1 column 9"},
      {R"({"llm":{"base_url":"u","model":"m"}})", "missing field `api_key` at line 1 column 35"},
      {R"({"llm":null})", "invalid type: null, expected struct LlmConfig at line 1 column 11"},
      {R"({"reranker":{}})", "missing field `provider` at line 1 column 14"},
      {R"({"embedding":{"base_url":"u","api_key":"k","model":null}})",
       "invalid type: null, expected a string at line 1 column 55"},
      {R"({"llm":{},"llm":{}})", "missing field `base_url` at line 1 column 9"},
      {std::string("{") + kLlm + "," + kLlm + "}", "duplicate field `llm` at line 1 column 55"},
      {R"({"reranker":null,"reranker":null})", "duplicate field `reranker` at line 1 column 28"},
      {R"({"llm":{"base_url":"u","api_key":"","model":"m","max_tokens":1000.0}})",
       "invalid type: floating point `1000.0`, expected an unsigned 32-bit integer at line 1 "
       "column 67"},
      {R"({"llm":{"base_url":"u","api_key":"","model":"m","max_tokens":-1}})",
       "invalid value: integer `-1`, expected an unsigned 32-bit integer at line 1 column 63"},
      {R"({"llm":{"base_url":"u","api_key":"","model":"m","max_tokens":4294967296}})",
       "invalid value: integer `4294967296`, expected an unsigned 32-bit integer at line 1 "
       "column 71"},
      {R"({"reranker":{"provider":"x","top_k_multiplier":2.5}})",
       "invalid type: floating point `2.5`, expected an unsigned 64-bit integer at line 1 "
       "column 50"},
      {R"({"llm":{"base_url":"u","api_key":"","model":"m","enable_vision":1}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 65"},
      {R"({"decay":{"decay_shape":"0.5"}})",
       "invalid type: string \"0.5\", expected a 64-bit float at line 1 column 29"},
      {R"({"context":{"weights":{"a":{"b":null}}}})",
       "invalid type: null, expected a 64-bit float at line 1 column 36"},
      {R"({"context":{"weights":[]}})", "invalid type: sequence, expected a map at line 1 column 23"},
      {"[]", "invalid length 4, expected struct MemoryEngineConfig with 11 elements at line 1 "
             "column 2"},
      {R"([{},{},{},{},null,null,null,null,null,null,null,null])",
       "missing field `base_url` at line 1 column 3"},
      {R"({"vector":["flat"]})",
       "invalid length 3, expected struct VectorConfig with 5 elements at line 1 column 18"},
      {R"({"llm":["openai","u","k"]})",
       "invalid length 3, expected struct LlmConfig with 7 elements at line 1 column 25"},
      {R"({"history":["a","b"]})", "trailing characters at line 1 column 17"},
      {R"({"history":["a",]})", "trailing comma at line 1 column 17"},
      {R"({"llm":{"base_url":"u","api_key":"","model":"m","x":[1,}})",
       "expected value at line 1 column 56"},
      {"{\"decay\":{\n  \"enabled\": tru }}", "expected ident at line 2 column 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(config_failure(c.text), c.message) << c.text;

  // An eleven-element array of four sections and seven nulls reads; twelve do not.
  const std::string sections =
      R"(["openai","u","k","m"],["openai","u","k","e",8,null],["flat","c",8,null,null],[])";
  EXPECT_EQ(config_failure("[" + sections + ",null,null,null,null,null,null,null]"), "<no error>");
  EXPECT_EQ(config_failure("[" + sections + ",null,null,null,null,null,null,null,null]"),
            "trailing characters at line 1 column 118");
}

TEST(ConfigTest, SecretsNeverAppearInReadingMessages) {
  const std::string cases[] = {
      R"({"llm":{"base_url":"u","api_key":123456789,"model":"m"}})",
      R"({"vector":{"upstash_token":987654321}})",
      R"({"graph":{"neo4j_password":55501234.5}})",
      R"({"reranker":{"provider":"cohere","api_key":424242}})",
  };
  for (const auto& text : cases) {
    const std::string m = config_failure(text);
    EXPECT_THAT(m, ::testing::StartsWith("invalid type: ")) << m;
    EXPECT_THAT(m, ::testing::HasSubstr("expected a string")) << m;
    for (const char* secret : {"123456789", "987654321", "55501234", "424242"})
      EXPECT_EQ(m.find(secret), std::string::npos) << m;
  }
}

TEST(ConfigTest, ValidationReportsEveryBrokenRuleInOrder) {
  EXPECT_TRUE(validate_config(MemoryEngineConfig::defaults()).empty());

  MemoryEngineConfig c;
  c.llm.base_url = "";
  c.llm.api_key = "";
  c.llm.model = "";
  EXPECT_THAT(validate_config(c),
              ElementsAre("llm.base_url must not be empty", "llm.model must not be empty"));

  c.embedding.base_url = "";
  c.embedding.model = "";
  c.context = ContextConfig{true, ContextWeights{{"preference", {{"general", 2.0}}}}};
  EXPECT_THAT(validate_config(c),
              ElementsAre("llm.base_url must not be empty", "llm.model must not be empty",
                          "embedding.base_url must not be empty",
                          "embedding.model must not be empty",
                          "context.weights[preference][general] = 2 must be in [0.0, 1.0]"));

  MemoryEngineConfig b;
  b.llm.base_url = " ";
  EXPECT_TRUE(validate_config(b).empty());

  struct DecayCase {
    DecayConfig decay;
    std::vector<std::string> messages;
  };
  const DecayCase decay_cases[] = {
      {{false, -1.0, 5.0, 5.0, 0.5}, {}},
      {{true, 0.0, 0.8, 0.1, 0.5}, {"decay.base_half_life_secs must be > 0"}},
      {{true, 1.0, 1.0, 0.0, 7.0}, {}},
      {{true, 1.0, -0.1, -0.1, 0.5},
       {"decay.decay_shape must be in [0.0, 1.0]", "decay.min_retention must be in [0.0, 1.0]"}},
      {{true, -5.0, 1.5, 1.01, 0.5},
       {"decay.base_half_life_secs must be > 0", "decay.decay_shape must be in [0.0, 1.0]",
        "decay.min_retention must be in [0.0, 1.0]"}},
  };
  for (const auto& dc : decay_cases) {
    MemoryEngineConfig d;
    d.decay = dc.decay;
    EXPECT_EQ(validate_config(d), dc.messages);
  }

  MemoryEngineConfig w;
  w.context = ContextConfig{false, ContextWeights{{"a", {{"b", 2.0}}}}};
  EXPECT_TRUE(validate_config(w).empty());
  w.context = ContextConfig{true, std::nullopt};
  EXPECT_TRUE(validate_config(w).empty());
  w.context = ContextConfig{true, ContextWeights{{"episodic", {{"design", -0.25}, {"general", 1.0}}},
                                                 {"factual", {{"planning", 1e20}, {"x", 0.0}}}}};
  EXPECT_THAT(validate_config(w),
              UnorderedElementsAre(
                  "context.weights[episodic][design] = -0.25 must be in [0.0, 1.0]",
                  "context.weights[factual][planning] = 100000000000000000000 must be in [0.0, 1.0]"));
}

TEST(ConfigTest, FieldIdsFollowDeclaredOrder) {
  EXPECT_EQ(MemoryEngineConfig::field_id("custom_update_memory_prompt"), 10u);
  EXPECT_EQ(MemoryEngineConfig::field_id("LLM"), std::nullopt);
  EXPECT_EQ(LlmConfig::field_id("enable_vision"), 6u);
  EXPECT_EQ(GraphConfig::field_id("llm"), 7u);
  EXPECT_EQ(DecayConfig::field_id("rehearsal_factor"), 4u);
  EXPECT_EQ(VectorConfig::field_id("upstash_token"), 4u);
  EXPECT_EQ(EmbeddingConfig::field_id("cache_dir"), 5u);
  EXPECT_EQ(RerankerConfig::field_id("provider"), 0u);
}

}  // namespace
}  // namespace vyrn
