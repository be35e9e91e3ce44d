#pragma once
// Graph memory records and the store interface that every graph store implements.

#include <vyrn/core/llm_json.hpp>
#include <vyrn/core/types.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vyrn::graph {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// An entity to be written, as the graph pipeline builds it.
struct GraphEntity {
  std::string name;
  std::string entity_type;
  std::optional<std::vector<float>> embedding;  // absent when the embedder gave none
  std::optional<std::string> created_at;
  std::uint32_t mentions = 0;  // not read by the stores

  friend bool operator==(const GraphEntity&, const GraphEntity&) = default;
};

// A relation to be written, as the graph pipeline builds it.
struct GraphEdge {
  std::string source;
  std::string relationship;
  std::string destination;
  std::optional<std::string> created_at;
  std::uint32_t mentions = 0;  // not read by the stores
  bool valid = true;           // not read by the stores

  friend bool operator==(const GraphEdge&, const GraphEdge&) = default;
};

// A bare triple (the reply record of the chat model's relation lists). A stored
// relation matches one when all three texts are equal, byte for byte.
using RawRelation = vyrn::RawRelation;

// A relation as the searches return it, and the input and output of BM25 ranking.
struct RelationRecord {
  std::string source;
  std::string relationship;
  std::string destination;
  std::optional<std::string> created_at;
  std::optional<std::string> last_accessed_at;
  std::optional<float> score;
  std::optional<std::uint32_t> mentions;

  friend bool operator==(const RelationRecord&, const RelationRecord&) = default;
};

// A relation as the callers of add and search receive it.
struct GraphRelation {
  std::string source;
  std::string relationship;
  std::string destination;
  std::optional<float> score;

  friend bool operator==(const GraphRelation&, const GraphRelation&) = default;
};

// The graph store interface. One store serves concurrent operations; every operation
// but reset takes the scope from the filter's three ids (its metadata part is ignored).
// Failures are thrown as vyrn::Error.
class GraphStore {
 public:
  virtual ~GraphStore() = default;

  // Writes each entity under the filter's scope, or counts one more mention on the
  // matching stored entity. An entity given without a type (empty) changes no stored type.
  virtual awaitable<void> add_entities(const std::vector<GraphEntity>& entities,
                                       const MemoryFilter& filter) = 0;

  // add_entities(entities, filter) first (its error ends the call), then each relation
  // as valid with one mention, or one more mention on the matching stored relation. A
  // relation whose source or destination the entities leave out is written all the same
  // (on Neo4j, an endpoint without a node is written as an entity of the filter's scope,
  // without type or embedding).
  virtual awaitable<void> add_relations(const std::vector<GraphEdge>& relations,
                                        const std::vector<GraphEntity>& entities,
                                        const MemoryFilter& filter) = 0;

  // Valid relations in scope whose texts contain the query, case-insensitively.
  virtual awaitable<std::vector<RelationRecord>> search(std::string query,
                                                        const MemoryFilter& filter,
                                                        std::size_t limit) = 0;

  // Valid relations in scope touching an entity whose embedding has a cosine
  // similarity of at least `threshold`; score = that similarity, highest first.
  virtual awaitable<std::vector<RelationRecord>> search_by_embedding(
      const std::vector<float>& embedding, const MemoryFilter& filter, float threshold,
      std::size_t limit) = 0;

  // Soft-deletes the stored relations in scope that match one of the triples.
  virtual awaitable<void> invalidate_relations(const std::vector<RawRelation>& relations,
                                               const MemoryFilter& filter) = 0;

  // One more mention and last_accessed_at = now for each valid matching relation.
  virtual awaitable<void> rehearse_relations(const std::vector<RawRelation>& relations,
                                             const MemoryFilter& filter,
                                             std::string now) = 0;

  // Removes the relations in scope, then every entity no remaining relation touches.
  virtual awaitable<void> delete_all(const MemoryFilter& filter) = 0;

  // Removes every relation and every entity.
  virtual awaitable<void> reset() = 0;
};

}  // namespace vyrn::graph
