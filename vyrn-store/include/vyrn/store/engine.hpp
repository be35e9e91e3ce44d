#pragma once
// MemoryEngine: the one record through which every memory operation runs. Built once
// from the configuration, never changed afterwards, shared by concurrent operations;
// the stores guard themselves, the engine holds no lock.

#include <vyrn/core/config.hpp>
#include <vyrn/core/uuid.hpp>
#include <vyrn/graph/graph_store.hpp>
#include <vyrn/history/history_store.hpp>
#include <vyrn/llm/llm.hpp>
#include <vyrn/store/graph_context.hpp>
#include <vyrn/store/payload.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vyrn::llm {
class LlmClient;
}
namespace vyrn::embedding {
class Embedder;
}
namespace vyrn::reranker {
class Reranker;
}
namespace vyrn::vector {
class VectorIndex;
}

namespace vyrn::store {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// One change made by an add.
struct MemoryActionResult {
  Uuid id;
  MemoryAction action = MemoryAction::add;
  OptText old_value;
  OptText new_value;

  friend bool operator==(const MemoryActionResult&, const MemoryActionResult&) = default;
};

// What an add did: the memory changes in the order they were made, and the relations
// that the graph side extracted (empty without a graph or when it failed).
struct AddResult {
  std::vector<MemoryActionResult> results;
  std::vector<graph::GraphRelation> relations;

  friend bool operator==(const AddResult&, const AddResult&) = default;
};

// What a search returns: memories best first by the search's order, then relations.
struct SearchResult {
  std::vector<MemoryItem> memories;
  std::vector<graph::GraphRelation> relations;

  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

class MemoryEngine {
 public:
  // Validates the configuration (every failed rule at once, joined with "; "), then
  // builds in order: chat client, embedder, vector index, history store, reranker (with
  // a reranker section), graph part (with a graph section). The first failure is thrown
  // and whatever was built before it is released, newest first.
  static awaitable<std::shared_ptr<const MemoryEngine>> create(MemoryEngineConfig config);

  const MemoryEngineConfig config;
  const std::shared_ptr<llm::LlmClient> llm;
  const std::shared_ptr<embedding::Embedder> embedder;
  const std::shared_ptr<vector::VectorIndex> vector_index;
  const std::shared_ptr<history::HistoryStore> history_store;
  const std::shared_ptr<reranker::Reranker> reranker;  // null without a reranker section
  const std::optional<GraphContext> graph;             // absent without a graph section

  // Turns a conversation into memories. Raw (`infer` false): every message whose role
  // is not "system" is stored as it is. Inferred: facts are extracted and reconciled
  // with the related stored memories by the chat model, while the graph side runs
  // alongside. Requires at least one of the three ids.
  awaitable<AddResult> add(std::vector<llm::ChatMessage> messages, OptText user_id,
                           OptText agent_id, OptText run_id,
                           std::optional<nlohmann::json> metadata, bool infer) const;

  // One stored memory; Error::NotFound "memory {id}" when there is none.
  awaitable<MemoryItem> get(Uuid memory_id) const;

  // The memories of a scope in ascending id order, under an optional metadata filter.
  awaitable<std::vector<MemoryItem>> get_all(OptText user_id, OptText agent_id, OptText run_id,
                                             std::optional<nlohmann::json> filters,
                                             std::optional<std::size_t> limit) const;

  // Re-embeds and rewrites one memory's text, then records an UPDATE row.
  awaitable<void> update(Uuid memory_id, std::string new_text) const;

  // Deletes one memory (a missing one is no error) and records a DELETE row.
  awaitable<void> remove(Uuid memory_id) const;

  // Deletes every memory of a scope, and the scope's relations when a graph exists.
  awaitable<void> delete_all(OptText user_id, OptText agent_id, OptText run_id) const;

  // The recorded changes of one memory, oldest first.
  awaitable<std::vector<history::MemoryEvent>> history(Uuid memory_id) const;

  // Clears the vector index, then the history, then the graph.
  awaitable<void> reset() const;

  // The memories of a scope nearest to the query (under an optional metadata filter) and
  // the graph relations of the entities the query names; reranked, decayed, weighted by
  // context and cut by the threshold as configured and asked. With decay enabled, what is
  // returned is rehearsed by a detached task. Classification, graph search, reranking and
  // rehearsal failures are logged and survived; embedding and vector search failures are
  // thrown.
  awaitable<SearchResult> search(std::string query, OptText user_id, OptText agent_id,
                                 OptText run_id, std::size_t limit,
                                 std::optional<nlohmann::json> filters, bool rerank,
                                 std::optional<float> threshold, OptText task_type) const;

  MemoryEngine(MemoryEngineConfig config, std::shared_ptr<llm::LlmClient> llm,
               std::shared_ptr<embedding::Embedder> embedder,
               std::shared_ptr<vector::VectorIndex> vector_index,
               std::shared_ptr<history::HistoryStore> history_store,
               std::shared_ptr<reranker::Reranker> reranker, std::optional<GraphContext> graph);
};

}  // namespace vyrn::store
