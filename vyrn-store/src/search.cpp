// One search: the scope check; the query embedding beside the query classification; the
// vector search beside the graph search; then reranking, decay, context weights and the
// threshold on the memories; and, with decay enabled, a detached rehearsal of everything
// returned. Everything runs in one INFO span "search" under `vyrn_store::search`.

#include "search.hpp"

#include "graph_pipeline.hpp"
#include "rehearsal.hpp"

#include <vyrn/store/decay.hpp>
#include <vyrn/store/engine.hpp>

#include <vyrn/core/error.hpp>
#include <vyrn/core/llm_json.hpp>
#include <vyrn/core/runtime.hpp>
#include <vyrn/core/tracing.hpp>
#include <vyrn/core/weights.hpp>
#include <vyrn/embedding/embedding.hpp>
#include <vyrn/llm/llm.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <cmath>
#include <span>
#include <utility>

namespace vyrn::store {
namespace {

constexpr const char* kTarget = "vyrn_store::search";
constexpr const char* kClassifyTarget = "vyrn_store::pipeline";
constexpr std::size_t kDefaultTopKMultiplier = 3;

using json = nlohmann::json;
using tracing::debug;

}  // namespace

const std::string_view kClassificationPrompt =
    "Classify this query into exactly one task type:\n"
    "- troubleshooting: debugging, fixing bugs, resolving errors\n"
    "- design: creating features, architecture decisions, UI/UX\n"
    "- factual_lookup: retrieving specific facts, settings, numbers\n"
    "- planning: scheduling, organizing, strategizing\n"
    "- general: anything else\n"
    "\n"
    "Query: {query}\n"
    "Return JSON: {\"task_type\": \"...\"}";

std::string classification_prompt(std::string_view query) {
  constexpr std::string_view placeholder = "{query}";
  std::string out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = kClassificationPrompt.find(placeholder, from);
    if (at == std::string_view::npos) break;
    out.append(kClassificationPrompt.substr(from, at - from));
    out.append(query);
    from = at + placeholder.size();
  }
  out.append(kClassificationPrompt.substr(from));
  return out;
}

std::string_view task_type_debug_name(TaskType type) noexcept {
  switch (type) {
    case TaskType::troubleshooting: return "Troubleshooting";
    case TaskType::design: return "Design";
    case TaskType::factual_lookup: return "FactualLookup";
    case TaskType::planning: return "Planning";
    case TaskType::general: return "General";
  }
  return "General";
}

boost::asio::awaitable<TaskType> classify_query(std::string query, OptText task_type,
                                                bool context_active,
                                                std::shared_ptr<llm::LlmClient> llm) {
  if (task_type) co_return parse_task_type(*task_type);
  if (!context_active) co_return TaskType::general;

  std::vector<llm::ChatMessage> messages;
  messages.push_back(llm::ChatMessage::user(classification_prompt(query)));
  std::optional<llm::ResponseFormat> format = llm::ResponseFormat::json_object();
  std::string reply;
  std::optional<Error> failure;
  try {
    reply = co_await llm->chat(std::move(messages), std::move(format));
  } catch (const Error& e) {
    failure = e;
  }
  if (failure) {
    VYRN_WARN(kClassifyTarget, "query classification LLM call failed, defaulting to general",
              {"error", failure->to_string()});
    co_return TaskType::general;
  }
  VYRN_DEBUG(kClassifyTarget, "query classification response", {"raw_response", reply});

  ClassificationOutput parsed;
  try {
    parsed = parse_llm_json<ClassificationOutput>(reply, ErrorKind::Other);
  } catch (const Error& e) {
    // The reader's own text: "JSON parse error: ...\nRaw: ...".
    VYRN_WARN(kClassifyTarget, "failed to parse classification response, defaulting to general",
              {"error", e.message()});
    co_return TaskType::general;
  }
  if (!parsed.task_type) co_return TaskType::general;
  co_return parse_task_type(*parsed.task_type);
}

std::vector<reranker::RerankCandidate> rerank_candidates(
    const std::vector<vector::VectorSearchHit>& hits) {
  std::vector<reranker::RerankCandidate> out;
  out.reserve(hits.size());
  for (const auto& hit : hits) {
    if (!hit.payload.is_object()) continue;
    const auto it = hit.payload.find("text");
    if (it == hit.payload.end() || !it->is_string()) continue;
    out.push_back(reranker::RerankCandidate{it->get<std::string>(), hit.payload, hit.id,
                                            hit.score});
  }
  return out;
}

std::vector<MemoryItem> items_from_hits(const std::vector<vector::VectorSearchHit>& hits,
                                        std::optional<std::size_t> limit) {
  const std::size_t n = limit ? std::min(*limit, hits.size()) : hits.size();
  std::vector<MemoryItem> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(payload_to_memory_item(hits[i].id, hits[i].payload, hits[i].score));
  }
  return out;
}

std::vector<MemoryItem> items_from_reranked(const std::vector<reranker::RerankedItem>& items) {
  std::vector<MemoryItem> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    out.push_back(payload_to_memory_item(item.id, item.payload, item.rerank_score));
  }
  return out;
}

void retain_above_threshold(std::vector<MemoryItem>& memories, float threshold) {
  std::erase_if(memories, [threshold](const MemoryItem& m) {
    return !(m.score.value_or(0.0f) >= threshold);  // NaN on either side: dropped
  });
}

awaitable<SearchResult> MemoryEngine::search(std::string query, OptText user_id,
                                             OptText agent_id, OptText run_id,
                                             std::size_t limit,
                                             std::optional<nlohmann::json> filters, bool rerank,
                                             std::optional<float> threshold,
                                             OptText task_type) const {
  auto span = VYRN_INFO_SPAN(kTarget, "search", {"query", query}, {"user_id", debug(user_id)},
                             {"agent_id", debug(agent_id)}, {"run_id", debug(run_id)},
                             {"limit", static_cast<std::uint64_t>(limit)}, {"rerank", rerank},
                             {"threshold", debug(threshold)},
                             {"task_type", debug(task_type)});
  auto entered = span.enter();
  require_scope("search", user_id, agent_id, run_id);

  const ContextConfig* context =
      config.context && config.context->enabled ? &*config.context : nullptr;
  std::optional<DecayConfig> decay;
  if (config.decay && config.decay->enabled) decay = *config.decay;

  // The query embedding beside the classification; both run to their end.
  std::vector<std::string> texts;
  texts.push_back(query);
  auto embed_op = embedder->embed(std::move(texts));
  auto classify_op = classify_query(query, std::move(task_type), context != nullptr, llm);
  auto first = co_await join(std::move(embed_op), std::move(classify_op));
  std::vector<std::vector<float>> vectors = std::move(std::get<0>(first));
  const TaskType task = std::get<1>(first);
  std::vector<float> query_vector;
  if (!vectors.empty()) query_vector = std::move(vectors.front());
  VYRN_DEBUG(kTarget, "classified query",
             {"task_type", tracing::DebugText{std::string(task_type_debug_name(task))}});

  std::optional<MemoryFilter> memory_filter = new_scope_filter(user_id, agent_id, run_id);
  memory_filter->metadata = filters;
  MemoryFilter graph_filter = new_scope_filter(user_id, agent_id, run_id);

  const bool will_rerank = rerank && reranker != nullptr;
  // Stops at the largest size: a product that wrapped around could ask for a few hits.
  const std::size_t fetch_limit =
      will_rerank ? saturating_product(limit, config.reranker
                                                  ? config.reranker->top_k_multiplier
                                                  : kDefaultTopKMultiplier)
                  : limit;

  // The vector search beside the graph search; both run to their end.
  const GraphContext* graph_part = graph ? &*graph : nullptr;
  auto vector_op = vector_index->search(std::span<const float>(query_vector), fetch_limit,
                                        memory_filter);
  auto graph_op = graph_search(graph_part, query, std::move(graph_filter), limit, decay);
  auto second = co_await join_settled(std::move(vector_op), std::move(graph_op));
  // A vector failure ends the search; the graph outcome is dropped unreported then.
  std::vector<vector::VectorSearchHit> hits = std::move(second.first).value();
  std::vector<graph::RelationRecord> records;
  if (second.second.ok()) {
    records = std::move(second.second).value();
  } else {
    // Any failure of the graph side is survived; a cancellation of the search is not.
    const std::exception_ptr failure = second.second.error();
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    VYRN_WARN(kTarget, "graph search failed", {"error", describe_exception(failure)});
  }

  std::vector<MemoryItem> memories;
  if (will_rerank && !hits.empty()) {
    std::vector<reranker::RerankCandidate> candidates = rerank_candidates(hits);
    std::optional<Error> failure;
    std::vector<reranker::RerankedItem> reranked;
    try {
      reranked = co_await reranker->rerank(query, std::move(candidates), limit);
    } catch (const Error& e) {
      failure = e;
    }
    if (failure) {
      VYRN_WARN(kTarget, "reranking failed, using original results",
                {"error", failure->to_string()});
      memories = items_from_hits(hits, limit);
    } else {
      VYRN_DEBUG(kTarget, "reranked results", {"count", reranked.size()});
      memories = items_from_reranked(reranked);
    }
  } else {
    memories = items_from_hits(hits);
  }

  if (decay) {
    apply_memory_decay(memories, *decay);
    sort_by_score(memories);
  }

  const std::string_view task_name = to_string(task);
  if (context != nullptr) {
    for (MemoryItem& m : memories) {
      if (!m.score) continue;
      const std::string_view memory_type =
          m.memory_type ? std::string_view(*m.memory_type) : std::string_view("factual");
      const auto w = static_cast<float>(context_weight(context->weights, memory_type, task_name));
      *m.score = w * *m.score;
    }
    sort_by_score(memories);
    VYRN_DEBUG(kTarget, "applied context-aware scoring", {"task_type", task_name});
  }

  if (threshold) retain_above_threshold(memories, *threshold);

  std::vector<graph::GraphRelation> relations;
  relations.reserve(records.size());
  for (auto& r : records) {
    relations.push_back(graph::GraphRelation{std::move(r.source), std::move(r.relationship),
                                             std::move(r.destination), r.score});
  }
  if (context != nullptr) {
    const auto w = static_cast<float>(context_weight(context->weights, "factual", task_name));
    for (auto& r : relations) {
      if (r.score) *r.score = w * *r.score;
    }
  }

  if (decay && (!memories.empty() || !relations.empty())) {
    std::vector<Uuid> ids;
    ids.reserve(memories.size());
    for (const auto& m : memories) ids.push_back(m.id);
    std::vector<RawRelation> triples;
    triples.reserve(relations.size());
    for (const auto& r : relations) {
      triples.push_back(RawRelation{r.source, r.relationship, r.destination});
    }
    const auto executor = co_await boost::asio::this_coro::executor;
    spawn_rehearsal(executor, vector_index, graph ? graph->store : nullptr, std::move(ids),
                    std::move(triples), new_scope_filter(user_id, agent_id, run_id));
  }

  co_return SearchResult{std::move(memories), std::move(relations)};
}

}  // namespace vyrn::store
