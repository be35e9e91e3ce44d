#pragma once
// The OpenAI-compatible embeddings client.

#include <vyrn/embedding/embedding.hpp>

#include <memory>

namespace vyrn::embedding {

// POSTs {base_url without trailing "/"}/embeddings with a bearer token; all texts of a
// call travel in one request. One HTTP client per object; no retry, no time-out, no
// cache, and vectors are returned unchecked against the configured dims.
class OpenAiEmbedder final : public Embedder {
 public:
  explicit OpenAiEmbedder(EmbeddingConfig config);
  static std::shared_ptr<OpenAiEmbedder> create(EmbeddingConfig config);
  ~OpenAiEmbedder() override;

  OpenAiEmbedder(const OpenAiEmbedder&) = delete;
  OpenAiEmbedder& operator=(const OpenAiEmbedder&) = delete;

  boost::asio::awaitable<std::vector<std::vector<float>>> embed(
      std::vector<std::string> texts) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyrn::embedding
