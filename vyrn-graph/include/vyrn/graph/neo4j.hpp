#pragma once
// The graph store in a Neo4j database: entities as `Entity` nodes (one per name, made
// unique by a constraint), relations as `RELATES` relationships, reached over Bolt
// through the client in src/bolt. Each operation sends its statements one at a time,
// each applied by the server on its own; a write is sent again only when a concurrent
// delete took its node, and a batch of delete_all's sweep only when it did not commit (a
// deadlock with an add). The store holds nothing but the client, whose pool every task
// shares.
//
// Scope: an id the filter does not give matches every stored value; a given id, the
// empty text included, matches only that value. Writes store an absent id as the empty
// text, so a given empty id reaches what was written with it or without that id.

#include <vyrn/core/config.hpp>
#include <vyrn/graph/graph_store.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vyrn::graph {

namespace bolt {
class Client;
}

class Neo4jGraphStore final : public GraphStore {
 public:
  static constexpr std::chrono::milliseconds kConnectTimeout{30'000};

  // Checks that neo4j_url, neo4j_username and neo4j_password are given (in this order,
  // Error::config "<key> is required"), then connects as below.
  static awaitable<std::shared_ptr<Neo4jGraphStore>> connect(const GraphConfig& config);

  // Opens the client (an unreadable address or an unserved scheme is Error::GraphStore
  // "Neo4j connection error: ..."), then creates the uniqueness constraint on entity
  // names, the first contact with the server ("constraint creation error: ..." for
  // every failure there, an unreachable server or a refused login included).
  static awaitable<std::shared_ptr<Neo4jGraphStore>> connect(
      std::string url, std::string username, std::string password,
      std::optional<std::string> database,
      std::chrono::milliseconds connect_timeout = kConnectTimeout);

  explicit Neo4jGraphStore(std::shared_ptr<bolt::Client> client);
  ~Neo4jGraphStore() override;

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

  const std::shared_ptr<bolt::Client>& client() const noexcept { return client_; }

 private:
  awaitable<void> add_relation(const GraphEdge& edge, const std::vector<GraphEntity>& entities,
                               const MemoryFilter& filter);

  std::shared_ptr<bolt::Client> client_;
};

}  // namespace vyrn::graph
