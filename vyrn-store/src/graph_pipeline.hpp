#pragma once
// The graph side of one add: extraction of entities and relations, their embedding and
// writing, and the soft deletion of the stored relations that the new text contradicts.

#include <vyrn/core/config.hpp>
#include <vyrn/core/types.hpp>
#include <vyrn/graph/graph_store.hpp>
#include <vyrn/store/graph_context.hpp>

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

namespace vyrn::store {

// The engine's graph part, set at construction and only read afterwards.


// Runs the pipeline on the add's text under the add's scope and returns the extracted
// relations, in reply order, without score. A failed conflict search is skipped and a
// failed deletion extraction is logged (WARN) and skipped; every other failure is
// thrown, and what was written before it stays written.
graph::awaitable<std::vector<graph::GraphRelation>> graph_pipeline(const GraphContext& graph,
                                                                   std::string text,
                                                                   MemoryFilter filter);

// The stored relations around the entities that the query names, ranked against the query
// with BM25 (and decayed and re-sorted when decay settings are given), at most `limit`,
// best first. No graph part gives an empty list. Failures of entity extraction, of the
// embedding and of each store search are thrown.
graph::awaitable<std::vector<graph::RelationRecord>> graph_search(
    const GraphContext* graph, std::string query, MemoryFilter filter, std::size_t limit,
    std::optional<DecayConfig> decay);

// The entities' names, in order, repeats kept.
std::vector<std::string> entity_names(const std::vector<graph::GraphEntity>& entities);
// "{source} -- {relationship} -- {destination}" per record, in order.
std::vector<std::string> render_relation_lines(const std::vector<graph::RelationRecord>& records);
// One relation per edge, in order, score absent.
std::vector<graph::GraphRelation> to_graph_relations(const std::vector<graph::GraphEdge>& edges);

}  // namespace vyrn::store
