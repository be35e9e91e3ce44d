#include <vyrn/reranker/reranker.hpp>

#include <vyrn/core/config.hpp>
#include <vyrn/core/error.hpp>
#include <vyrn/core/tracing.hpp>
#include <vyrn/reranker/cohere.hpp>
#include <vyrn/reranker/llm.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace vyrn::reranker {

void sort_by_rerank_score(std::vector<RerankedItem>& items) {
  // "a goes first" exactly when a is a number and b is NaN or smaller. NaNs form one
  // class after every number, so this is a strict weak ordering over all floats.
  std::stable_sort(items.begin(), items.end(), [](const RerankedItem& a, const RerankedItem& b) {
    if (std::isnan(a.rerank_score)) return false;
    return std::isnan(b.rerank_score) || a.rerank_score > b.rerank_score;
  });
}

std::shared_ptr<Reranker> create_reranker(const RerankerConfig& config) {
  if (config.provider == "llm") {
    if (!config.base_url) throw Error::config("reranker base_url is required for LLM reranker");
    std::string api_key = config.api_key.value_or(std::string());
    if (!config.model) throw Error::config("reranker model is required for LLM reranker");
    VYRN_INFO("vyrn_reranker", "using LLM reranker", {"provider", "llm"},
              {"model", *config.model});
    return LlmReranker::create(*config.base_url, std::move(api_key), *config.model);
  }
  if (config.provider == "cohere") {
    if (!config.api_key) throw Error::config("reranker api_key is required for Cohere");
    std::string model = config.model.value_or("rerank-v3.5");
    VYRN_INFO("vyrn_reranker", "using Cohere reranker", {"provider", "cohere"},
              {"model", model});
    return CohereReranker::create(*config.api_key, std::move(model));
  }
  throw Error::config(fmt::format("unknown reranker provider: {}", config.provider));
}

}  // namespace vyrn::reranker
