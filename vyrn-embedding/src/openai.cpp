#include <vyrn/embedding/openai.hpp>

#include <vyrn/core/config.hpp>
#include <vyrn/core/error.hpp>
#include <vyrn/core/json_reader.hpp>
#include <vyrn/core/json_writer.hpp>
#include <vyrn/core/tracing.hpp>
#include <vyrn/http/client.hpp>

#include <fmt/format.h>

#include <string_view>

namespace vyrn::embedding {
namespace {

using R = JsonReader;

struct EmbeddingData {
  std::vector<float> embedding;
};
struct EmbeddingResponse {
  std::vector<EmbeddingData> data;
};

constexpr JsonRecord<EmbeddingData, 1> kEmbeddingData{
    "struct EmbeddingData",
    {{
        {"embedding", FieldRule::required,
         [](R& r, EmbeddingData& d) { d.embedding = r.read_f32_array(); }},
    }}};

constexpr JsonRecord<EmbeddingResponse, 1> kEmbeddingResponse{
    "struct EmbeddingResponse",
    {{
        {"data", FieldRule::required,
         [](R& r, EmbeddingResponse& e) {
           e.data = read_json_list<EmbeddingData>(r, [](R& rr) { return kEmbeddingData.read(rr); });
         }},
    }}};

// The EmbeddingRequest body: "model", then "input" as an array of strings.
std::string request_body(const EmbeddingConfig& config, const std::vector<std::string>& texts) {
  JsonWriter w;
  w.begin_object();
  w.key("model").string(config.model);
  w.key("input").begin_array();
  for (const std::string& text : texts) w.string(text);
  w.end_array();
  w.end_object();
  return w.take();
}

}  // namespace

struct OpenAiEmbedder::Impl {
  EmbeddingConfig config;
  http::Client client;
};

OpenAiEmbedder::OpenAiEmbedder(EmbeddingConfig config)
    : impl_(std::make_unique<Impl>(Impl{std::move(config), http::Client()})) {}

OpenAiEmbedder::~OpenAiEmbedder() = default;

std::shared_ptr<OpenAiEmbedder> OpenAiEmbedder::create(EmbeddingConfig config) {
  return std::make_shared<OpenAiEmbedder>(std::move(config));
}

boost::asio::awaitable<std::vector<std::vector<float>>> OpenAiEmbedder::embed(
    std::vector<std::string> texts) {
  const EmbeddingConfig& config = impl_->config;
  std::string url = http::join_url(config.base_url, "/embeddings");
  std::string body = request_body(config, texts);
  VYRN_DEBUG("vyrn_embedding::openai", "sending embedding request", {"url", http::url_for_display(url)},
             {"model", config.model}, {"count", static_cast<std::uint64_t>(texts.size())});

  std::vector<http::Header> headers{{"Authorization", "Bearer " + config.api_key},
                                    {"Content-Type", "application/json"}};
  // Transport failures arrive as Error::Http from the client and pass through.
  const http::Response response =
      co_await impl_->client.post(std::move(url), std::move(headers), std::move(body));

  if (!response.is_success()) {
    throw Error::embedding(fmt::format("HTTP {}: {}", response.status_text(), response.text()));
  }
  EmbeddingResponse reply;
  try {
    reply = read_json_record(response.body(), kEmbeddingResponse);
  } catch (const JsonError& e) {
    throw Error::http(
        fmt::format("error decoding response body: {}", response.without_secrets(e.message())));
  }
  std::vector<std::vector<float>> vectors;
  vectors.reserve(reply.data.size());
  for (EmbeddingData& d : reply.data) vectors.push_back(std::move(d.embedding));
  co_return vectors;
}

std::shared_ptr<Embedder> create_embedder(const EmbeddingConfig& config) {
  static constexpr std::string_view kProviders[] = {"openai", "ollama", "vllm", "lmstudio",
                                                    "deepseek"};
  for (std::string_view name : kProviders) {
    if (config.provider == name) return OpenAiEmbedder::create(config);
  }
  if (config.provider == "fastembed") {
    throw Error::config("fastembed provider requires the `fastembed` feature to be enabled");
  }
  throw Error::config(fmt::format("unknown embedding provider: {}", config.provider));
}

}  // namespace vyrn::embedding
