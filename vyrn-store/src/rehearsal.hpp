#pragma once
// Rehearsal: marks what a search returned as used, so that its decay starts again from
// now and slows down. Runs as a detached task; its failures are only logged.

#include <vyrn/core/llm_json.hpp>
#include <vyrn/core/runtime.hpp>
#include <vyrn/core/types.hpp>
#include <vyrn/core/uuid.hpp>

#include <memory>
#include <vector>

namespace vyrn::graph {
class GraphStore;
}
namespace vyrn::vector {
class VectorIndex;
}

namespace vyrn::store {

// Starts rehearsal_task on the pool behind `where` and returns at once.
void spawn_rehearsal(const Executor& where, std::shared_ptr<vector::VectorIndex> index,
                     std::shared_ptr<graph::GraphStore> graph_store,
                     std::vector<Uuid> memory_ids, std::vector<RawRelation> relations,
                     MemoryFilter filter);

// With one time stamp for everything: sets "last_accessed_at" and raises "access_count"
// by one on each stored memory (a missing or unreadable one is skipped silently), then
// rehearses the relations in the graph store (when one is given and there are any).
// Write failures are logged at WARN and skipped.
awaitable<void> rehearsal_task(std::shared_ptr<vector::VectorIndex> index,
                               std::shared_ptr<graph::GraphStore> graph_store,
                               std::vector<Uuid> memory_ids, std::vector<RawRelation> relations,
                               MemoryFilter filter);

}  // namespace vyrn::store
