#pragma once
// Okapi BM25 ranking of relations against a query, with the candidate list itself as
// the corpus (k1 = 1.2, b = 0.75). Plain synchronous computation; never fails.

#include <vyrn/graph/graph_store.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace vyrn::graph {

// Full Unicode lower-casing, then the maximal runs of characters that are Alphabetic or
// of general category Nd, Nl or No, in text order.
std::vector<std::string> bm25_tokenize(std::string_view text);

// At most `n` copies of the relations, best first, each with its BM25 score (ties keep
// input order). A query without tokens gives the first `n` relations untouched.
std::vector<RelationRecord> bm25_rerank(const std::vector<RelationRecord>& relations,
                                        std::string_view query, std::size_t n);

}  // namespace vyrn::graph
