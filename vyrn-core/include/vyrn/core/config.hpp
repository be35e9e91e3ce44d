#pragma once
// The engine configuration: one JSON object with nine sections.
//
// Member initialisers are the field defaults (what a key left out of a given section
// becomes); defaults() gives the whole-section default (what a left-out section
// becomes). Sections hold secrets (api_key, neo4j_password, upstash_token): there is
// deliberately no printer for these records, and reading errors never echo the value
// given for a secret key.

#include <vyrn/core/weights.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyrn {

class JsonReader;

std::string default_provider_openai();
std::string default_provider_flat();
std::string default_collection_name();
std::string default_history_db_path();
std::string default_otlp_endpoint();
std::string default_service_name();

// Base address of the OpenAI service's public API (version 1).
inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com/v1";

struct LlmConfig {
  std::string provider = default_provider_openai();
  std::string base_url;  // required in a given section
  std::string api_key;   // required in a given section; may be empty
  std::string model;     // required in a given section
  float temperature = 0.0f;
  std::uint32_t max_tokens = 1000;
  bool enable_vision = false;

  static LlmConfig defaults();
  static LlmConfig deserialize(JsonReader& reader);
  static std::optional<LlmConfig> deserialize_optional(JsonReader& reader);
  static std::optional<std::size_t> field_id(std::string_view key) noexcept;

  friend bool operator==(const LlmConfig&, const LlmConfig&) = default;
};

struct EmbeddingConfig {
  std::string provider = default_provider_openai();
  std::string base_url;  // required
  std::string api_key;   // required; may be empty
  std::string model;     // required
  std::size_t dims = 1536;
  std::optional<std::string> cache_dir;

  static EmbeddingConfig defaults();
  static EmbeddingConfig deserialize(JsonReader& reader);
  static std::optional<std::size_t> field_id(std::string_view key) noexcept;

  friend bool operator==(const EmbeddingConfig&, const EmbeddingConfig&) = default;
};

struct VectorConfig {
  std::string provider = default_provider_flat();
  std::string collection_name = default_collection_name();
  std::size_t dims = 1536;
  std::optional<std::string> upstash_url;
  std::optional<std::string> upstash_token;

  static VectorConfig defaults();
  static VectorConfig deserialize(JsonReader& reader);
  static std::optional<std::size_t> field_id(std::string_view key) noexcept;

  friend bool operator==(const VectorConfig&, const VectorConfig&) = default;
};

struct HistoryConfig {
  std::string db_path = default_history_db_path();

  static HistoryConfig defaults();
  static HistoryConfig deserialize(JsonReader& reader);

  friend bool operator==(const HistoryConfig&, const HistoryConfig&) = default;
};

struct RerankerConfig {
  std::string provider;  // required
  std::optional<std::string> model;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::size_t top_k_multiplier = 3;

  static RerankerConfig deserialize(JsonReader& reader);
  static std::optional<RerankerConfig> deserialize_optional(JsonReader& reader);
  static std::optional<std::size_t> field_id(std::string_view key) noexcept;

  friend bool operator==(const RerankerConfig&, const RerankerConfig&) = default;
};

struct GraphConfig {
  std::string provider = default_provider_flat();
  std::optional<std::string> kuzu_db_path;
  std::optional<std::string> neo4j_url;
  std::optional<std::string> neo4j_username;
  std::optional<std::string> neo4j_password;
  std::optional<std::string> neo4j_database;
  std::optional<std::string> custom_prompt;
  std::optional<LlmConfig> llm;

  static GraphConfig deserialize(JsonReader& reader);
  static std::optional<GraphConfig> deserialize_optional(JsonReader& reader);
  static std::optional<std::size_t> field_id(std::string_view key) noexcept;

  friend bool operator==(const GraphConfig&, const GraphConfig&) = default;
};

struct TelemetryConfig {
  std::string otlp_endpoint = default_otlp_endpoint();
  std::string service_name = default_service_name();

  static TelemetryConfig defaults();
  // The whole text of a telemetry configuration; throws JsonError.
  static TelemetryConfig from_json(std::string_view text);
  static TelemetryConfig deserialize(JsonReader& reader);
  static std::optional<TelemetryConfig> deserialize_optional(JsonReader& reader);

  friend bool operator==(const TelemetryConfig&, const TelemetryConfig&) = default;
};

struct DecayConfig {
  bool enabled = false;
  double base_half_life_secs = 604800.0;
  double decay_shape = 0.8;
  double min_retention = 0.1;
  double rehearsal_factor = 0.5;

  static DecayConfig deserialize(JsonReader& reader);
  static std::optional<DecayConfig> deserialize_optional(JsonReader& reader);
  static std::optional<std::size_t> field_id(std::string_view key) noexcept;

  friend bool operator==(const DecayConfig&, const DecayConfig&) = default;
};

struct ContextConfig {
  bool enabled = false;
  std::optional<ContextWeights> weights;

  static ContextConfig deserialize(JsonReader& reader);
  static std::optional<ContextConfig> deserialize_optional(JsonReader& reader);

  friend bool operator==(const ContextConfig&, const ContextConfig&) = default;
};

struct MemoryEngineConfig {
  LlmConfig llm = LlmConfig::defaults();
  EmbeddingConfig embedding = EmbeddingConfig::defaults();
  VectorConfig vector = VectorConfig::defaults();
  HistoryConfig history = HistoryConfig::defaults();
  std::optional<RerankerConfig> reranker;
  std::optional<GraphConfig> graph;
  std::optional<TelemetryConfig> telemetry;
  std::optional<DecayConfig> decay;
  std::optional<ContextConfig> context;
  std::optional<std::string> custom_fact_extraction_prompt;
  std::optional<std::string> custom_update_memory_prompt;

  static MemoryEngineConfig defaults();
  // The whole text of an engine configuration; throws JsonError.
  static MemoryEngineConfig from_json(std::string_view text);
  static MemoryEngineConfig deserialize(JsonReader& reader);
  static std::optional<std::size_t> field_id(std::string_view key) noexcept;

  friend bool operator==(const MemoryEngineConfig&, const MemoryEngineConfig&) = default;
};

// The keys each record's reader knows, in field order, named by the key that holds the
// record in the engine configuration: "" for the whole configuration, "llm" (also the
// `llm` of `graph`), "embedding", "vector", "history", "reranker", "graph", "telemetry"
// (also the whole telemetry configuration), "decay", "context". Taken from the readers
// themselves, so that documentation can be checked against them.
struct ConfigRecordKeys {
  std::string_view section;
  std::vector<std::string_view> keys;
};
std::vector<ConfigRecordKeys> config_record_keys();

// Every broken rule, in rule order; empty when the configuration is valid.
std::vector<std::string> validate_config(const MemoryEngineConfig& config);

}  // namespace vyrn
