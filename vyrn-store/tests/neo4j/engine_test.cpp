// The engine with the graph provider "neo4j" end to end: built from its configuration
// against the real server of the "neo4j" fixture, with the chat and embedding services
// played by the scripted stand-in.

#include <vyrn/store/engine.hpp>

#include "bolt/client.hpp"

#include <vyrn/core/error.hpp>
#include <vyrn/core/runtime.hpp>
#include <vyrn/graph/neo4j.hpp>

#include "../graph_add_table.hpp"
#include "fake_server.hpp"
#include "neo4j_server.hpp"
#include "runtime_errors.hpp"
#include "scratch_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vyrn::store {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using json = nlohmann::json;
using testing::Neo4jServer;

class Neo4jEngine : public testing::FakeServerTest {
 protected:
  void SetUp() override {
    testing::FakeServerTest::SetUp();
    script_replies(R"({"entities": [{"entity": "alice", "entity_type": "person"},
                                    {"entity": "tea", "entity_type": "drink"}]})",
                   R"({"relations": [{"source": "alice", "relationship": "likes",
                                      "destination": "tea"}]})");
    server().command({{"cmd", "embeddings"},
                      {"dims", 4},
                      {"table",
                       {{"alice", {1, 0, 0, 0}},
                        {"tea", {0, 1, 0, 0}},
                        {"alice likes tea", {0.5, 0.5, 0, 0}},
                        {"what does alice drink?", {0.5, 0.4, 0.1, 0}}}}});
  }

  // The chat model's replies: these entities and relations, no deletions.
  void script_replies(const char* entities, const char* relations) {
    server().script(json::array({
        {{"match", {{"route", "chat"}, {"text_contains", "extracts entities from text"}}},
         {"reply", {{"content", entities}}}},
        {{"match", {{"route", "chat"}, {"text_contains", "relationship extraction system"}}},
         {"reply", {{"content", relations}}}},
        {{"match", {{"route", "chat"}, {"text_contains", "graph memory manager"}}},
         {"reply", {{"content", R"({"deletions": []})"}}}},
    }));
  }

  std::string config_text(const std::string& graph_extra = "") const {
    const auto& neo = Neo4jServer::get();
    json config = graph_add_table::stand_in_config(server(), dir_.file("history.db"), 4);
    config["graph"] = {{"provider", "neo4j"}, {"neo4j_url", neo.url()},
                       {"neo4j_username", neo.user}, {"neo4j_password", neo.password}};
    if (!graph_extra.empty()) config["graph"].update(json::parse(graph_extra));
    return config.dump();
  }

  Runtime rt_{2};
  testing::ScratchDir dir_;
};

TEST_F(Neo4jEngine, AddSearchDeleteAllAndReset) {
  auto engine = rt_.block_on(MemoryEngine::create(MemoryEngineConfig::from_json(config_text())));
  ASSERT_TRUE(engine->graph);
  auto* store = dynamic_cast<graph::Neo4jGraphStore*>(engine->graph->store.get());
  ASSERT_NE(store, nullptr);
  rt_.block_on(engine->reset());

  const AddResult added = rt_.block_on(
      engine->add({{"user", "alice likes tea", {}}}, "u1", std::nullopt, std::nullopt,
                  std::nullopt, /*infer=*/false));
  EXPECT_THAT(added.relations,
              ElementsAre(graph::GraphRelation{"alice", "likes", "tea", std::nullopt}));
  const auto stored = rt_.block_on(store->client()->query(
      "MATCH (s:Entity)-[r:RELATES]->(d:Entity) RETURN s.name, r.relationship, d.name, "
      "r.user_id, s.embedding IS NOT NULL",
      {}));
  ASSERT_EQ(stored.rows.size(), 1u);
  EXPECT_EQ(stored.rows[0], (graph::bolt::List{"alice", "likes", "tea", "u1", true}));

  const SearchResult found = rt_.block_on(engine->search("what does alice drink?", "u1",
                                                         std::nullopt, std::nullopt, 5,
                                                         std::nullopt, false, std::nullopt,
                                                         std::nullopt));
  ASSERT_EQ(found.relations.size(), 1u);
  EXPECT_EQ(found.relations[0].source, "alice");
  EXPECT_EQ(found.relations[0].destination, "tea");
  EXPECT_EQ(found.memories.size(), 1u);
  // Another user sees none of u1's relations.
  const SearchResult other = rt_.block_on(engine->search("what does alice drink?", "u2",
                                                         std::nullopt, std::nullopt, 5,
                                                         std::nullopt, false, std::nullopt,
                                                         std::nullopt));
  EXPECT_TRUE(other.relations.empty());

  rt_.block_on(engine->delete_all("u1", std::nullopt, std::nullopt));
  const auto left = rt_.block_on(store->client()->query("MATCH (n) RETURN count(n)", {}));
  EXPECT_EQ(left.rows.at(0).at(0), graph::bolt::Value(0));
  engine.reset();
}

// The relation reply may name an entity that the entity reply left out ("carol" here):
// the add writes it as an entity of its scope, with its embedding, and reports only
// relations the graph holds.
TEST_F(Neo4jEngine, AnAddReportsOnlyRelationsTheGraphHolds) {
  script_replies(R"({"entities": [{"entity": "alice", "entity_type": "person"},
                                  {"entity": "bob", "entity_type": "person"}]})",
                 R"({"relations": [{"source": "alice", "relationship": "knows",
                                    "destination": "carol"}]})");
  server().command({{"cmd", "embeddings"}, {"table", {{"carol", {0, 0, 1, 0}}}}});
  auto engine = rt_.block_on(MemoryEngine::create(MemoryEngineConfig::from_json(config_text())));
  auto* store = dynamic_cast<graph::Neo4jGraphStore*>(engine->graph->store.get());
  ASSERT_NE(store, nullptr);
  rt_.block_on(engine->reset());

  const AddResult added = rt_.block_on(
      engine->add({{"user", "alice knows carol", {}}}, "u1", std::nullopt, std::nullopt,
                  std::nullopt, /*infer=*/false));
  const auto stored = rt_.block_on(store->client()->query(
      "MATCH (s:Entity)-[r:RELATES]->(d:Entity) RETURN s.name, r.relationship, d.name", {}));
  std::vector<graph::GraphRelation> held;
  for (const auto& row : stored.rows) {
    held.push_back({*row[0].get_if<std::string>(), *row[1].get_if<std::string>(),
                    *row[2].get_if<std::string>(), std::nullopt});
  }
  EXPECT_EQ(added.relations, held);
  EXPECT_THAT(held, ElementsAre(graph::GraphRelation{"alice", "knows", "carol", std::nullopt}));
  const auto carol = rt_.block_on(store->client()->query(
      "MATCH (e:Entity {name: 'carol'}) RETURN e.user_id, e.embedding", {}));
  ASSERT_EQ(carol.rows.size(), 1u);
  EXPECT_EQ(carol.rows[0], (graph::bolt::List{"u1", graph::bolt::List{0.0, 0.0, 1.0, 0.0}}));
  engine.reset();
}

TEST_F(Neo4jEngine, KeepsWhatAnAddReportsOfASmallModelsReplies) {
  auto engine = rt_.block_on(MemoryEngine::create(MemoryEngineConfig::from_json(config_text())));
  auto* store = dynamic_cast<graph::Neo4jGraphStore*>(engine->graph->store.get());
  ASSERT_NE(store, nullptr);
  rt_.block_on(engine->reset());

  const auto seen = graph_add_table::observe(rt_, *engine, server());
  const auto text = [](const graph::bolt::Value& v) { return *v.get_if<std::string>(); };
  std::set<std::string> names;
  for (const auto& row :
       rt_.block_on(store->client()->query("MATCH (e:Entity) RETURN e.name", {})).rows) {
    names.insert(text(row[0]));
  }
  graph_add_table::expect_table(
      seen,
      [&](const std::string& user) {
        const auto stored = rt_.block_on(store->client()->query(
            "MATCH (s:Entity)-[r:RELATES {user_id: $user}]->(d:Entity) RETURN s.name, "
            "r.relationship, d.name, CASE WHEN r.valid THEN 'valid' ELSE 'invalid' END",
            {{"user", graph::bolt::Value(user)}}));
        std::set<std::string> out;
        for (const auto& row : stored.rows) {
          out.insert(text(row[0]) + " " + text(row[1]) + " " + text(row[2]) + " " +
                     text(row[3]));
        }
        return out;
      },
      names);
  engine.reset();
}

TEST_F(Neo4jEngine, MayBeReleasedAfterItsRuntime) {
  auto runtime = std::make_unique<Runtime>(2);
  auto engine =
      runtime->block_on(MemoryEngine::create(MemoryEngineConfig::from_json(config_text())));
  runtime->block_on(engine->reset());  // a pooled connection is open now
  runtime.reset();
  engine.reset();  // closes it after the runtime has gone
}

TEST_F(Neo4jEngine, ConstructionFailsOnTheConstraintStepForAWrongPassword) {
  const Error e = testing::expect_error(
      rt_, MemoryEngine::create(MemoryEngineConfig::from_json(
               config_text(R"({"neo4j_password": "wrong-password-7"})"))));
  EXPECT_EQ(e.kind(), ErrorKind::GraphStore);
  EXPECT_THAT(e.to_string(), StartsWith("Graph store error: constraint creation error: "
                                        "Neo.ClientError.Security.Unauthorized: "));
  EXPECT_EQ(e.to_string().find("wrong-password-7"), std::string::npos);
}

}  // namespace
}  // namespace vyrn::store
