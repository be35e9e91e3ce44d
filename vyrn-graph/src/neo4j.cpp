#include <vyrn/graph/neo4j.hpp>

#include "bolt/client.hpp"

#include <vyrn/core/error.hpp>
#include <vyrn/core/text.hpp>
#include <vyrn/core/tracing.hpp>
#include <vyrn/http/client.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

namespace vyrn::graph {
namespace {

constexpr const char* kTarget = "vyrn_graph::neo4j";

constexpr const char* kConstraint =
    "CREATE CONSTRAINT IF NOT EXISTS FOR (e:Entity) REQUIRE e.name IS UNIQUE";

constexpr const char* kMergeEntity =
    "MERGE (e:Entity {name: $name}) ON CREATE SET e.entity_type = $entity_type, e.user_id = "
    "$user_id, e.agent_id = $agent_id, e.run_id = $run_id, e.created_at = timestamp(), "
    "e.mentions = 1 ON MATCH SET  e.mentions = e.mentions + 1";

constexpr const char* kSetEmbedding =
    "MATCH (e:Entity {name: $name}) CALL db.create.setNodeVectorProperty(e, 'embedding', "
    "$embedding)";

// The relation merge again, for a relation whose endpoint has no node: one the call's
// entities left out and no add wrote before, or one that went since the call's entity
// merge (a delete_all took it as an entity without relationships). Both endpoints
// (`ends`: their names and types) are merged first, created as the entity merge would
// have (ON CREATE only: that merge counted this mention), and linked in the same
// transaction. `restored` names the nodes it created (created_at is this statement's
// timestamp()) or found without an embedding (created by an earlier try of this statement
// that committed without linking them), whose embedding is then written again when the
// call has one. A node that the merge matched can still go before the link locks it:
// then `written` is 0 and the statement is tried again, and its merge creates the node,
// which no other transaction sees until it is linked.
constexpr const char* kMergeRelationRestoring =
    "UNWIND $ends AS e MERGE (n:Entity {name: e.name}) ON CREATE SET n.entity_type = "
    "e.entity_type, n.user_id = $user_id, n.agent_id = $agent_id, n.run_id = $run_id, "
    "n.created_at = timestamp(), n.mentions = 1 WITH collect(CASE WHEN n.created_at = "
    "timestamp() OR n.embedding IS NULL THEN n.name END) AS restored OPTIONAL MATCH "
    "(s:Entity {name: $src}) OPTIONAL MATCH (d:Entity {name: $dst}) CALL { WITH s, d WITH "
    "s, d WHERE s IS NOT NULL AND d IS NOT NULL MERGE (s)-[r:RELATES {relationship: $rel, "
    "user_id: $user_id, agent_id: $agent_id, run_id: $run_id, valid: true}]->(d) ON CREATE "
    "SET r.created_at = timestamp(), r.mentions = 1 ON MATCH SET  r.mentions = r.mentions + "
    "1 RETURN count(r) AS written } RETURN written, restored";

// A relationship is one per triple, scope and validity: another scope's identical triple
// gets its own, and a triple asserted again after its invalidation gets a new valid one.
// `written` is 0 when an endpoint has no node.
constexpr const char* kMergeRelation =
    "MATCH (s:Entity {name: $src}), (d:Entity {name: $dst}) MERGE (s)-[r:RELATES "
    "{relationship: $rel, user_id: $user_id, agent_id: $agent_id, run_id: $run_id, valid: "
    "true}]->(d) ON CREATE SET r.created_at = timestamp(), r.mentions = 1 ON MATCH SET  "
    "r.mentions = r.mentions + 1 RETURN count(r) AS written";

// Scope: every statement that reads, updates or deletes in a scope tests each id as
// "($user_id IS NULL OR r.user_id = $user_id)": an id the filter does not give is sent as
// null and matches every stored value; a given id, the empty text included, matches only
// that value. Writes stamp an absent id as the empty text (see stamp_parameters), so a
// given empty id also reaches what was written without that id.
constexpr const char* kTextSearch =
    "MATCH (s:Entity)-[r:RELATES]->(d:Entity) WHERE r.valid = true AND (toLower(s.name) "
    "CONTAINS toLower($query) OR toLower(d.name) CONTAINS toLower($query) OR "
    "toLower(r.relationship) CONTAINS toLower($query)) AND ($user_id IS NULL OR r.user_id = "
    "$user_id) AND ($agent_id IS NULL OR r.agent_id = $agent_id) AND ($run_id IS NULL OR "
    "r.run_id = $run_id) RETURN s.name AS source, r.relationship AS relationship, d.name AS "
    "destination LIMIT $limit";

// Nodes are shared by name across scopes, so the scope is tested on the relationships
// found, never on the node that led to them. Engines with embeddings of other dimensions
// may share the database: their nodes are no candidates (the server would refuse the
// similarity of two vectors of different lengths, and with it the whole statement).
// vector.similarity.cosine came with Neo4j 5.18, the oldest server the store works with:
// the newest of what its statements use (the sweep's ON ERROR CONTINUE REPORT STATUS came
// with 5.7, db.create.setNodeVectorProperty with 5.13).
constexpr const char* kEmbeddingSearch =
    "MATCH (n:Entity) WHERE n.embedding IS NOT NULL AND size(n.embedding) = size($embedding) "
    "WITH n, vector.similarity.cosine(n.embedding, $embedding) AS similarity WHERE similarity "
    ">= $threshold CALL { WITH n MATCH (n)-[r:RELATES]->(m:Entity) WHERE r.valid = true AND "
    "($user_id IS NULL OR r.user_id = $user_id) AND ($agent_id IS NULL OR r.agent_id = "
    "$agent_id) AND ($run_id IS NULL OR r.run_id = $run_id) RETURN n.name AS source, "
    "r.relationship AS relationship, m.name AS destination, r.created_at AS rel_created_at, "
    "r.mentions AS rel_mentions, r.last_accessed_at AS rel_last_accessed UNION WITH n, "
    "similarity MATCH (n)<-[r:RELATES]-(m:Entity) WHERE r.valid = true AND ($user_id IS NULL "
    "OR r.user_id = $user_id) AND ($agent_id IS NULL OR r.agent_id = $agent_id) AND ($run_id "
    "IS NULL OR r.run_id = $run_id) RETURN m.name AS source, r.relationship AS relationship, "
    "n.name AS destination, r.created_at AS rel_created_at, r.mentions AS rel_mentions, "
    "r.last_accessed_at AS rel_last_accessed } RETURN DISTINCT source, relationship, "
    "destination, similarity, rel_created_at, rel_mentions, rel_last_accessed ORDER BY "
    "similarity DESC LIMIT $limit";

constexpr const char* kInvalidate =
    "MATCH (s:Entity {name: $src})-[r:RELATES {relationship: $rel}]->(d:Entity {name: $dst}) "
    "WHERE ($user_id IS NULL OR r.user_id = $user_id) AND ($agent_id IS NULL OR r.agent_id = "
    "$agent_id) AND ($run_id IS NULL OR r.run_id = $run_id) SET r.valid = false";

constexpr const char* kRehearse =
    "MATCH (s:Entity {name: $src})-[r:RELATES {relationship: $rel}]->(d:Entity {name: $dst}) "
    "WHERE r.valid = true AND ($user_id IS NULL OR r.user_id = $user_id) AND ($agent_id IS "
    "NULL OR r.agent_id = $agent_id) AND ($run_id IS NULL OR r.run_id = $run_id) SET "
    "r.mentions = r.mentions + 1, r.last_accessed_at = $now";

// delete_all, first: the scope's relationships, valid or not.
constexpr const char* kDeleteRelations =
    "MATCH ()-[r:RELATES]->() WHERE ($user_id IS NULL OR r.user_id = $user_id) AND ($agent_id "
    "IS NULL OR r.agent_id = $agent_id) AND ($run_id IS NULL OR r.run_id = $run_id) DELETE r";

// delete_all, then: every entity without a relationship, of any scope, swept in batches
// of 1,000, each batch a transaction of its own that locks each candidate (a write of its
// own name), tests it again and only then deletes it:
// - an add that links the node holds its lock from its relationship merge to its commit;
//   the batch waits for it, sees the relationship and leaves the node;
// - an add whose node went before its relationship linked it finds the node gone and
//   writes it again (add_relation);
// - of two delete_alls at once, the later sweep starts after both relationship deletes
//   have committed and sees the node bare; a sweep waiting for another's lock on a node
//   finds it deleted and moves on (the node no longer exists, which was the aim);
// - a batch can deadlock with a write of another call: holding the locks of the nodes it
//   has taken so far, it waits for a node an add holds, while the add waits for one of
//   its nodes (or, as the DELETE also takes the node's relationship-group lock, for that).
//   The server rolls one of the two back; an add's statement is sent again by the
//   client, and a batch that failed (ON ERROR CONTINUE: the other batches go on) is
//   reported by the element ids of its candidates, which kSweepAgain takes again after the
//   client's back-off for a transient failure (the add has committed by then, as a rule),
//   so only that batch is redone.
// Each statement returns `failed`, the element ids of the candidates in batches that did
// not commit, and `error`, the server's text of the first such failure. kSweepAgain is
// kSweep with the candidates it is given (each statement as a whole, to be run by hand).
constexpr const char* kSweep = R"cypher(MATCH (e:Entity) WHERE NOT (e)--()
CALL { WITH e SET e.name = e.name WITH e WHERE NOT (e)--() DELETE e }
  IN TRANSACTIONS OF 1000 ROWS ON ERROR CONTINUE REPORT STATUS AS s
WITH e, s WHERE NOT s.committed
RETURN collect(elementId(e)) AS failed, head(collect(s.errorMessage)) AS error)cypher";
constexpr const char* kSweepAgain = R"cypher(UNWIND $failed AS id
MATCH (e:Entity) WHERE elementId(e) = id
CALL { WITH e SET e.name = e.name WITH e WHERE NOT (e)--() DELETE e }
  IN TRANSACTIONS OF 1000 ROWS ON ERROR CONTINUE REPORT STATUS AS s
WITH e, s WHERE NOT s.committed
RETURN collect(elementId(e)) AS failed, head(collect(s.errorMessage)) AS error)cypher";

// A sweep statement's batches: all from its CALL on.
constexpr std::string_view sweep_batches(std::string_view statement) {
  return statement.substr(statement.find("\nCALL {"));
}
static_assert(sweep_batches(kSweep) == sweep_batches(kSweepAgain),
              "kSweepAgain takes its candidates again in kSweep's batches");

constexpr const char* kResetRelations = "MATCH ()-[r:RELATES]->() DELETE r";
constexpr const char* kResetEntities = "MATCH (e:Entity) DELETE e";

using bolt::Map;
using bolt::Value;

Value id_or_null(const std::optional<std::string>& id) {
  return id ? Value(*id) : Value(nullptr);
}

// The scope a statement reads, updates or deletes in: each id, or null when the filter
// does not give it (null matches every stored value; the empty text is an id).
Map scope_parameters(const MemoryFilter& filter) {
  return Map{{"user_id", id_or_null(filter.user_id)},
             {"agent_id", id_or_null(filter.agent_id)},
             {"run_id", id_or_null(filter.run_id)}};
}

// The scope a write stamps on what it creates: each id, or the empty text when it is
// absent, as graphs have always been written (so those written before read the same).
Map stamp_parameters(const MemoryFilter& filter) {
  return Map{{"user_id", filter.user_id.value_or("")},
             {"agent_id", filter.agent_id.value_or("")},
             {"run_id", filter.run_id.value_or("")}};
}

Map with_scope(Map parameters, const MemoryFilter& filter) {
  for (auto& entry : scope_parameters(filter)) parameters.push_back(std::move(entry));
  return parameters;
}

Map with_stamp(Map parameters, const MemoryFilter& filter) {
  for (auto& entry : stamp_parameters(filter)) parameters.push_back(std::move(entry));
  return parameters;
}

Value limit_value(std::size_t limit) {
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  return Value(static_cast<std::int64_t>(std::min(limit, kMax)));
}

// How often one write is tried against deletes of other scopes that keep taking its nodes.
constexpr int kWriteTries = 5;

Error store_error(const char* what, const bolt::BoltError& e) {
  return Error::graph_store(std::string(what) + e.what());
}

// The server would replace each byte that is not UTF-8 and go on with text the caller
// never gave (a name stored that way never matches again): refused before sending.
void check_texts(const char* what, const Map& parameters) {
  for (const auto& [name, value] : parameters) {
    const auto* text = value.get_if<std::string>();
    if (text != nullptr && !is_valid_utf8(*text)) {
      throw Error::graph_store(std::string(what) + "parameter " + name +
                               " holds text that is not valid UTF-8");
    }
  }
}

// The server's answer to a statement that used a node a concurrent delete removed (in a
// procedure call, the procedure's failure names it).
bool node_vanished(const bolt::BoltError& e) {
  return e.code() == "Neo.ClientError.Statement.EntityNotFound" ||
         (e.code() == "Neo.ClientError.Procedure.ProcedureCallFailed" &&
          e.message().find("EntityNotFoundException") != std::string::npos);
}

// Sends one statement, for its rows or not; a client failure becomes Error::GraphStore
// "<what><client text>". A write given more than one try is sent again when a concurrent
// delete removed its node (the server rolled it back), up to `tries` sends in all.
awaitable<bolt::Result> send(bolt::Client& client, const char* what, const char* statement,
                             Map parameters, int tries, bool rows) {
  check_texts(what, parameters);
  for (int attempt = 1;; ++attempt) {
    std::optional<Error> failed;
    Map sent = attempt < tries ? Map(parameters) : std::move(parameters);
    try {
      if (rows) co_return co_await client.query(statement, std::move(sent));
      co_await client.run(statement, std::move(sent));
      co_return bolt::Result{};
    } catch (const bolt::BoltError& e) {
      if (attempt == tries || !node_vanished(e)) failed = store_error(what, e);
    }
    if (failed) throw *failed;
  }
}

awaitable<void> run(bolt::Client& client, const char* what, const char* statement,
                    Map parameters, int tries = 1) {
  co_await send(client, what, statement, std::move(parameters), tries, false);
}

awaitable<bolt::Result> query(bolt::Client& client, const char* what, const char* statement,
                              Map parameters, int tries = 1) {
  co_return co_await send(client, what, statement, std::move(parameters), tries, true);
}

// Column readers: the value when the column exists and has the type, else nothing.
template <class T>
const T* column(const bolt::Result& result, const bolt::List& row, std::string_view name) {
  const int index = result.column(name);
  if (index < 0 || static_cast<std::size_t>(index) >= row.size()) return nullptr;
  return row[static_cast<std::size_t>(index)].get_if<T>();
}

std::string text_column(const bolt::Result& result, const bolt::List& row,
                        std::string_view name) {
  const auto* text = column<std::string>(result, row, name);
  return text ? *text : std::string();
}

// A count the server holds, clamped to the record's 32 bits (never wrapped).
std::uint32_t saturated_count(std::int64_t value) {
  constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, kMax));
}

RelationRecord names_record(const bolt::Result& result, const bolt::List& row) {
  RelationRecord record;
  record.source = text_column(result, row, "source");
  record.relationship = text_column(result, row, "relationship");
  record.destination = text_column(result, row, "destination");
  return record;
}

Map triple_parameters(const RawRelation& relation, const MemoryFilter& filter) {
  return with_scope(
      Map{{"src", relation.source}, {"rel", relation.relationship}, {"dst", relation.destination}},
      filter);
}

bolt::List float_list(const std::vector<float>& values) {
  bolt::List list;
  list.reserve(values.size());
  for (float x : values) list.emplace_back(static_cast<double>(x));
  return list;
}

Map entity_parameters(const GraphEntity& entity, const MemoryFilter& filter) {
  return with_stamp(Map{{"name", entity.name}, {"entity_type", entity.entity_type}}, filter);
}

Map embedding_parameters(const GraphEntity& entity) {
  return Map{{"name", entity.name}, {"embedding", float_list(*entity.embedding)}};
}

// Writes the entity's embedding when it has one, run again when a concurrent delete
// removed the node under it.
awaitable<void> write_embedding(bolt::Client& client, const GraphEntity& entity) {
  if (!entity.embedding) co_return;
  Map embedding = embedding_parameters(entity);
  co_await run(client, "set embedding error: ", kSetEmbedding, std::move(embedding), kWriteTries);
}

// Merges one entity, then writes its embedding; each is run again when a concurrent
// delete removed the node under it.
awaitable<void> write_entity(bolt::Client& client, const GraphEntity& entity,
                             const MemoryFilter& filter) {
  // (Parameters are built outside the co_await expressions: GCC 12 cannot keep an
  // initializer list's array alive across a suspension.)
  Map merge = entity_parameters(entity, filter);
  co_await run(client, "add entity error: ", kMergeEntity, std::move(merge), kWriteTries);
  co_await write_embedding(client, entity);
}

Map edge_parameters(const GraphEdge& edge, const MemoryFilter& filter) {
  return with_stamp(
      Map{{"src", edge.source}, {"dst", edge.destination}, {"rel", edge.relationship}}, filter);
}

Map text_search_parameters(std::string query, const MemoryFilter& filter, std::size_t limit) {
  return with_scope(Map{{"query", std::move(query)}, {"limit", limit_value(limit)}}, filter);
}

Map embedding_search_parameters(const std::vector<float>& embedding, const MemoryFilter& filter,
                                float threshold, std::size_t limit) {
  return with_scope(Map{{"embedding", float_list(embedding)},
                        {"threshold", static_cast<double>(threshold)},
                        {"limit", limit_value(limit)}},
                    filter);
}

// One end of a relation: its name and the call's entity of that name, the last one given
// (it wrote the embedding), or null when the call's entities leave it out.
struct RelationEnd {
  const std::string& name;
  const GraphEntity* entity;
};

std::vector<std::string> text_list(const bolt::Result& result, std::string_view name) {
  std::vector<std::string> texts;
  if (result.rows.empty()) return texts;
  if (const auto* list = column<bolt::List>(result, result.rows[0], name)) {
    for (const Value& value : *list) {
      if (const auto* text = value.get_if<std::string>()) texts.push_back(*text);
    }
  }
  return texts;
}

std::int64_t count_column(const bolt::Result& result, std::string_view name) {
  if (result.rows.empty()) return 0;
  const auto* count = column<std::int64_t>(result, result.rows[0], name);
  return count ? *count : 0;
}

}  // namespace

Neo4jGraphStore::Neo4jGraphStore(std::shared_ptr<bolt::Client> client)
    : client_(std::move(client)) {}

Neo4jGraphStore::~Neo4jGraphStore() = default;

awaitable<std::shared_ptr<Neo4jGraphStore>> Neo4jGraphStore::connect(const GraphConfig& config) {
  if (!config.neo4j_url) throw Error::config("neo4j_url is required");
  if (!config.neo4j_username) throw Error::config("neo4j_username is required");
  if (!config.neo4j_password) throw Error::config("neo4j_password is required");
  co_return co_await connect(*config.neo4j_url, *config.neo4j_username, *config.neo4j_password,
                             config.neo4j_database);
}

awaitable<std::shared_ptr<Neo4jGraphStore>> Neo4jGraphStore::connect(
    std::string url, std::string username, std::string password,
    std::optional<std::string> database, std::chrono::milliseconds connect_timeout) {
  bolt::ClientConfig settings;
  settings.url = url;
  settings.user = std::move(username);
  settings.password = std::move(password);
  settings.database = std::move(database);
  settings.connect_timeout = connect_timeout;

  std::shared_ptr<bolt::Client> client;
  try {
    client = bolt::Client::open(std::move(settings));
  } catch (const bolt::BoltError& e) {
    throw store_error("Neo4j connection error: ", e);
  }
  co_await run(*client, "constraint creation error: ", kConstraint, Map());
  VYRN_INFO(kTarget, "Neo4jGraphStore connected", {"url", http::url_for_display(url)});
  co_return std::make_shared<Neo4jGraphStore>(std::move(client));
}

awaitable<void> Neo4jGraphStore::add_entities(const std::vector<GraphEntity>& entities,
                                              const MemoryFilter& filter) {
  for (const GraphEntity& entity : entities) {
    co_await write_entity(*client_, entity, filter);
  }
  VYRN_DEBUG(kTarget, "neo4j: entities added", {"count", entities.size()});
}

awaitable<void> Neo4jGraphStore::add_relations(const std::vector<GraphEdge>& relations,
                                               const std::vector<GraphEntity>& entities,
                                               const MemoryFilter& filter) {
  co_await add_entities(entities, filter);
  for (const GraphEdge& edge : relations) co_await add_relation(edge, entities, filter);
  VYRN_DEBUG(kTarget, "neo4j: relations added", {"count", relations.size()});
}

// The plain merge first. When it wrote nothing, an endpoint has no node (the call's
// entities left it out and no add wrote it, or a delete_all took it since the entity
// merge): the relation is merged again with kMergeRelationRestoring, which writes both
// endpoints and links them in one transaction, so that every relation the caller reports
// as added is stored, with both its ends.
awaitable<void> Neo4jGraphStore::add_relation(const GraphEdge& edge,
                                              const std::vector<GraphEntity>& entities,
                                              const MemoryFilter& filter) {
  const char* what = "add relation error: ";
  const auto own = [&](const std::string& name) -> const GraphEntity* {
    const GraphEntity* found = nullptr;
    for (const GraphEntity& entity : entities) {
      if (entity.name == name) found = &entity;
    }
    return found;
  };
  std::vector<RelationEnd> ends{{edge.source, own(edge.source)}};
  if (edge.destination != edge.source) ends.push_back({edge.destination, own(edge.destination)});

  Map parameters = edge_parameters(edge, filter);
  check_texts(what, parameters);
  Map restoring = parameters;
  bolt::List end_list;
  for (const RelationEnd& end : ends) {
    // An end the call's entities leave out has no type the call knows.
    end_list.emplace_back(Map{{"name", end.name},
                              {"entity_type", end.entity ? end.entity->entity_type : ""}});
  }
  restoring.emplace_back("ends", Value(std::move(end_list)));
  check_texts(what, restoring);

  for (int tries = 1; tries <= kWriteTries; ++tries) {
    const bool restore = tries > 1;
    std::optional<Error> failed;
    bolt::Result result;
    try {
      result = co_await client_->query(restore ? kMergeRelationRestoring : kMergeRelation,
                                       restore ? restoring : parameters);
    } catch (const bolt::BoltError& e) {
      // A node went during the statement, which was rolled back: tried again.
      if (!node_vanished(e)) failed = store_error(what, e);
    }
    if (failed) throw *failed;
    if (count_column(result, "written") == 0) continue;  // an endpoint has no node
    const std::vector<std::string> restored = text_list(result, "restored");
    for (const RelationEnd& end : ends) {
      if (end.entity == nullptr ||
          std::find(restored.begin(), restored.end(), end.name) == restored.end()) {
        continue;
      }
      VYRN_DEBUG(kTarget, "neo4j: entity written again for its relation", {"name", end.name});
      co_await write_embedding(*client_, *end.entity);
    }
    co_return;
  }
  throw Error::graph_store(std::string(what) + "the entities of " + edge.source + " -- " +
                           edge.relationship + " -- " + edge.destination +
                           " were deleted by other calls each time they were written");
}

awaitable<std::vector<RelationRecord>> Neo4jGraphStore::search(std::string query_text,
                                                               const MemoryFilter& filter,
                                                               std::size_t limit) {
  Map parameters = text_search_parameters(std::move(query_text), filter, limit);
  const bolt::Result result =
      co_await query(*client_, "search error: ", kTextSearch, std::move(parameters));
  std::vector<RelationRecord> records;
  records.reserve(result.rows.size());
  for (const bolt::List& row : result.rows) records.push_back(names_record(result, row));
  VYRN_DEBUG(kTarget, "neo4j: search results", {"count", records.size()});
  co_return records;
}

awaitable<std::vector<RelationRecord>> Neo4jGraphStore::search_by_embedding(
    const std::vector<float>& embedding, const MemoryFilter& filter, float threshold,
    std::size_t limit) {
  Map parameters = embedding_search_parameters(embedding, filter, threshold, limit);
  const bolt::Result result = co_await query(*client_, "embedding search error: ",
                                             kEmbeddingSearch, std::move(parameters));
  std::vector<RelationRecord> records;
  records.reserve(result.rows.size());
  for (const bolt::List& row : result.rows) {
    RelationRecord record = names_record(result, row);
    if (const auto* created = column<std::int64_t>(result, row, "rel_created_at")) {
      record.created_at = std::to_string(*created);
    }
    if (const auto* accessed = column<std::string>(result, row, "rel_last_accessed")) {
      record.last_accessed_at = *accessed;
    }
    const auto* similarity = column<double>(result, row, "similarity");
    record.score = similarity ? static_cast<float>(*similarity) : 0.0f;
    if (const auto* mentions = column<std::int64_t>(result, row, "rel_mentions")) {
      record.mentions = saturated_count(*mentions);
    }
    records.push_back(std::move(record));
  }
  VYRN_DEBUG(kTarget, "neo4j: embedding search results", {"count", records.size()});
  co_return records;
}

awaitable<void> Neo4jGraphStore::invalidate_relations(const std::vector<RawRelation>& relations,
                                                      const MemoryFilter& filter) {
  for (const RawRelation& relation : relations) {
    Map parameters = triple_parameters(relation, filter);
    co_await run(*client_, "invalidate relation error: ", kInvalidate, std::move(parameters));
  }
  VYRN_DEBUG(kTarget, "neo4j: relations invalidated", {"count", relations.size()});
}

awaitable<void> Neo4jGraphStore::rehearse_relations(const std::vector<RawRelation>& relations,
                                                    const MemoryFilter& filter,
                                                    std::string now) {
  for (const RawRelation& relation : relations) {
    Map parameters = triple_parameters(relation, filter);
    parameters.emplace_back("now", Value(now));
    co_await run(*client_, "rehearse relation error: ", kRehearse, std::move(parameters));
  }
  VYRN_DEBUG(kTarget, "neo4j: relations rehearsed", {"count", relations.size()});
}

// The relationships first; once they have committed, the sweep (see kSweep), sent again
// should the server report a node it matched as gone. The candidates of batches that did
// not commit are taken again after a back-off (the batch met an add's locks, which that
// add keeps until it commits: taken again at once, it would meet them again), up to
// kWriteTries statements in all. A caller cancelled during a back-off ends there, with the
// cancellation.
awaitable<void> Neo4jGraphStore::delete_all(const MemoryFilter& filter) {
  const char* what = "delete orphan entities error: ";
  Map scope = scope_parameters(filter);
  co_await run(*client_, "delete relations error: ", kDeleteRelations, std::move(scope));
  bolt::Result swept = co_await query(*client_, what, kSweep, Map(), kWriteTries);
  for (int tries = 1;; ++tries) {
    const bolt::List* failed =
        swept.rows.empty() ? nullptr : column<bolt::List>(swept, swept.rows[0], "failed");
    if (failed == nullptr || failed->empty()) co_return;
    if (tries == kWriteTries) {
      throw Error::graph_store(std::string(what) + std::to_string(failed->size()) +
                               " entities left in batches that did not commit: " +
                               text_column(swept, swept.rows[0], "error"));
    }
    const auto wait = bolt::retry_delay(tries);
    VYRN_DEBUG(kTarget, "neo4j: sweep batch taken again", {"entities", failed->size()},
               {"delay_ms", static_cast<std::int64_t>(wait.count())},
               {"error", text_column(swept, swept.rows[0], "error")});
    Map again{{"failed", Value(*failed)}};
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
    co_await timer.async_wait(boost::asio::use_awaitable);
    swept = co_await query(*client_, what, kSweepAgain, std::move(again), kWriteTries);
  }
}

awaitable<void> Neo4jGraphStore::reset() {
  co_await run(*client_, "reset relations error: ", kResetRelations, Map());
  co_await run(*client_, "reset entities error: ", kResetEntities, Map());
  VYRN_INFO(kTarget, "neo4j: graph reset");
}

}  // namespace vyrn::graph
