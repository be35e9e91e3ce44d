// Neo4jGraphStore against the real Neo4j server of the "neo4j" CTest fixture. Each test
// starts from an empty graph; the suites take the server one test at a time.

#include <vyrn/graph/factory.hpp>
#include <vyrn/graph/neo4j.hpp>

#include "bolt/client.hpp"

#include <vyrn/core/error.hpp>
#include <vyrn/core/tracing.hpp>

#include "event_checks.hpp"
#include "neo4j_server.hpp"
#include "on_pool.hpp"
#include "relation_ends_table.hpp"
#include "scope_table.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>

namespace vyrn::graph {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using testing::Neo4jServer;

using Id = std::optional<std::string>;

MemoryFilter scope(Id user, Id agent = std::nullopt, Id run = std::nullopt) {
  return new_scope_filter(std::move(user), std::move(agent), std::move(run));
}

GraphEntity entity(std::string name, std::optional<std::vector<float>> embedding = std::nullopt,
                   std::string type = "person") {
  GraphEntity e;
  e.name = std::move(name);
  e.entity_type = std::move(type);
  e.embedding = std::move(embedding);
  return e;
}

GraphEdge edge(std::string s, std::string r, std::string d) {
  GraphEdge e;
  e.source = std::move(s);
  e.relationship = std::move(r);
  e.destination = std::move(d);
  return e;
}

std::string triple(const RelationRecord& r) {
  return r.source + " " + r.relationship + " " + r.destination;
}
std::vector<std::string> triples(const std::vector<RelationRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(triple(r));
  return out;
}

const std::vector<float> kAlice{1, 0, 0};
const std::vector<float> kBob{0, 1, 0};
const std::vector<float> kNear{0.9f, 0.1f, 0};

class Neo4jStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = run(Neo4jGraphStore::connect(server().url(), server().user, server().password,
                                         std::nullopt));
    run(store->reset());
  }

  static const Neo4jServer& server() { return Neo4jServer::get(); }

  template <class T>
  testing::Settled<T> run(awaitable<T> op) {
    return testing::run_on(pool, std::move(op));
  }
  template <class T>
  Error error(awaitable<T> op) {
    return testing::error_on(pool, std::move(op));
  }
  // A statement of the test's own, for looking at what the store wrote.
  bolt::Result cypher(std::string statement, bolt::Map parameters = {}) {
    return run(store->client()->query(std::move(statement), std::move(parameters)));
  }
  std::int64_t count(std::string statement) {
    const auto result = cypher(std::move(statement));
    return *result.rows.at(0).at(0).get_if<std::int64_t>();
  }

  boost::asio::thread_pool pool{4};
  std::shared_ptr<Neo4jGraphStore> store;
};

TEST_F(Neo4jStoreTest, EntitiesMergeByExactNameAndKeepTheirFirstScope) {
  const auto u1 = scope("u1", "a1");
  run(store->add_entities({entity("alice", kAlice), entity("USER"), entity("user"),
                           entity("alice", kBob)},
                          u1));
  // Again under another scope and type, without an embedding: the first scope and type
  // stay, the mention counts, the embedding stays.
  run(store->add_entities({entity("alice", std::nullopt, "robot")}, scope("u2")));
  run(store->add_entities({entity("user", kNear)}, scope("u2")));

  const auto rows = cypher(
      "MATCH (e:Entity) RETURN e.name AS name, e.entity_type AS type, e.user_id AS user_id, "
      "e.agent_id AS agent_id, e.run_id AS run_id, e.mentions AS mentions, e.embedding AS "
      "embedding, e.created_at AS created_at ORDER BY name");
  ASSERT_EQ(rows.rows.size(), 3u);
  const auto& alice = rows.rows[1];
  EXPECT_EQ(alice[0], bolt::Value("alice"));
  EXPECT_EQ(alice[1], bolt::Value("person"));
  EXPECT_EQ(alice[2], bolt::Value("u1"));
  EXPECT_EQ(alice[3], bolt::Value("a1"));
  EXPECT_EQ(alice[4], bolt::Value(""));  // an absent id is stored as the empty text
  EXPECT_EQ(alice[5], bolt::Value(3));
  EXPECT_EQ(alice[6], bolt::Value(bolt::List{0.0, 1.0, 0.0}));  // the last one written
  ASSERT_NE(alice[7].get_if<std::int64_t>(), nullptr);
  EXPECT_EQ(rows.rows[0][0], bolt::Value("USER"));
  EXPECT_EQ(rows.rows[2][0], bolt::Value("user"));
  EXPECT_EQ(rows.rows[2][5], bolt::Value(2));
  EXPECT_EQ(rows.rows[2][2], bolt::Value("u1"));
  const auto* near = rows.rows[2][6].get_if<bolt::List>();
  ASSERT_NE(near, nullptr);
  EXPECT_FLOAT_EQ(static_cast<float>(*(*near)[0].get_if<double>()), 0.9f);
}

TEST_F(Neo4jStoreTest, RelationsOnePerTripleScopeAndValidity) {
  auto captured = std::make_shared<tracing::CapturingSubscriber>(tracing::Level::Debug);
  tracing::ScopedSubscriber listening(captured);
  const auto u1 = scope("u1");
  const auto u2 = scope("u2");
  const std::vector<GraphEntity> people{entity("alice", kAlice), entity("bob", kBob)};
  run(store->add_relations({edge("alice", "knows", "bob")}, people, u1));
  run(store->add_relations({edge("alice", "knows", "bob")}, {}, u1));
  // Another user's identical triple is that user's own relationship.
  run(store->add_relations({edge("alice", "knows", "bob")}, people, u2));
  // An endpoint without a node, left out of the call's entities: written as an entity.
  run(store->add_relations({edge("alice", "knows", "nobody")}, {}, u1));
  EXPECT_EQ(captured->events_with_message("neo4j: relations added").back().field("count"), "1");

  const auto mentions = [&] {
    const auto r = cypher(
        "MATCH ()-[r:RELATES]->() RETURN r.user_id + ':' + toString(r.mentions) + ':' + "
        "toString(r.valid) AS v ORDER BY v");
    std::vector<std::string> out;
    for (const auto& row : r.rows) out.push_back(*row[0].get_if<std::string>());
    return out;
  };
  EXPECT_THAT(mentions(), ElementsAre("u1:1:true", "u1:2:true", "u2:1:true"));

  // Invalidated, then asserted again: a new valid relationship beside the invalid one,
  // and searches and rehearsals see the new one.
  run(store->invalidate_relations({{"alice", "knows", "bob"}}, u1));
  EXPECT_TRUE(run(store->search("bob", u1, 10)).empty());
  run(store->add_relations({edge("alice", "knows", "bob")}, {}, u1));
  EXPECT_THAT(mentions(), ElementsAre("u1:1:true", "u1:1:true", "u1:2:false", "u2:1:true"));
  EXPECT_THAT(triples(run(store->search("bob", u1, 10))), ElementsAre("alice knows bob"));
  EXPECT_EQ(count("MATCH (e:Entity) RETURN count(e)"), 3);
}

TEST_F(Neo4jStoreTest, EmptyListsSendNothingAndCountZero) {
  auto captured = std::make_shared<tracing::CapturingSubscriber>(tracing::Level::Debug);
  tracing::ScopedSubscriber listening(captured);
  const auto u = scope("u");
  run(store->add_entities({}, u));
  run(store->add_relations({}, {}, u));
  run(store->invalidate_relations({}, u));
  run(store->rehearse_relations({}, u, "2024-05-01T00:00:00Z"));
  for (const char* message : {"neo4j: entities added", "neo4j: relations added",
                              "neo4j: relations invalidated", "neo4j: relations rehearsed"}) {
    const auto events = captured->events_with_message(message);
    ASSERT_FALSE(events.empty()) << message;
    EXPECT_EQ(events.back().field("count"), "0") << message;
    EXPECT_EQ(events.back().target, "vyrn_graph::neo4j");
  }
  EXPECT_EQ(count("MATCH (n) RETURN count(n)"), 0);
}

TEST_F(Neo4jStoreTest, TextSearchIsCaseInsensitiveScopedAndLimited) {
  run(store->add_relations({edge("Alice", "WORKS_AT", "Acme"), edge("bob", "likes", "tea")},
                           {entity("Alice"), entity("Acme"), entity("bob"), entity("tea")},
                           scope("u", "a")));
  run(store->add_relations({edge("carol", "likes", "tea")}, {entity("carol")}, scope("v")));

  EXPECT_THAT(triples(run(store->search("alICE", scope("u"), 10))),
              ElementsAre("Alice WORKS_AT Acme"));
  EXPECT_THAT(triples(run(store->search("works", scope("u"), 10))),
              ElementsAre("Alice WORKS_AT Acme"));
  EXPECT_THAT(triples(run(store->search("TEA", scope(std::nullopt), 10))),
              UnorderedElementsAre("bob likes tea", "carol likes tea"));
  // An empty id is an id: it reaches nothing of user u.
  EXPECT_TRUE(run(store->search("", scope("", "a"), 10)).empty());
  EXPECT_TRUE(run(store->search("", scope("u", "other"), 10)).empty());
  EXPECT_EQ(run(store->search("", scope(std::nullopt), 1)).size(), 1u);
  EXPECT_TRUE(run(store->search("", scope(std::nullopt), 0)).empty());
  // A limit beyond the signed range saturates.
  EXPECT_EQ(run(store->search("", scope(std::nullopt), std::size_t(-1))).size(), 3u);
  const auto record = run(store->search("carol", scope("v"), 10)).at(0);
  EXPECT_EQ(record.score, std::nullopt);
  EXPECT_EQ(record.created_at, std::nullopt);
  EXPECT_EQ(record.mentions, std::nullopt);
}

TEST_F(Neo4jStoreTest, EmbeddingSearchFindsRelationsOfEveryScopeThroughSharedNodes) {
  auto captured = std::make_shared<tracing::CapturingSubscriber>(tracing::Level::Debug);
  tracing::ScopedSubscriber listening(captured);
  // u1 creates "alice"; u2's relation runs through the same node.
  run(store->add_relations({edge("alice", "knows", "bob")},
                           {entity("alice", kAlice), entity("bob", kBob)}, scope("u1")));
  run(store->add_relations({edge("alice", "likes", "carol")},
                           {entity("alice", kAlice), entity("carol", std::vector<float>{0, 0, 1})},
                           scope("u2")));

  // (The server's cosine similarity is scaled to [0, 1]: orthogonal vectors give 0.5.)
  const auto u2 = run(store->search_by_embedding(kAlice, scope("u2"), 0.9f, 10));
  EXPECT_THAT(triples(u2), ElementsAre("alice likes carol"));
  const auto u1 = run(store->search_by_embedding(kAlice, scope("u1"), 0.9f, 10));
  EXPECT_THAT(triples(u1), ElementsAre("alice knows bob"));
  ASSERT_EQ(u1.size(), 1u);
  EXPECT_FLOAT_EQ(*u1[0].score, 1.0f);
  ASSERT_TRUE(u1[0].created_at.has_value());
  EXPECT_EQ(u1[0].created_at->size(), 13u);  // milliseconds since the epoch
  EXPECT_TRUE(std::all_of(u1[0].created_at->begin(), u1[0].created_at->end(), ::isdigit));
  EXPECT_EQ(u1[0].mentions, 1u);
  EXPECT_EQ(u1[0].last_accessed_at, std::nullopt);
  EXPECT_EQ(captured->events_with_message("neo4j: embedding search results").back().field("count"),
            "1");

  // Both endpoints qualify: the relationship comes once per endpoint, best first.
  const auto both = run(store->search_by_embedding(kNear, scope("u1"), 0.0f, 10));
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(triple(both[0]), "alice knows bob");
  EXPECT_EQ(triple(both[1]), "alice knows bob");
  EXPECT_GT(*both[0].score, *both[1].score);
  EXPECT_EQ(run(store->search_by_embedding(kNear, scope("u1"), 0.0f, 1)).size(), 1u);
  EXPECT_TRUE(run(store->search_by_embedding(kAlice, scope("u1"), 1.5f, 10)).empty());
}

// Any number of engines may share one database, each with its own embedding model: a
// node of another dimension is no candidate for a search, and breaks none.
TEST_F(Neo4jStoreTest, EmbeddingsOfAnotherDimensionOnTheSameServerAreSkipped) {
  const auto other = run(Neo4jGraphStore::connect(server().url(), server().user,
                                                  server().password, std::nullopt));
  run(store->add_relations({edge("alice", "knows", "bob")},
                           {entity("alice", kAlice), entity("bob", kBob)}, scope("three")));
  run(other->add_relations({edge("dora", "likes", "tea")},
                           {entity("dora", std::vector<float>{1, 0}),
                            entity("tea", std::vector<float>{0, 1})},
                           scope("two")));

  EXPECT_THAT(triples(run(store->search_by_embedding(kAlice, scope(std::nullopt), 0.9f, 10))),
              ElementsAre("alice knows bob"));
  EXPECT_THAT(triples(run(other->search_by_embedding({1, 0}, scope(std::nullopt), 0.9f, 10))),
              ElementsAre("dora likes tea"));
  EXPECT_TRUE(run(store->search_by_embedding({1, 0, 0, 0}, scope(std::nullopt), 0.0f, 10))
                  .empty());
}

// The record's count is 32 bits wide; what the server holds beyond it is clamped, never
// wrapped.
TEST_F(Neo4jStoreTest, MentionsBeyondThirtyTwoBitsSaturate) {
  run(store->add_relations({edge("alice", "knows", "bob")}, {entity("alice", kAlice), entity("bob")},
                           scope("u")));
  const struct {
    std::int64_t stored;
    std::uint32_t read;
  } cases[] = {{(std::int64_t{1} << 32) + 1, 4294967295u},
               {4294967295, 4294967295u},
               {-1, 0u},
               {std::numeric_limits<std::int64_t>::min(), 0u},
               {7, 7u}};
  for (const auto& c : cases) {
    cypher("MATCH ()-[r:RELATES]->() SET r.mentions = $m", bolt::Map{{"m", c.stored}});
    const auto found = run(store->search_by_embedding(kAlice, scope("u"), 0.5f, 10));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].mentions, c.read) << c.stored;
  }
}

// The server would replace the bytes that are not UTF-8, and the stored name would then
// never match what the caller holds: such text is refused before anything is sent.
TEST_F(Neo4jStoreTest, TextThatIsNotUtf8IsRefusedBeforeSending) {
  const std::string bad("bad\xFF", 4);
  const std::string cut("caf\xC3", 4);
  const auto u = scope("u");
  const struct {
    const char* message;
    std::function<Error()> fail;
  } cases[] = {
      {"add entity error: parameter name holds text that is not valid UTF-8",
       [&] { return error(store->add_entities({entity(bad)}, u)); }},
      {"add entity error: parameter entity_type holds text that is not valid UTF-8",
       [&] { return error(store->add_entities({entity("alice", kAlice, cut)}, u)); }},
      {"add entity error: parameter agent_id holds text that is not valid UTF-8",
       [&] { return error(store->add_entities({entity("alice")}, scope("u", bad))); }},
      {"add relation error: parameter rel holds text that is not valid UTF-8",
       [&] { return error(store->add_relations({edge("alice", cut, "bob")}, {}, u)); }},
      {"search error: parameter query holds text that is not valid UTF-8",
       [&] { return error(store->search(bad, u, 10)); }},
      {"embedding search error: parameter user_id holds text that is not valid UTF-8",
       [&] { return error(store->search_by_embedding(kAlice, scope(cut), 0.5f, 10)); }},
      {"invalidate relation error: parameter dst holds text that is not valid UTF-8",
       [&] { return error(store->invalidate_relations({{"alice", "knows", bad}}, u)); }},
      {"rehearse relation error: parameter now holds text that is not valid UTF-8",
       [&] { return error(store->rehearse_relations({{"alice", "knows", "bob"}}, u, cut)); }},
  };
  for (const auto& c : cases) {
    const Error e = c.fail();
    EXPECT_EQ(e.kind(), ErrorKind::GraphStore) << c.message;
    EXPECT_EQ(e.message(), c.message);
  }
  EXPECT_EQ(count("MATCH (n) RETURN count(n)"), 0);
}

TEST_F(Neo4jStoreTest, RehearsalCountsValidRelationsInScope) {
  const auto u = scope("u");
  run(store->add_relations({edge("alice", "knows", "bob"), edge("alice", "likes", "tea")},
                           {entity("alice", kAlice), entity("bob"), entity("tea")}, u));
  run(store->invalidate_relations({{"alice", "likes", "tea"}}, u));
  run(store->rehearse_relations({{"alice", "knows", "bob"}, {"alice", "knows", "bob"},
                                 {"alice", "likes", "tea"}},
                                u, "2024-05-01T10:00:00Z"));
  run(store->rehearse_relations({{"alice", "knows", "bob"}}, scope("other"), "2030-01-01T00:00:00Z"));

  const auto found = run(store->search_by_embedding(kAlice, u, 0.5f, 10));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].mentions, 3u);
  EXPECT_EQ(found[0].last_accessed_at, "2024-05-01T10:00:00Z");
  EXPECT_EQ(count("MATCH ()-[r:RELATES {valid: false}]->() RETURN r.mentions"), 1);
}

// A user id that a caller sends as the empty text (a missing header, say) names a scope
// of its own: it reads and deletes only what was written with it (or without a user id),
// never another user's relations.
TEST_F(Neo4jStoreTest, AnEmptyUserIdReachesNoOtherUsersRelations) {
  const std::vector<GraphEntity> tea{entity("USER", kAlice), entity("tea", kBob)};
  for (const char* user : {"u1", "u2", ""}) {
    run(store->add_relations({edge("USER", "likes", "tea")}, tea, scope(user)));
  }
  const auto users = [&] {
    std::vector<std::string> ids;
    for (const auto& row :
         cypher("MATCH ()-[r:RELATES]->() RETURN r.user_id ORDER BY r.user_id").rows) {
      ids.push_back(*row[0].get_if<std::string>());
    }
    return ids;
  };
  EXPECT_THAT(triples(run(store->search("tea", scope(""), 10))), ElementsAre("USER likes tea"));
  EXPECT_EQ(run(store->search_by_embedding(kAlice, scope(""), 0.9f, 10)).size(), 1u);

  run(store->rehearse_relations({{"USER", "likes", "tea"}}, scope(""), "2024-05-01T00:00:00Z"));
  run(store->invalidate_relations({{"USER", "likes", "tea"}}, scope("")));
  EXPECT_EQ(count("MATCH ()-[r:RELATES {valid: true, mentions: 1}]->() WHERE r.user_id IN "
                  "['u1', 'u2'] AND r.last_accessed_at IS NULL RETURN count(r)"),
            2);

  run(store->delete_all(scope("")));
  EXPECT_THAT(users(), ElementsAre("u1", "u2"));
  EXPECT_EQ(count("MATCH (e:Entity) RETURN count(e)"), 2);
  EXPECT_EQ(run(store->search("tea", scope("u1"), 10)).size(), 1u);
}

// The table the in-memory store is held to as well (flat_test.cpp): given, empty and
// absent ids of all three kinds; the two stores differ only where an id written as absent
// meets a given empty id (stored as '' here).
TEST_F(Neo4jStoreTest, EachScopedOperationReachesWhatTheScopeTableSays) {
  const auto seen = run(scope_table::observe_scope_table(*store));
  ASSERT_EQ(seen.size(), scope_table::scope_cases().size() * 5);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].reached, scope_table::scope_cases()[i / 5].on_neo4j)
        << seen[i].case_name << ", " << seen[i].operation;
  }
}

// The table the in-memory store is held to as well (flat_test.cpp): a relation whose
// endpoint the call's entities leave out is stored all the same; an endpoint without a
// node is written as an entity of the add's scope (without an embedding: none was given).
TEST_F(Neo4jStoreTest, RelationsNamingEntitiesLeftOutAreStoredAsTheTableSays) {
  auto captured = std::make_shared<tracing::CapturingSubscriber>(tracing::Level::Debug);
  tracing::ScopedSubscriber listening(captured);
  relation_ends_table::expect_ends_table(run(relation_ends_table::observe_ends_table(*store)));

  // Written again, without the deletes: what the left-out endpoints became.
  run(store->add_relations({edge("a1", "knows", "c1")}, {entity("a1", kAlice)},
                           scope("destination left out")));
  run(store->add_relations({edge("e3", "knows", "f3")}, {}, scope("no entities at all")));
  EXPECT_EQ(count("MATCH (e:Entity) WHERE e.name IN ['c1', 'e3', 'f3'] AND e.mentions = 1 AND "
                  "e.embedding IS NULL AND e.user_id = CASE e.name WHEN 'c1' THEN 'destination "
                  "left out' ELSE 'no entities at all' END AND e.agent_id = '' AND e.run_id = '' "
                  "AND e.created_at IS NOT NULL RETURN count(e)"),
            3);
  EXPECT_EQ(count("MATCH ()-[r:RELATES {mentions: 1, valid: true}]->() RETURN count(r)"), 3);
}

// The sweep of delete_all commits its deletes in batches: the server's transaction numbers
// (SHOW TRANSACTIONS lists the statement's own) advance by a handful for thousands of
// entities, where one transaction per entity would advance them by thousands.
TEST_F(Neo4jStoreTest, DeleteAllSweepsThousandsOfEntitiesInAFewTransactions) {
  constexpr std::int64_t kBare = 2'500;
  cypher("UNWIND range(1, $n) AS i CREATE (:Entity {name: 'bare' + toString(i)})",
         bolt::Map{{"n", kBare}});
  run(store->add_relations({edge("alice", "knows", "bob")}, {entity("alice"), entity("bob")},
                           scope("a")));
  const auto transaction_number = [&] {
    const auto rows = cypher(
        "SHOW TRANSACTIONS YIELD transactionId, currentQuery WHERE currentQuery STARTS WITH "
        "'SHOW TRANSACTIONS' RETURN transactionId");
    const std::string id = *rows.rows.at(0).at(0).get_if<std::string>();
    return std::stoll(id.substr(id.rfind('-') + 1));
  };
  const std::int64_t before = transaction_number();
  run(store->delete_all(scope("a")));
  const std::int64_t taken = transaction_number() - before - 1;
  // The relationships' delete, the sweep's own, and one for each thousand entities.
  EXPECT_LE(taken, 2 + (kBare + 2 + 999) / 1000);
  RecordProperty("transactions", static_cast<int>(taken));
  EXPECT_EQ(count("MATCH (n) RETURN count(n)"), 0);
}

// delete_all takes the scope's relationships, then every entity left without any
// relationship, whatever its scope: one that the scope's adds wrote without linking it
// too; one that keeps an invalid relationship of another scope stays.
TEST_F(Neo4jStoreTest, DeleteAllLeavesNoEntityWithoutARelationship) {
  run(store->add_relations({edge("alice", "knows", "bob"), edge("alice", "likes", "tea")},
                           {entity("alice"), entity("bob"), entity("tea")}, scope("a")));
  run(store->add_relations({edge("carol", "likes", "tea")}, {entity("carol"), entity("tea")},
                           scope("b")));
  run(store->invalidate_relations({{"carol", "likes", "tea"}}, scope("b")));
  // "Bob drinks coffee in Oslo": Oslo is extracted, and no relation links it.
  run(store->add_relations({edge("bob", "drinks", "coffee")},
                           {entity("bob", kBob), entity("coffee"), entity("Oslo", kAlice)},
                           scope("a")));
  run(store->add_entities({entity("elsewhere")}, scope("c")));
  const auto names = [&] {
    std::vector<std::string> left;
    for (const auto& row : cypher("MATCH (e:Entity) RETURN e.name ORDER BY e.name").rows) {
      left.push_back(*row[0].get_if<std::string>());
    }
    return left;
  };

  run(store->delete_all(scope("a")));
  // tea keeps b's invalid relation.
  EXPECT_THAT(names(), ElementsAre("carol", "tea"));
  EXPECT_EQ(count("MATCH ()-[r:RELATES]->() RETURN count(r)"), 1);

  run(store->delete_all(scope("nobody")));
  EXPECT_THAT(names(), ElementsAre("carol", "tea"));
  run(store->delete_all(scope(std::nullopt)));
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(count("MATCH ()-[r]->() RETURN count(r)"), 0);
}

TEST_F(Neo4jStoreTest, ResetEmptiesTheGraphAndKeepsTheConstraint) {
  auto captured = std::make_shared<tracing::CapturingSubscriber>(tracing::Level::Debug);
  tracing::ScopedSubscriber listening(captured);
  run(store->add_relations({edge("alice", "knows", "bob")}, {entity("alice"), entity("bob")},
                           scope("u")));
  run(store->reset());
  run(store->reset());  // on an empty graph too
  EXPECT_EQ(count("MATCH (n) RETURN count(n)"), 0);
  EXPECT_EQ(captured->events_with_message("neo4j: graph reset").size(), 2u);
  EXPECT_EQ(count("SHOW CONSTRAINTS YIELD labelsOrTypes, properties WHERE labelsOrTypes = "
                  "['Entity'] AND properties = ['name'] RETURN count(*)"),
            1);
}

TEST_F(Neo4jStoreTest, ServerFailuresCarryTheOperationsTextAndTheServersCode) {
  run(store->add_entities({entity("alice", kAlice)}, scope("u")));
  run(store->add_relations({edge("alice", "knows", "alice")}, {}, scope("u")));
  // An embedding that another program wrote as text: the server refuses the similarity
  // while producing rows.
  cypher("CREATE (:Entity {name: 'odd', embedding: ['a', 'b', 'c']})");
  const Error e = error(store->search_by_embedding(kAlice, scope("u"), 0.0f, 10));
  EXPECT_EQ(e.kind(), ErrorKind::GraphStore);
  EXPECT_THAT(e.message(), StartsWith("embedding search error: Neo.ClientError."));
  // The connection was reset and serves the next statement.
  cypher("MATCH (e:Entity {name: 'odd'}) DELETE e");
  EXPECT_EQ(run(store->search_by_embedding(kAlice, scope("u"), 0.0f, 10)).size(), 1u);

  const Error type = error(store->add_entities({entity("bob", std::vector<float>{})}, scope("u")));
  EXPECT_THAT(type.message(), StartsWith("set embedding error: Neo."));
}

// ---- faults ----------------------------------------------------------------------------

class Neo4jFaultTest : public Neo4jStoreTest {
 protected:
  // Starts an operation on the pool without waiting; the future holds "" or its error.
  template <class T>
  std::future<std::string> start(awaitable<T> op) {
    auto settle = [](awaitable<T> inner) -> awaitable<std::string> {
      try {
        co_await std::move(inner);
      } catch (const Error& e) {
        co_return e.to_string();
      }
      co_return "";
    };
    return boost::asio::co_spawn(pool, settle(std::move(op)), boost::asio::use_future);
  }
  // The store's operations with arguments of their own, for running side by side.
  static awaitable<void> add(std::shared_ptr<Neo4jGraphStore> s, std::vector<GraphEdge> edges,
                             std::vector<GraphEntity> entities, MemoryFilter filter) {
    co_await s->add_relations(edges, entities, filter);
  }
  static awaitable<void> find(std::shared_ptr<Neo4jGraphStore> s, std::vector<float> embedding,
                              MemoryFilter filter) {
    co_await s->search_by_embedding(embedding, filter, 0.5f, 50);
  }
  static awaitable<void> clear(std::shared_ptr<Neo4jGraphStore> s, MemoryFilter filter) {
    co_await s->delete_all(filter);
  }
  // A search as the engine makes one: the relations found are rehearsed, each counted.
  static awaitable<void> recall(std::shared_ptr<Neo4jGraphStore> s, std::vector<float> embedding,
                                MemoryFilter filter, std::shared_ptr<std::atomic<int>> rehearsed) {
    std::vector<RawRelation> found;
    for (const auto& r : co_await s->search_by_embedding(embedding, filter, 0.5f, 50)) {
      found.push_back({r.source, r.relationship, r.destination});
    }
    co_await s->rehearse_relations(found, filter, "2024-05-01T00:00:00Z");
    *rehearsed += static_cast<int>(found.size());
  }
};

TEST_F(Neo4jFaultTest, AServerRestartCostsNoOperation) {
  const auto u = scope("u");
  // Idle connections in the pool: searches side by side until at least eight are open.
  for (int round = 0; round < 20 && store->client()->idle_connections() < 8; ++round) {
    std::vector<std::future<std::string>> pending;
    for (int i = 0; i < 16; ++i) pending.push_back(start(find(store, kAlice, u)));
    for (auto& f : pending) ASSERT_EQ(f.get(), "");
  }
  ASSERT_GE(store->client()->idle_connections(), 8u);

  Neo4jServer::restart();

  auto captured = std::make_shared<tracing::CapturingSubscriber>(tracing::Level::Debug);
  tracing::ScopedSubscriber listening(captured);
  for (int i = 0; i < 12; ++i) {
    const std::string name = "n" + std::to_string(i);
    const std::string failure =
        i % 3 == 0   ? start(add(store, {edge("alice", "knows", name)},
                                 {entity("alice", kAlice), entity(name)}, u))
                           .get()
        : i % 3 == 1 ? start(find(store, kAlice, u)).get()
                     : start(store->delete_all(scope("nobody"))).get();
    EXPECT_EQ(failure, "") << "operation " << i;
  }
  // Each went through on its first try: no statement was sent twice.
  for (const auto& event : captured->events()) EXPECT_NE(event.target, "vyrn_graph::bolt");
  EXPECT_EQ(count("MATCH ()-[r:RELATES]->() RETURN count(r)"), 4);
}

TEST_F(Neo4jFaultTest, WritersSharingANodeLoseNoRelation) {
  // Each add writes shared->nX and nX->shared beside searches that rehearse what they
  // find, so statements lock the same nodes and relationships in different orders and
  // the server breaks the deadlocks among them.
  const auto u = scope("u");
  auto rehearsed = std::make_shared<std::atomic<int>>(0);
  std::vector<std::future<std::string>> pending;
  for (int i = 0; i < 64; ++i) {
    const std::string name = "n" + std::to_string(i);
    pending.push_back(start(add(store, {edge("shared", "links", name), edge(name, "links", "shared")},
                                {entity("shared", kAlice), entity(name, kNear)}, u)));
    pending.push_back(start(recall(store, kAlice, u, rehearsed)));
    pending.push_back(start(recall(store, kNear, u, rehearsed)));
  }
  for (auto& f : pending) EXPECT_EQ(f.get(), "");
  // Every relation is there, and every write counted exactly once.
  EXPECT_EQ(count("MATCH ()-[r:RELATES]->() RETURN count(r)"), 128);
  EXPECT_EQ(count("MATCH ()-[r:RELATES]->() RETURN sum(r.mentions)"), 128 + *rehearsed);
  EXPECT_EQ(count("MATCH (e:Entity {name: 'shared'}) RETURN e.mentions"), 64);
  EXPECT_EQ(count("MATCH (e:Entity) WHERE e.name STARTS WITH 'n' AND e.mentions = 1 AND "
                  "size(e.embedding) = 3 RETURN count(e)"),
            64);
}

// Adds of their own scopes (own names, one relation each) beside delete_all calls of a
// scope that holds nothing, round after round: every add that succeeded has its relation
// with both ends, each written once, and no delete_all fails.
TEST_F(Neo4jFaultTest, DeleteAllOfAnEmptyScopeTakesNothingFromOtherScopesAdds) {
  constexpr int kRounds = 4;
  constexpr int kAdds = 32;
  constexpr int kDeletes = 8;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::future<std::string>> adds;
    std::vector<std::future<std::string>> deletes;
    for (int i = 0; i < kAdds; ++i) {
      const std::string tag = std::to_string(round) + "." + std::to_string(i);
      adds.push_back(start(add(store, {edge("s" + tag, "knows", "d" + tag)},
                               {entity("s" + tag, kAlice), entity("d" + tag, kBob)},
                               scope("user" + tag))));
      if (i % (kAdds / kDeletes) == 0) deletes.push_back(start(clear(store, scope("nobody"))));
    }
    for (auto& f : adds) EXPECT_EQ(f.get(), "") << "round " << round;
    for (auto& f : deletes) EXPECT_EQ(f.get(), "") << "round " << round;
  }
  constexpr int kTotal = kRounds * kAdds;
  // Each relation links the two entities of its own add, in its add's scope.
  EXPECT_EQ(count("MATCH (s:Entity)-[r:RELATES]->(d:Entity) WHERE r.mentions = 1 AND "
                  "r.user_id = 'user' + substring(s.name, 1) AND d.name = 'd' + "
                  "substring(s.name, 1) RETURN count(r)"),
            kTotal);
  EXPECT_EQ(count("MATCH ()-[r:RELATES]->() RETURN count(r)"), kTotal);
  EXPECT_EQ(count("MATCH (e:Entity) WHERE e.mentions = 1 AND size(e.embedding) = 3 AND "
                  "(e)--() RETURN count(e)"),
            2 * kTotal);
  EXPECT_EQ(count("MATCH (e:Entity) RETURN count(e)"), 2 * kTotal);
}

// Adds that link their own node to a shared one beside delete_all calls of the scopes
// whose relations held that shared node, which they leave without relationships: an add
// finds the node it merged gone and writes it again, so no add loses its relation, and no
// mention is counted twice.
TEST_F(Neo4jFaultTest, AddsKeepTheirRelationsToNodesThatAnotherScopesDeleteAllOrphans) {
  auto captured = std::make_shared<tracing::CapturingSubscriber>(tracing::Level::Debug);
  tracing::ScopedSubscriber listening(captured);
  constexpr int kRounds = 4;
  constexpr int kHubs = 4;
  constexpr int kAdds = 32;
  for (int round = 0; round < kRounds; ++round) {
    const std::string r = std::to_string(round);
    for (int h = 0; h < kHubs; ++h) {
      const std::string hub = "hub" + r + "." + std::to_string(h);
      run(store->add_relations({edge("old" + r + "." + std::to_string(h), "knows", hub)},
                               {entity("old" + r + "." + std::to_string(h)), entity(hub, kAlice)},
                               scope("old" + r + "." + std::to_string(h))));
    }
    std::vector<std::future<std::string>> pending;
    for (int i = 0; i < kAdds; ++i) {
      const std::string tag = r + "." + std::to_string(i);
      const std::string hub = "hub" + r + "." + std::to_string(i % kHubs);
      // The hub first: the add's later statements leave the delete time to orphan it.
      pending.push_back(start(add(store, {edge("n" + tag, "knows", hub)},
                                  {entity(hub, kAlice), entity("n" + tag, kBob)},
                                  scope("new" + tag))));
      if (i < kHubs) {
        pending.push_back(start(clear(store, scope("old" + r + "." + std::to_string(i)))));
      }
    }
    for (auto& f : pending) EXPECT_EQ(f.get(), "") << "round " << round;
  }
  constexpr int kTotal = kRounds * kAdds;
  EXPECT_EQ(count("MATCH (n:Entity)-[r:RELATES {mentions: 1}]->(h:Entity) WHERE n.name STARTS "
                  "WITH 'n' AND h.name STARTS WITH 'hub' AND r.user_id = 'new' + "
                  "substring(n.name, 1) AND size(h.embedding) = 3 RETURN count(r)"),
            kTotal);
  EXPECT_EQ(count("MATCH ()-[r:RELATES]->() RETURN count(r)"), kTotal);
  EXPECT_EQ(count("MATCH (n:Entity) WHERE n.name STARTS WITH 'n' AND n.mentions = 1 RETURN "
                  "count(n)"),
            kTotal);
  // A hub counts the adds that named it since it was last written anew: at least one,
  // never more than its seed and the adds of its round.
  EXPECT_EQ(count("MATCH (h:Entity) WHERE h.name STARTS WITH 'hub' AND (h.mentions < 1 OR "
                  "h.mentions > " + std::to_string(1 + kAdds / kHubs) + ") RETURN count(h)"),
            0);
  EXPECT_EQ(count("MATCH (h:Entity) WHERE h.name STARTS WITH 'hub' RETURN count(h)"),
            kRounds * kHubs);
  RecordProperty("entities written again",
                 static_cast<int>(
                     captured->events_with_message("neo4j: entity written again for its relation")
                         .size()));
}

// Adds that link entities without relationships (a graph written before) to one another
// while sweeps take those entities: a sweep's batch locks its candidates in the order it
// meets them, an add locks its two in the other order, so the two can deadlock and the
// server rolls one back (the add's statement is sent again, the batch taken again). No
// call fails, every add keeps its relation with both ends embedded, and no entity is left
// without a relationship.
TEST_F(Neo4jFaultTest, AddsLinkingBareEntitiesWhileSweepsTakeThemLoseNothing) {
  auto captured = std::make_shared<tracing::CapturingSubscriber>(tracing::Level::Debug);
  tracing::ScopedSubscriber listening(captured);
  constexpr int kRounds = 3;
  constexpr int kBare = 10000;
  constexpr int kAdds = 96;
  constexpr int kSweeps = 4;
  for (int round = 0; round < kRounds; ++round) {
    const std::string r = std::to_string(round) + ".";
    cypher("UNWIND range(0, $n - 1) AS i CREATE (:Entity {name: $r + toString(i), entity_type: "
           "'thing', user_id: 'old', agent_id: '', run_id: '', mentions: 1})",
           bolt::Map{{"n", kBare}, {"r", r}});
    std::vector<std::future<std::string>> pending;
    for (int i = 0; i < kAdds; ++i) {
      // Both ends in the same batch of a sweep, the later one first.
      const int low = i * (kBare / kAdds);
      const std::string high_name = r + std::to_string(low + 17);
      const std::string low_name = r + std::to_string(low);
      pending.push_back(start(add(store, {edge(high_name, "knows", low_name)},
                                  {entity(high_name, kAlice), entity(low_name, kBob)},
                                  scope("add" + r + std::to_string(i)))));
      if (i % (kAdds / kSweeps) == 0) pending.push_back(start(clear(store, scope("nobody"))));
    }
    for (auto& f : pending) EXPECT_EQ(f.get(), "") << "round " << round;
  }
  constexpr int kTotal = kRounds * kAdds;
  EXPECT_EQ(count("MATCH (s:Entity)-[r:RELATES {mentions: 1}]->(d:Entity) WHERE size(s.embedding) "
                  "= 3 AND size(d.embedding) = 3 AND r.user_id = 'add' + split(s.name, '.')[0] + "
                  "'.' + toString((toInteger(split(s.name, '.')[1]) - 17) / " +
                  std::to_string(kBare / kAdds) + ") RETURN count(r)"),
            kTotal);
  EXPECT_EQ(count("MATCH ()-[r:RELATES]->() RETURN count(r)"), kTotal);
  EXPECT_EQ(count("MATCH (e:Entity) WHERE NOT (e)--() RETURN count(e)"), 0);
  EXPECT_EQ(count("MATCH (e:Entity) RETURN count(e)"), 2 * kTotal);
  const auto events = captured->events();
  RecordProperty("sweep batches taken again",
                 static_cast<int>(captured->events_with_message("neo4j: sweep batch taken again").size()));
  RecordProperty("statements sent again",
                 static_cast<int>(std::count_if(events.begin(), events.end(), [](const auto& e) {
                   return e.target == "vyrn_graph::bolt";
                 })));
}

// Two users whose relations share a node clear their scopes at the same moment: each
// sees the other's relationship while deleting its own, and still the node goes.
TEST_F(Neo4jFaultTest, DeleteAllsAtOnceLeaveNoSharedNode) {
  for (int round = 0; round < 10; ++round) {
    run(store->add_relations({edge("alice", "knows", "hub")},
                             {entity("alice"), entity("hub", kAlice)}, scope("u1")));
    run(store->add_relations({edge("bob", "knows", "hub")}, {entity("bob"), entity("hub")},
                             scope("u2")));
    auto first = start(clear(store, scope("u1")));
    auto second = start(clear(store, scope("u2")));
    EXPECT_EQ(first.get(), "") << "round " << round;
    EXPECT_EQ(second.get(), "") << "round " << round;
    EXPECT_EQ(count("MATCH (n) RETURN count(n)"), 0) << "round " << round;
  }
}

// ---- connecting -------------------------------------------------------------------------

class Neo4jConnectTest : public Neo4jStoreTest {
 protected:
  void SetUp() override { Neo4jStoreTest::SetUp(); }
  GraphConfig config(std::string url) {
    GraphConfig c;
    c.provider = "neo4j";
    c.neo4j_url = std::move(url);
    c.neo4j_username = server().user;
    c.neo4j_password = server().password;
    return c;
  }
};

TEST_F(Neo4jConnectTest, FactoryConnectsAndShowsTheUrlWithoutUserinfo) {
  auto captured = std::make_shared<tracing::CapturingSubscriber>(tracing::Level::Debug);
  tracing::ScopedSubscriber listening(captured);
  const std::string url =
      "bolt://someone:hunter2@127.0.0.1:" + std::to_string(server().port);
  // A second engine against the same database: the constraint statement is a no-op.
  auto second = run(create_graph_store(config(url)));
  ASSERT_NE(dynamic_cast<Neo4jGraphStore*>(second.get()), nullptr);
  const auto events = captured->events_with_message("Neo4jGraphStore connected");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, tracing::Level::Info);
  EXPECT_EQ(events[0].field("url"), "bolt://127.0.0.1:" + std::to_string(server().port));
  testing::expect_no_field_contains(*captured, {"hunter2", server().password});
  // neo4j:// connects directly too, and the default database can be named.
  GraphConfig direct = config("neo4j://127.0.0.1:" + std::to_string(server().port));
  direct.neo4j_database = "neo4j";
  run(create_graph_store(direct));
}

TEST_F(Neo4jConnectTest, MissingSettingsAreReportedInOrderBeforeAnyContact) {
  struct Case {
    GraphConfig config;
    const char* message;
  };
  GraphConfig none;
  none.provider = "neo4j";
  GraphConfig url_only = none;
  url_only.neo4j_url = "bolt://127.0.0.1:1";
  GraphConfig no_password = url_only;
  no_password.neo4j_username = "neo4j";
  const std::vector<Case> table = {{none, "neo4j_url is required"},
                                   {url_only, "neo4j_username is required"},
                                   {no_password, "neo4j_password is required"}};
  for (const Case& c : table) {
    const Error e = error(create_graph_store(c.config));
    EXPECT_EQ(e.kind(), ErrorKind::Config);
    EXPECT_EQ(e.message(), c.message);
  }
}

TEST_F(Neo4jConnectTest, RefusedAddressesAndLoginsNeverShowTheSecrets) {
  const std::string port = std::to_string(server().port);
  struct Case {
    GraphConfig config;
    std::string prefix;
  };
  GraphConfig wrong_password = config("bolt://127.0.0.1:" + port);
  wrong_password.neo4j_password = "not-the-password-42";
  GraphConfig empty_password = config("bolt://127.0.0.1:" + port);
  empty_password.neo4j_password = "";
  GraphConfig missing_db = config("bolt://127.0.0.1:" + port);
  missing_db.neo4j_database = "nosuchdb";
  const std::vector<Case> table = {
      {config("http://u:not-the-password-42@127.0.0.1:" + port),
       "Neo4j connection error: invalid address: unsupported scheme \"http\""},
      {wrong_password,
       "constraint creation error: Neo.ClientError.Security.Unauthorized: "},
      {empty_password, "constraint creation error: Neo.ClientError.Security.Unauthorized: "},
      {missing_db, "constraint creation error: Neo.ClientError.Database.DatabaseNotFound: "},
      // The server's certificate is signed by the test CA, which the system does not trust.
      {config("neo4j+s://localhost:" + port),
       "constraint creation error: TLS handshake with localhost:" + port +
           " failed: certificate verify failed"},
  };
  for (const Case& c : table) {
    const Error e = error(create_graph_store(c.config));
    EXPECT_EQ(e.kind(), ErrorKind::GraphStore) << c.prefix;
    EXPECT_THAT(e.message(), StartsWith(c.prefix));
    EXPECT_THAT(e.to_string(), Not(HasSubstr("not-the-password-42")));
    EXPECT_THAT(e.to_string(), Not(HasSubstr(server().password)));
  }
}

TEST_F(Neo4jConnectTest, TlsSchemes) {
  const std::string port = std::to_string(server().port);
  // No check at all with +ssc.
  run(create_graph_store(config("bolt+ssc://127.0.0.1:" + port)));
  // +s checks the chain against the trusted roots and the host name (or address).
  ::setenv("SSL_CERT_FILE", server().ca.c_str(), 1);
  auto verified = run(create_graph_store(config("bolt+s://localhost:" + port)));
  auto& client = *static_cast<Neo4jGraphStore&>(*verified).client();
  EXPECT_EQ(run(client.query("RETURN 1 AS x", {})).rows.at(0).at(0), bolt::Value(1));
  // The idle TLS connection passes the pool's check and serves the next statements: the
  // server sees no new connection.
  const std::string connections =
      "CALL dbms.listConnections() YIELD connectionId WITH connectionId ORDER BY connectionId "
      "RETURN collect(connectionId) AS ids";
  const auto before = run(client.query(connections, {})).rows.at(0).at(0);
  EXPECT_EQ(run(client.query(connections, {})).rows.at(0).at(0), before);
  run(create_graph_store(config("neo4j+s://127.0.0.1:" + port)));
  ::unsetenv("SSL_CERT_FILE");
}

TEST_F(Neo4jConnectTest, UnreachableServersFailWithinTheTimeout) {
  // A closed port: refused at once.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto closed_port = probe.local_endpoint().port();
  probe.close();
  const auto started = std::chrono::steady_clock::now();
  const Error refused = error(
      Neo4jGraphStore::connect("bolt://127.0.0.1:" + std::to_string(closed_port), "neo4j", "pw",
                               std::nullopt));
  EXPECT_THAT(refused.message(),
              StartsWith("constraint creation error: cannot connect to 127.0.0.1:" +
                         std::to_string(closed_port)));
  // A peer that accepts and never answers: the connect time-out ends the wait.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto silent_port = silent.local_endpoint().port();
  const Error timed_out = error(Neo4jGraphStore::connect(
      "bolt://127.0.0.1:" + std::to_string(silent_port), "neo4j", "pw", std::nullopt,
      std::chrono::milliseconds(500)));
  EXPECT_EQ(timed_out.message(), "constraint creation error: cannot connect to 127.0.0.1:" +
                                     std::to_string(silent_port) + ": no answer within 0.5 s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(Neo4jConnectTest, ADatabaseThatBreaksTheConstraintRefusesIt) {
  cypher("DROP CONSTRAINT constraint_name_placeholder IF EXISTS");
  const auto names = cypher(
      "SHOW CONSTRAINTS YIELD name, labelsOrTypes WHERE labelsOrTypes = ['Entity'] RETURN name");
  for (const auto& row : names.rows) {
    cypher("DROP CONSTRAINT " + *row[0].get_if<std::string>());
  }
  cypher("CREATE (:Entity {name: 'twin'}), (:Entity {name: 'twin'})");
  const Error e = error(create_graph_store(config(server().url())));
  EXPECT_EQ(e.kind(), ErrorKind::GraphStore);
  EXPECT_THAT(e.message(), StartsWith("constraint creation error: Neo.DatabaseError.Schema."));
  EXPECT_EQ(e.to_string().rfind("Graph store error: constraint creation error: ", 0), 0u);
  // Cleaned up, the constraint comes back for the other tests.
  run(store->reset());
  run(create_graph_store(config(server().url())));
}

}  // namespace
}  // namespace vyrn::graph
