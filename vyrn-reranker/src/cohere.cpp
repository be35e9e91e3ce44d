/*
 * Calls a Cohere-style rerank endpoint and maps its results back onto the caller's candidates.
 * rerank posts the query and candidate texts with the model and top_k. Transport failures become
 * Error::reranker, and a non-2xx status falls back to input order. A successful body is decoded
 * through the JsonRecord tables, and each result index picks its candidate before the list is
 * sorted and cut to top_k. Impl holds the key, model, endpoint and one HTTP client used for all
 * calls.
 */
#include <vyrn/reranker/cohere.hpp>

#include <vyrn/core/error.hpp>
#include <vyrn/core/json_reader.hpp>
#include <vyrn/core/json_writer.hpp>
#include <vyrn/core/tracing.hpp>
#include <vyrn/http/client.hpp>

#include <fmt/format.h>

namespace vyrn::reranker {
namespace {

using R = JsonReader;

// index points into the documents array of the request, so it refers to the candidate at that
// position.
struct CohereRerankResult {
  std::uint64_t index = 0;
  float relevance_score = 0.0f;
};
struct CohereRerankResponse {
  std::vector<CohereRerankResult> results;
};

constexpr JsonRecord<CohereRerankResult, 2> kResult{
    "struct CohereRerankResult",
    {{
        {"index", FieldRule::required, [](R& r, CohereRerankResult& c) { c.index = r.read_u64(); }},
        {"relevance_score", FieldRule::required,
         [](R& r, CohereRerankResult& c) { c.relevance_score = r.read_f32(); }},
    }}};

constexpr JsonRecord<CohereRerankResponse, 1> kResponse{
    "struct CohereRerankResponse",
    {{
        {"results", FieldRule::required,
         [](R& r, CohereRerankResponse& c) {
           c.results =
               read_json_list<CohereRerankResult>(r, [](R& rr) { return kResult.read(rr); });
         }},
    }}};

// The CohereRerankRequest body: "model", "query", "documents", "top_n".
std::string request_body(const std::string& model, const std::string& query,
                         const std::vector<RerankCandidate>& candidates, std::size_t top_k) {
  JsonWriter w;
  w.begin_object();
  w.key("model").string(model);
  w.key("query").string(query);
  w.key("documents").begin_array();
  // Documents go in candidate order, which is what lets a result's index find its candidate again.
  for (const RerankCandidate& c : candidates) w.string(c.text);
  w.end_array();
  w.key("top_n").unsigned_int(top_k);
  w.end_object();
  return w.take();
}

}  // namespace

struct CohereReranker::Impl {
  std::string api_key;
  std::string model;
  std::string endpoint;
  http::Client client;
};

CohereReranker::CohereReranker(std::string api_key, std::string model, std::string endpoint)
    : impl_(std::make_unique<Impl>(
          Impl{std::move(api_key), std::move(model), std::move(endpoint), http::Client()})) {}

CohereReranker::~CohereReranker() = default;

std::shared_ptr<CohereReranker> CohereReranker::create(std::string api_key, std::string model,
                                                       std::string endpoint) {
  return std::make_shared<CohereReranker>(std::move(api_key), std::move(model),
                                          std::move(endpoint));
}

boost::asio::awaitable<std::vector<RerankedItem>> CohereReranker::rerank(
    std::string query, std::vector<RerankCandidate> candidates, std::size_t top_k) {
  std::vector<RerankedItem> items;
  // No candidates means no request is sent.
  if (candidates.empty()) co_return items;

  std::vector<http::Header> headers{{"Authorization", "Bearer " + impl_->api_key},
                                    {"Content-Type", "application/json"}};
  std::optional<http::Response> response;
  std::optional<Error> transport;
  try {
    response = co_await impl_->client.post(impl_->endpoint, std::move(headers),
                                           request_body(impl_->model, query, candidates, top_k));
  } catch (const Error& e) {
    // Only HTTP-kind failures are wrapped as reranker errors; any other kind propagates unchanged.
    if (e.kind() != ErrorKind::Http) throw;
    transport = e;
  }
  if (transport) throw Error::reranker(fmt::format("Cohere HTTP error: {}", transport->message()));

  if (!response->is_success()) {
    VYRN_WARN("vyrn_reranker::cohere", "Cohere rerank failed, falling back to original order",
              {"status", response->status_text()}, {"body", response->text()});
    // With top_k 3 and 5 candidates, the first 3 come back with rerank_score equal to their
    // original score; the candidates are moved because nothing reads them afterwards.
    const std::size_t keep = std::min(top_k, candidates.size());
    items.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i) {
      RerankCandidate& c = candidates[i];
      items.push_back({std::move(c.text), std::move(c.payload), c.id, c.score, c.score});
    }
    co_return items;
  }

  CohereRerankResponse reply;
  try {
    reply = read_json_record(response->body(), kResponse);
  } catch (const JsonError& e) {
    throw Error::reranker(
        fmt::format("Cohere response parse error: error decoding response body: {}",
                    response->without_secrets(e.message())));
  }
  items.reserve(reply.results.size());
  for (const CohereRerankResult& result : reply.results) {
    // An index past the end of the candidates is skipped rather than treated as an error.
    if (result.index >= candidates.size()) continue;  // not one of ours
    const RerankCandidate& c = candidates[result.index];
    // A repeated index yields one item per occurrence, which is why the candidate is copied rather
    // than moved.
    items.push_back({c.text, c.payload, c.id, result.relevance_score, c.score});
  }
  // The service's order is not relied on: items are sorted here and then cut to top_k, even if the
  // reply held more.
  sort_by_rerank_score(items);
  if (items.size() > top_k) items.resize(top_k);
  co_return items;
}

}  // namespace vyrn::reranker
