#pragma once
// The chat-model reranker: asks a chat model for a 0.0..1.0 relevance score per
// candidate and orders the candidates by it.

#include <vyrn/llm/llm.hpp>
#include <vyrn/reranker/reranker.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace vyrn::reranker {

// The scoring prompt; "{query}" and "{document}" are filled per candidate.
inline constexpr std::string_view RERANK_PROMPT =
    "Rate the relevance of the following document to the query on a scale from 0.0 to "
    "1.0.\n"
    "Respond with ONLY a single number (e.g. 0.85). No explanation.\n"
    "\n"
    "Query: {query}\n"
    "\n"
    "Document: {document}\n"
    "\n"
    "Score:";

// RERANK_PROMPT with every "{query}" replaced by the query, then every "{document}" of
// that result replaced by the document. Inserted text is never scanned again for the
// placeholder it replaced, so a query holding "{query}" is inserted once, verbatim.
std::string build_rerank_prompt(std::string_view query, std::string_view document);

// The score in a chat reply: the whole trimmed reply when it is a number, else the
// first run of digits and dots that is one, else 0.5; clamped to 0.0..1.0 (NaN stays).
float parse_rerank_score(std::string_view reply);

// Never fails: a candidate whose scoring fails is logged (WARN) and scored 0.5.
// Candidates are scored one at a time, in input order.
class LlmReranker final : public Reranker {
 public:
  // Scores through the given chat client.
  explicit LlmReranker(std::shared_ptr<llm::LlmClient> client);
  // Builds an OpenAI-compatible chat client of its own: provider "openai", the given
  // base URL, key and model, temperature 0.0, max_tokens 50, vision off.
  static std::shared_ptr<LlmReranker> create(std::string base_url, std::string api_key,
                                             std::string model);

  boost::asio::awaitable<std::vector<RerankedItem>> rerank(
      std::string query, std::vector<RerankCandidate> candidates,
      std::size_t top_k) override;

 private:
  std::shared_ptr<llm::LlmClient> client_;
};

}  // namespace vyrn::reranker
