#pragma once
// The in-memory graph store: entities and relations in two lists, each behind its own
// reader-writer lock. Meant for small graphs and tests: every operation is a scan.

#include <vyrn/graph/graph_store.hpp>

#include <shared_mutex>

namespace vyrn::graph {

struct FlatEntity {
  std::string name;
  std::string entity_type;
  std::optional<std::vector<float>> embedding;
  std::optional<std::string> created_at;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> run_id;
  std::uint32_t mentions = 1;

  friend bool operator==(const FlatEntity&, const FlatEntity&) = default;
};

struct FlatRelation {
  std::string source;
  std::string relationship;
  std::string destination;
  std::optional<std::string> created_at;
  std::optional<std::string> last_accessed_at;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> run_id;
  std::uint32_t mentions = 1;
  bool valid = true;

  friend bool operator==(const FlatRelation&, const FlatRelation&) = default;
};

// For each id the filter gives, the row must hold exactly the same bytes (a row without
// that id fails, also for an empty one); an id the filter leaves out matches any row.
bool scope_matches(const std::optional<std::string>& user_id,
                   const std::optional<std::string>& agent_id,
                   const std::optional<std::string>& run_id, const MemoryFilter& filter);

// Locking: the entity lock is always taken before the relation lock when both are held
// (search_by_embedding, add_relations, delete_all), so no two operations wait on each
// other. No lock is held across a suspension. Every write first builds what it will change and then
// publishes it with non-throwing steps, so a failure (an allocation) leaves the lists
// as they were; it is reported as Error::GraphStore, never by ending the process.
class FlatGraphStore final : public GraphStore {
 public:
  FlatGraphStore() = default;

  awaitable<void> add_entities(const std::vector<GraphEntity>& entities,
                               const MemoryFilter& filter) override;
  awaitable<void> add_relations(const std::vector<GraphEdge>& relations,
                                const std::vector<GraphEntity>& entities,
                                const MemoryFilter& filter) override;
  awaitable<std::vector<RelationRecord>> search(std::string query, const MemoryFilter& filter,
                                                std::size_t limit) override;
  awaitable<std::vector<RelationRecord>> search_by_embedding(const std::vector<float>& embedding,
                                                             const MemoryFilter& filter,
                                                             float threshold,
                                                             std::size_t limit) override;
  awaitable<void> invalidate_relations(const std::vector<RawRelation>& relations,
                                       const MemoryFilter& filter) override;
  awaitable<void> rehearse_relations(const std::vector<RawRelation>& relations,
                                     const MemoryFilter& filter, std::string now) override;
  awaitable<void> delete_all(const MemoryFilter& filter) override;
  awaitable<void> reset() override;

  // Copies of the rows in store order, for inspection.
  std::vector<FlatEntity> entities_snapshot() const;
  std::vector<FlatRelation> relations_snapshot() const;

 private:
  // The synchronous bodies of the operations; the caller holds the list's lock
  // exclusively.
  void write_entities(const std::vector<GraphEntity>& entities, const MemoryFilter& filter);
  void write_relations(const std::vector<GraphEdge>& relations, const MemoryFilter& filter);

  mutable std::shared_mutex entity_mutex_;
  std::vector<FlatEntity> entities_;
  mutable std::shared_mutex relation_mutex_;
  std::vector<FlatRelation> relations_;
};

}  // namespace vyrn::graph
