#include <vyrn/core/config.hpp>
#include <vyrn/core/json_reader.hpp>
#include <vyrn/core/json_writer.hpp>

#include <fmt/format.h>

namespace vyrn {

namespace {

// Expected-type names of the numbers in reading messages.
constexpr std::string_view kU32 = "an unsigned 32-bit integer";
constexpr std::string_view kCount = "an unsigned 64-bit integer";
constexpr std::string_view kF32 = "a 32-bit float";
constexpr std::string_view kF64 = "a 64-bit float";

using R = JsonReader;
constexpr auto kRequired = FieldRule::required;
constexpr auto kOptional = FieldRule::optional;
constexpr auto kDefaulted = FieldRule::defaulted;

// A secret is never echoed in a reading message: a wrong kind is named without its value.
std::string read_secret(R& r) {
  if (r.peek() != R::Kind::string) r.fail_invalid_type_redacted("a string");
  return r.read_string();
}

std::optional<std::string> read_optional_secret(R& r) {
  if (r.read_null()) return std::nullopt;
  return read_secret(r);
}

// memory type -> task type -> weight; a key repeated in one object keeps its last value.
std::optional<ContextWeights> read_weights(R& r) {
  if (r.read_null()) return std::nullopt;
  ContextWeights weights;
  r.begin_object("a map");
  std::string memory_type;
  while (r.next_key(memory_type)) {
    std::map<std::string, double> inner;
    r.begin_object("a map");
    std::string task_type;
    while (r.next_key(task_type)) inner[task_type] = r.read_f64(kF64);
    weights[memory_type] = std::move(inner);
  }
  return weights;
}

constexpr JsonRecord<LlmConfig, 7> kLlmRecord{
    "struct LlmConfig",
    {{
        {"provider", kDefaulted, [](R& r, LlmConfig& c) { c.provider = r.read_string(); }},
        {"base_url", kRequired, [](R& r, LlmConfig& c) { c.base_url = r.read_string(); }},
        {"api_key", kRequired, [](R& r, LlmConfig& c) { c.api_key = read_secret(r); }},
        {"model", kRequired, [](R& r, LlmConfig& c) { c.model = r.read_string(); }},
        {"temperature", kDefaulted, [](R& r, LlmConfig& c) { c.temperature = r.read_f32(kF32); }},
        {"max_tokens", kDefaulted, [](R& r, LlmConfig& c) { c.max_tokens = r.read_u32(kU32); }},
        {"enable_vision", kDefaulted,
         [](R& r, LlmConfig& c) { c.enable_vision = r.read_bool(); }},
    }}};

constexpr JsonRecord<EmbeddingConfig, 6> kEmbeddingRecord{
    "struct EmbeddingConfig",
    {{
        {"provider", kDefaulted, [](R& r, EmbeddingConfig& c) { c.provider = r.read_string(); }},
        {"base_url", kRequired, [](R& r, EmbeddingConfig& c) { c.base_url = r.read_string(); }},
        {"api_key", kRequired, [](R& r, EmbeddingConfig& c) { c.api_key = read_secret(r); }},
        {"model", kRequired, [](R& r, EmbeddingConfig& c) { c.model = r.read_string(); }},
        {"dims", kDefaulted, [](R& r, EmbeddingConfig& c) { c.dims = r.read_u64(kCount); }},
        {"cache_dir", kOptional,
         [](R& r, EmbeddingConfig& c) { c.cache_dir = r.read_optional_string(); }},
    }}};

constexpr JsonRecord<VectorConfig, 5> kVectorRecord{
    "struct VectorConfig",
    {{
        {"provider", kDefaulted, [](R& r, VectorConfig& c) { c.provider = r.read_string(); }},
        {"collection_name", kDefaulted,
         [](R& r, VectorConfig& c) { c.collection_name = r.read_string(); }},
        {"dims", kDefaulted, [](R& r, VectorConfig& c) { c.dims = r.read_u64(kCount); }},
        {"upstash_url", kOptional,
         [](R& r, VectorConfig& c) { c.upstash_url = r.read_optional_string(); }},
        {"upstash_token", kOptional,
         [](R& r, VectorConfig& c) { c.upstash_token = read_optional_secret(r); }},
    }}};

constexpr JsonRecord<HistoryConfig, 1> kHistoryRecord{
    "struct HistoryConfig",
    {{
        {"db_path", kDefaulted, [](R& r, HistoryConfig& c) { c.db_path = r.read_string(); }},
    }}};

constexpr JsonRecord<RerankerConfig, 5> kRerankerRecord{
    "struct RerankerConfig",
    {{
        {"provider", kRequired, [](R& r, RerankerConfig& c) { c.provider = r.read_string(); }},
        {"model", kOptional, [](R& r, RerankerConfig& c) { c.model = r.read_optional_string(); }},
        {"api_key", kOptional,
         [](R& r, RerankerConfig& c) { c.api_key = read_optional_secret(r); }},
        {"base_url", kOptional,
         [](R& r, RerankerConfig& c) { c.base_url = r.read_optional_string(); }},
        {"top_k_multiplier", kDefaulted,
         [](R& r, RerankerConfig& c) { c.top_k_multiplier = r.read_u64(kCount); }},
    }}};

constexpr JsonRecord<GraphConfig, 8> kGraphRecord{
    "struct GraphConfig",
    {{
        {"provider", kDefaulted, [](R& r, GraphConfig& c) { c.provider = r.read_string(); }},
        {"kuzu_db_path", kOptional,
         [](R& r, GraphConfig& c) { c.kuzu_db_path = r.read_optional_string(); }},
        {"neo4j_url", kOptional,
         [](R& r, GraphConfig& c) { c.neo4j_url = r.read_optional_string(); }},
        {"neo4j_username", kOptional,
         [](R& r, GraphConfig& c) { c.neo4j_username = r.read_optional_string(); }},
        {"neo4j_password", kOptional,
         [](R& r, GraphConfig& c) { c.neo4j_password = read_optional_secret(r); }},
        {"neo4j_database", kOptional,
         [](R& r, GraphConfig& c) { c.neo4j_database = r.read_optional_string(); }},
        {"custom_prompt", kOptional,
         [](R& r, GraphConfig& c) { c.custom_prompt = r.read_optional_string(); }},
        {"llm", kOptional, [](R& r, GraphConfig& c) { c.llm = LlmConfig::deserialize_optional(r); }},
    }}};

constexpr JsonRecord<TelemetryConfig, 2> kTelemetryRecord{
    "struct TelemetryConfig",
    {{
        {"otlp_endpoint", kDefaulted,
         [](R& r, TelemetryConfig& c) { c.otlp_endpoint = r.read_string(); }},
        {"service_name", kDefaulted,
         [](R& r, TelemetryConfig& c) { c.service_name = r.read_string(); }},
    }}};

constexpr JsonRecord<DecayConfig, 5> kDecayRecord{
    "struct DecayConfig",
    {{
        {"enabled", kDefaulted, [](R& r, DecayConfig& c) { c.enabled = r.read_bool(); }},
        {"base_half_life_secs", kDefaulted,
         [](R& r, DecayConfig& c) { c.base_half_life_secs = r.read_f64(kF64); }},
        {"decay_shape", kDefaulted,
         [](R& r, DecayConfig& c) { c.decay_shape = r.read_f64(kF64); }},
        {"min_retention", kDefaulted,
         [](R& r, DecayConfig& c) { c.min_retention = r.read_f64(kF64); }},
        {"rehearsal_factor", kDefaulted,
         [](R& r, DecayConfig& c) { c.rehearsal_factor = r.read_f64(kF64); }},
    }}};

// `weights` may be left out of the positional form too (0 to 2 elements).
constexpr JsonRecord<ContextConfig, 2> kContextRecord{
    "struct ContextConfig",
    {{
        {"enabled", kDefaulted, [](R& r, ContextConfig& c) { c.enabled = r.read_bool(); }},
        {"weights", kDefaulted, [](R& r, ContextConfig& c) { c.weights = read_weights(r); }},
    }}};

constexpr JsonRecord<MemoryEngineConfig, 11> kEngineRecord{
    "struct MemoryEngineConfig",
    {{
        {"llm", kDefaulted, [](R& r, MemoryEngineConfig& c) { c.llm = LlmConfig::deserialize(r); }},
        {"embedding", kDefaulted,
         [](R& r, MemoryEngineConfig& c) { c.embedding = EmbeddingConfig::deserialize(r); }},
        {"vector", kDefaulted,
         [](R& r, MemoryEngineConfig& c) { c.vector = VectorConfig::deserialize(r); }},
        {"history", kDefaulted,
         [](R& r, MemoryEngineConfig& c) { c.history = HistoryConfig::deserialize(r); }},
        {"reranker", kOptional,
         [](R& r, MemoryEngineConfig& c) { c.reranker = RerankerConfig::deserialize_optional(r); }},
        {"graph", kOptional,
         [](R& r, MemoryEngineConfig& c) { c.graph = GraphConfig::deserialize_optional(r); }},
        {"telemetry", kOptional,
         [](R& r, MemoryEngineConfig& c) {
           c.telemetry = TelemetryConfig::deserialize_optional(r);
         }},
        {"decay", kOptional,
         [](R& r, MemoryEngineConfig& c) { c.decay = DecayConfig::deserialize_optional(r); }},
        {"context", kOptional,
         [](R& r, MemoryEngineConfig& c) { c.context = ContextConfig::deserialize_optional(r); }},
        {"custom_fact_extraction_prompt", kOptional,
         [](R& r, MemoryEngineConfig& c) {
           c.custom_fact_extraction_prompt = r.read_optional_string();
         }},
        {"custom_update_memory_prompt", kOptional,
         [](R& r, MemoryEngineConfig& c) {
           c.custom_update_memory_prompt = r.read_optional_string();
         }},
    }}};

template <class T, std::size_t N>
ConfigRecordKeys record_keys(std::string_view section, const JsonRecord<T, N>& record) {
  ConfigRecordKeys out{section, {}};
  for (const auto& field : record.fields) out.keys.push_back(field.name);
  return out;
}

template <class T, class Read>
std::optional<T> optional_section(R& r, Read read) {
  if (r.read_null()) return std::nullopt;
  return read(r);
}

}  // namespace

std::string default_provider_openai() { return "openai"; }
std::string default_provider_flat() { return "flat"; }
std::string default_collection_name() { return "vyrn_memories"; }
std::string default_history_db_path() { return "vyrn_history.db"; }
std::string default_otlp_endpoint() { return "http://localhost:4317"; }
std::string default_service_name() { return "vyrn"; }

LlmConfig LlmConfig::defaults() {
  LlmConfig c;
  c.base_url = std::string(kOpenAiBaseUrl);
  c.model = "gpt-4.1-nano";
  return c;
}
LlmConfig LlmConfig::deserialize(JsonReader& r) { return kLlmRecord.read(r); }
std::optional<LlmConfig> LlmConfig::deserialize_optional(JsonReader& r) {
  return optional_section<LlmConfig>(r, &LlmConfig::deserialize);
}
std::optional<std::size_t> LlmConfig::field_id(std::string_view key) noexcept {
  return kLlmRecord.field_id(key);
}

EmbeddingConfig EmbeddingConfig::defaults() {
  EmbeddingConfig c;
  c.base_url = std::string(kOpenAiBaseUrl);
  c.model = "text-embedding-3-small";
  return c;
}
EmbeddingConfig EmbeddingConfig::deserialize(JsonReader& r) { return kEmbeddingRecord.read(r); }
std::optional<std::size_t> EmbeddingConfig::field_id(std::string_view key) noexcept {
  return kEmbeddingRecord.field_id(key);
}

VectorConfig VectorConfig::defaults() { return VectorConfig{}; }
VectorConfig VectorConfig::deserialize(JsonReader& r) { return kVectorRecord.read(r); }
std::optional<std::size_t> VectorConfig::field_id(std::string_view key) noexcept {
  return kVectorRecord.field_id(key);
}

HistoryConfig HistoryConfig::defaults() { return HistoryConfig{}; }
HistoryConfig HistoryConfig::deserialize(JsonReader& r) { return kHistoryRecord.read(r); }

RerankerConfig RerankerConfig::deserialize(JsonReader& r) { return kRerankerRecord.read(r); }
std::optional<RerankerConfig> RerankerConfig::deserialize_optional(JsonReader& r) {
  return optional_section<RerankerConfig>(r, &RerankerConfig::deserialize);
}
std::optional<std::size_t> RerankerConfig::field_id(std::string_view key) noexcept {
  return kRerankerRecord.field_id(key);
}

GraphConfig GraphConfig::deserialize(JsonReader& r) { return kGraphRecord.read(r); }
std::optional<GraphConfig> GraphConfig::deserialize_optional(JsonReader& r) {
  return optional_section<GraphConfig>(r, &GraphConfig::deserialize);
}
std::optional<std::size_t> GraphConfig::field_id(std::string_view key) noexcept {
  return kGraphRecord.field_id(key);
}

TelemetryConfig TelemetryConfig::defaults() { return TelemetryConfig{}; }
TelemetryConfig TelemetryConfig::from_json(std::string_view text) {
  return read_json_record(text, kTelemetryRecord);
}
TelemetryConfig TelemetryConfig::deserialize(JsonReader& r) { return kTelemetryRecord.read(r); }
std::optional<TelemetryConfig> TelemetryConfig::deserialize_optional(JsonReader& r) {
  return optional_section<TelemetryConfig>(r, &TelemetryConfig::deserialize);
}

DecayConfig DecayConfig::deserialize(JsonReader& r) { return kDecayRecord.read(r); }
std::optional<DecayConfig> DecayConfig::deserialize_optional(JsonReader& r) {
  return optional_section<DecayConfig>(r, &DecayConfig::deserialize);
}
std::optional<std::size_t> DecayConfig::field_id(std::string_view key) noexcept {
  return kDecayRecord.field_id(key);
}

ContextConfig ContextConfig::deserialize(JsonReader& r) { return kContextRecord.read(r); }
std::optional<ContextConfig> ContextConfig::deserialize_optional(JsonReader& r) {
  return optional_section<ContextConfig>(r, &ContextConfig::deserialize);
}

MemoryEngineConfig MemoryEngineConfig::defaults() { return MemoryEngineConfig{}; }
MemoryEngineConfig MemoryEngineConfig::from_json(std::string_view text) {
  return read_json_record(text, kEngineRecord);
}
MemoryEngineConfig MemoryEngineConfig::deserialize(JsonReader& r) { return kEngineRecord.read(r); }
std::optional<std::size_t> MemoryEngineConfig::field_id(std::string_view key) noexcept {
  return kEngineRecord.field_id(key);
}

std::vector<ConfigRecordKeys> config_record_keys() {
  return {record_keys("", kEngineRecord),          record_keys("llm", kLlmRecord),
          record_keys("embedding", kEmbeddingRecord), record_keys("vector", kVectorRecord),
          record_keys("history", kHistoryRecord),  record_keys("reranker", kRerankerRecord),
          record_keys("graph", kGraphRecord),      record_keys("telemetry", kTelemetryRecord),
          record_keys("decay", kDecayRecord),      record_keys("context", kContextRecord)};
}

std::vector<std::string> validate_config(const MemoryEngineConfig& config) {
  std::vector<std::string> errors;
  if (config.llm.base_url.empty()) errors.emplace_back("llm.base_url must not be empty");
  if (config.llm.model.empty()) errors.emplace_back("llm.model must not be empty");
  if (config.embedding.base_url.empty())
    errors.emplace_back("embedding.base_url must not be empty");
  if (config.embedding.model.empty()) errors.emplace_back("embedding.model must not be empty");
  if (config.decay && config.decay->enabled) {
    const DecayConfig& d = *config.decay;
    if (d.base_half_life_secs <= 0.0) errors.emplace_back("decay.base_half_life_secs must be > 0");
    if (d.decay_shape < 0.0 || d.decay_shape > 1.0)
      errors.emplace_back("decay.decay_shape must be in [0.0, 1.0]");
    if (d.min_retention < 0.0 || d.min_retention > 1.0)
      errors.emplace_back("decay.min_retention must be in [0.0, 1.0]");
  }
  if (config.context && config.context->enabled && config.context->weights) {
    for (const auto& [memory_type, by_task] : *config.context->weights) {
      for (const auto& [task_type, weight] : by_task) {
        if (weight < 0.0 || weight > 1.0) {
          errors.push_back(fmt::format("context.weights[{}][{}] = {} must be in [0.0, 1.0]",
                                       memory_type, task_type, format_f64_display(weight)));
        }
      }
    }
  }
  return errors;
}

}  // namespace vyrn
