#include <vyrn/reranker/reranker.hpp>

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

}  // namespace vyrn::reranker
