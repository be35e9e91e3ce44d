#pragma once
// The rerank interface, its records and the factory that picks the implementation from
// the reranker section of the configuration.

#include <vyrn/core/uuid.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace vyrn {
struct RerankerConfig;
}

namespace vyrn::reranker {

// A memory offered for reranking.
struct RerankCandidate {
  std::string text;        // the text sent to the scorer
  nlohmann::json payload;  // the memory's whole vector payload, carried through
  Uuid id;
  float score = 0.0f;  // the score before reranking (vector similarity)

  friend bool operator==(const RerankCandidate&, const RerankCandidate&) = default;
};

// One re-scored candidate.
struct RerankedItem {
  std::string text;
  nlohmann::json payload;
  Uuid id;
  float rerank_score = 0.0f;
  float original_score = 0.0f;

  friend bool operator==(const RerankedItem&, const RerankedItem&) = default;
};

// Re-scores candidates for a query. Implementations are immutable, shared between
// tasks and threads. Failures are thrown as vyrn::Error.
class Reranker {
 public:
  virtual ~Reranker() = default;

  // At most `top_k` items, best first. The arguments are taken by value: the
  // coroutine owns them while suspended.
  virtual boost::asio::awaitable<std::vector<RerankedItem>> rerank(
      std::string query, std::vector<RerankCandidate> candidates, std::size_t top_k) = 0;
};

// "llm" (needs base_url and model) gives the chat-model scorer, "cohere" (needs api_key;
// model defaults to "rerank-v3.5") the Cohere client; names are compared exactly.
// Configuration faults throw Error::config.
std::shared_ptr<Reranker> create_reranker(const RerankerConfig& config);

// The ranking order of every reranker: a stable sort, highest score first, in which an
// item goes first only when its score is strictly greater (equal scores keep their
// order). A NaN score sorts after every number; NaNs keep their order among themselves.
void sort_by_rerank_score(std::vector<RerankedItem>& items);

}  // namespace vyrn::reranker
