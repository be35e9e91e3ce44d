#pragma once
// The Cohere rerank API client.

#include <vyrn/reranker/reranker.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace vyrn::reranker {

// The vendor's rerank endpoint.
inline constexpr std::string_view kCohereRerankUrl = "https://api.cohere.com/v2/rerank";

// One POST per call to the rerank endpoint with a bearer token. A reply with a status
// outside 200..299 is no error: it is logged (WARN) and the first top_k candidates come
// back in input order with their own scores.
class CohereReranker final : public Reranker {
 public:
  // `endpoint` is the full rerank URL; only tests point it elsewhere.
  CohereReranker(std::string api_key, std::string model,
                 std::string endpoint = std::string(kCohereRerankUrl));
  static std::shared_ptr<CohereReranker> create(
      std::string api_key, std::string model,
      std::string endpoint = std::string(kCohereRerankUrl));
  ~CohereReranker() override;

  CohereReranker(const CohereReranker&) = delete;
  CohereReranker& operator=(const CohereReranker&) = delete;

  boost::asio::awaitable<std::vector<RerankedItem>> rerank(
      std::string query, std::vector<RerankCandidate> candidates,
      std::size_t top_k) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyrn::reranker
