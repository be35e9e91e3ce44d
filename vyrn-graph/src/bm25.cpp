#include <vyrn/graph/bm25.hpp>

#include <vyrn/core/text.hpp>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <utility>

namespace vyrn::graph {
namespace {

bool is_token_char(UChar32 cp) {
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(cp);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

std::size_t count_equal(const std::vector<std::string>& tokens, const std::string& token) {
  return static_cast<std::size_t>(std::count(tokens.begin(), tokens.end(), token));
}

}  // namespace

std::vector<std::string> bm25_tokenize(std::string_view text) {
  // to_lower yields well-formed UTF-8 (ill-formed input is decoded lossily first).
  const std::string lowered = to_lower(text);
  const char* s = lowered.data();
  const auto length = static_cast<std::int32_t>(lowered.size());

  std::vector<std::string> tokens;
  std::int32_t run_start = -1;
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t at = i;
    UChar32 cp;
    U8_NEXT(s, i, length, cp);
    const bool inside = cp >= 0 && is_token_char(cp);
    if (inside && run_start < 0) run_start = at;
    if (!inside && run_start >= 0) {
      tokens.emplace_back(s + run_start, static_cast<std::size_t>(at - run_start));
      run_start = -1;
    }
  }
  if (run_start >= 0) tokens.emplace_back(s + run_start, static_cast<std::size_t>(length - run_start));
  return tokens;
}

std::vector<RelationRecord> bm25_rerank(const std::vector<RelationRecord>& relations,
                                        std::string_view query, std::size_t n) {
  std::vector<RelationRecord> ranked;
  if (relations.empty()) return ranked;

  const std::vector<std::string> query_tokens = bm25_tokenize(query);
  if (query_tokens.empty()) {
    const std::size_t keep = std::min(n, relations.size());
    ranked.assign(relations.begin(), relations.begin() + static_cast<std::ptrdiff_t>(keep));
    return ranked;
  }

  std::vector<std::vector<std::string>> documents;
  documents.reserve(relations.size());
  for (const RelationRecord& r : relations) {
    documents.push_back(bm25_tokenize(r.source + " " + r.relationship + " " + r.destination));
  }

  const auto doc_count = static_cast<double>(documents.size());
  double total_length = 0.0;
  for (const auto& doc : documents) total_length += static_cast<double>(doc.size());
  const double avgdl = total_length / doc_count;

  std::unordered_map<std::string, std::size_t> document_frequency;
  for (const std::string& token : query_tokens) {
    std::size_t df = 0;
    for (const auto& doc : documents) {
      if (count_equal(doc, token) > 0) ++df;
    }
    document_frequency[token] = df;
  }

  std::vector<std::pair<std::size_t, double>> scored;
  scored.reserve(documents.size());
  for (std::size_t index = 0; index < documents.size(); ++index) {
    const auto& doc = documents[index];
    const auto dl = static_cast<double>(doc.size());
    double sum = 0.0;
    for (const std::string& token : query_tokens) {
      const auto tf = static_cast<double>(count_equal(doc, token));
      const auto found = document_frequency.find(token);
      const auto df =
          static_cast<double>(found == document_frequency.end() ? 0 : found->second);
      const double idf = std::log(((doc_count - df) + 0.5) / (df + 0.5) + 1.0);
      const double term = ((tf * 2.2) / (tf + ((dl * 0.75) / avgdl + 0.25) * 1.2)) * idf;
      sum = sum + term;
    }
    scored.emplace_back(index, sum);
  }

  // Strictly greater goes first; NaN compares greater than nothing and nothing is
  // greater than NaN, so a stable sort keeps input order among them.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });

  const std::size_t keep = std::min(n, scored.size());
  ranked.reserve(keep);
  for (std::size_t k = 0; k < keep; ++k) {
    RelationRecord copy = relations[scored[k].first];
    copy.score = static_cast<float>(scored[k].second);
    ranked.push_back(std::move(copy));
  }
  return ranked;
}

}  // namespace vyrn::graph
