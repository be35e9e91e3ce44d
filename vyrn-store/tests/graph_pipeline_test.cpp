#include "graph_pipeline.hpp"

#include <vyrn/core/error.hpp>
#include <vyrn/core/tracing.hpp>
#include <vyrn/embedding/embedding.hpp>
#include <vyrn/graph/flat.hpp>
#include <vyrn/graph/prompts.hpp>

#include "fake_chat.hpp"
#include "run_sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vyrn::store {
namespace {

using graph::FlatGraphStore;
using graph::GraphRelation;
using test::FakeChat;
using testing::run_sync;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Gives the scripted vectors (or one per text when none are scripted) and records calls.
class FakeEmbedder final : public embedding::Embedder {
 public:
  std::optional<std::vector<std::vector<float>>> vectors;
  std::vector<std::vector<std::string>> calls;

  boost::asio::awaitable<std::vector<std::vector<float>>> embed(
      std::vector<std::string> texts) override {
    calls.push_back(texts);
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
    if (vectors) co_return *vectors;
    co_return std::vector<std::vector<float>>(texts.size(), std::vector<float>{1, 0});
  }
};

// The in-memory store, with failures switched on per operation and a call count.
class FaultyStore final : public graph::GraphStore {
 public:
  FlatGraphStore inner;
  bool fail_search = false;
  bool fail_invalidate = false;
  int calls = 0;
  int searches = 0;

  graph::awaitable<void> add_entities(const std::vector<graph::GraphEntity>& e,
                                      const MemoryFilter& f) override {
    ++calls;
    co_await inner.add_entities(e, f);
  }
  graph::awaitable<void> add_relations(const std::vector<graph::GraphEdge>& r,
                                       const std::vector<graph::GraphEntity>& e,
                                       const MemoryFilter& f) override {
    ++calls;
    co_await inner.add_relations(r, e, f);
  }
  graph::awaitable<std::vector<graph::RelationRecord>> search(std::string q, const MemoryFilter& f,
                                                              std::size_t limit) override {
    ++calls;
    co_return co_await inner.search(std::move(q), f, limit);
  }
  graph::awaitable<std::vector<graph::RelationRecord>> search_by_embedding(
      const std::vector<float>& v, const MemoryFilter& f, float threshold,
      std::size_t limit) override {
    ++calls;
    ++searches;
    EXPECT_EQ(threshold, 0.5f);
    EXPECT_EQ(limit, 50u);
    if (fail_search) throw Error::graph_store("search down");
    co_return co_await inner.search_by_embedding(v, f, threshold, limit);
  }
  graph::awaitable<void> invalidate_relations(const std::vector<graph::RawRelation>& r,
                                              const MemoryFilter& f) override {
    ++calls;
    if (fail_invalidate) throw Error::graph_store("invalidate down");
    co_await inner.invalidate_relations(r, f);
  }
  graph::awaitable<void> rehearse_relations(const std::vector<graph::RawRelation>& r,
                                            const MemoryFilter& f, std::string now) override {
    ++calls;
    co_await inner.rehearse_relations(r, f, std::move(now));
  }
  graph::awaitable<void> delete_all(const MemoryFilter& f) override {
    ++calls;
    co_await inner.delete_all(f);
  }
  graph::awaitable<void> reset() override {
    ++calls;
    co_await inner.reset();
  }
};

constexpr const char* kText = "user: Alice moved to Rome";
constexpr const char* kEntities =
    "{\"entities\": [{\"entity\": \"Alice\", \"entity_type\": \"Person\"}, "
    "{\"entity\": \"Rome\", \"entity_type\": \"Location\"}]}";
constexpr const char* kRelations =
    "{\"relations\": [{\"source\": \"Alice\", \"relationship\": \"lives_in\", "
    "\"destination\": \"Rome\"}]}";
constexpr const char* kDeleteParis =
    "{\"deletions\": [{\"source\": \"Alice\", \"relationship\": \"lives_in\", "
    "\"destination\": \"Paris\"}]}";

class GraphPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    graph_ctx.store = store;
    graph_ctx.llm = chat;
    graph_ctx.embedder = embedder;
  }

  // An older relation in scope, found through Alice's embedding.
  void seed_paris() {
    graph::GraphEntity alice{"Alice", "Person", std::vector<float>{1, 0}, "old", 0};
    run_sync(store->inner.add_relations({{"Alice", "lives_in", "Paris", "old", 0, true}}, {alice},
                                        filter));
  }

  std::vector<GraphRelation> run() { return run_sync(graph_pipeline(graph_ctx, kText, filter)); }

  std::vector<std::string> valid_triples() {
    std::vector<std::string> out;
    for (const auto& r : store->inner.relations_snapshot()) {
      if (r.valid) out.push_back(r.source + " " + r.relationship + " " + r.destination);
    }
    return out;
  }

  // The count of the first DEBUG event with `message`; nullopt: no such event.
  std::optional<std::string> count_of(const char* message) const {
    const auto events = capture->events_with_message(message);
    if (events.empty()) return std::nullopt;
    return events.at(0).field("count");
  }

  std::shared_ptr<tracing::CapturingSubscriber> capture =
      std::make_shared<tracing::CapturingSubscriber>();
  tracing::ScopedSubscriber scoped{capture};
  std::shared_ptr<FaultyStore> store = std::make_shared<FaultyStore>();
  std::shared_ptr<FakeChat> chat = std::make_shared<FakeChat>();
  std::shared_ptr<FakeEmbedder> embedder = std::make_shared<FakeEmbedder>();
  GraphContext graph_ctx;
  MemoryFilter filter = new_scope_filter("u", std::nullopt, std::nullopt);
};

TEST_F(GraphPipeline, NoEntitiesEndsAfterOneChatCall) {
  chat->push("{\"entities\": []}");
  graph_ctx.custom_prompt = "my prompt";
  EXPECT_TRUE(run().empty());
  const auto requests = chat->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].messages[0].content, "my prompt");
  EXPECT_EQ(requests[0].messages[1].content, kText);
  EXPECT_TRUE(embedder->calls.empty());
  EXPECT_EQ(store->calls, 0);
  const auto events = capture->events_with_message("graph: extracted entities");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "vyrn_store::graph_pipeline");
  EXPECT_EQ(events[0].field("count"), "0");
}

// The deletion reply names the add's own relation beside the contradicted one, as small
// models do, once as written and once with blanks around its names, and gives a deletion
// with a blank relationship: the older one is soft-deleted, the add's own is kept, and
// the blank one is left out.
TEST_F(GraphPipeline, WritesSearchesAndSoftDeletesContradictions) {
  seed_paris();
  chat->push(kEntities);
  chat->push(kRelations);
  chat->push("{\"deletions\": [{\"source\": \"Alice\", \"relationship\": \"lives_in\", "
             "\"destination\": \"Paris\"}, [\"Alice\", \"lives_in\", \"Rome\"], "
             "[\" Alice\", \"lives_in\", \"Rome\\n\"], [\"Alice\", \"\\t\", \"Paris\"]]}");

  EXPECT_THAT(run(), ElementsAre(GraphRelation{"Alice", "lives_in", "Rome", std::nullopt}));
  EXPECT_THAT(embedder->calls, ElementsAre(ElementsAre("Alice", "Rome")));
  EXPECT_EQ(store->searches, 2);

  const auto requests = chat->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].messages[0].content, graph::ENTITY_EXTRACTION_PROMPT);
  EXPECT_EQ(requests[1].messages[0].content, graph::RELATION_EXTRACTION_PROMPT);
  EXPECT_EQ(requests[1].messages[1].content, std::string("Entities: Alice, Rome\nText: ") + kText);
  // The older relation touching Alice, once; the add's own is the new information, not
  // an existing memory.
  EXPECT_EQ(requests[2].messages[1].content,
            std::string("Here are the existing memories:\nAlice -- lives_in -- Paris\n\n"
                        "New Information:\n") + kText);

  EXPECT_THAT(valid_triples(), ElementsAre("Alice lives_in Rome"));
  const auto entities = store->inner.entities_snapshot();
  ASSERT_EQ(entities.size(), 2u);
  EXPECT_EQ(entities[0].mentions, 2u);
  ASSERT_TRUE(entities[1].created_at);
  EXPECT_EQ(entities[1].user_id, "u");
  const auto relations = store->inner.relations_snapshot();
  EXPECT_EQ(relations[1].created_at, entities[1].created_at);  // one time text per run

  EXPECT_EQ(count_of("graph: extracted relations"), "1");
  EXPECT_EQ(count_of("graph: deletions with a blank end left out"), "1");
  EXPECT_EQ(count_of("graph: deletions of the add's own relations dropped"), "2");
  EXPECT_EQ(count_of("graph: soft-deleting contradicted relations"), "1");
}

TEST_F(GraphPipeline, FewerVectorsThanNames) {
  chat->push(kEntities);
  chat->push(kRelations);
  chat->push("{\"deletions\": []}");
  embedder->vectors = std::vector<std::vector<float>>{{1, 0}};

  EXPECT_EQ(run().size(), 1u);
  EXPECT_EQ(store->searches, 1);
  const auto entities = store->inner.entities_snapshot();
  ASSERT_EQ(entities.size(), 2u);
  EXPECT_EQ(entities[0].embedding, (std::vector<float>{1, 0}));
  EXPECT_TRUE(entities[0].created_at);
  EXPECT_EQ(entities[1].embedding, std::nullopt);
  EXPECT_EQ(entities[1].created_at, std::nullopt);
}

TEST_F(GraphPipeline, RepeatedEntityIsEmbeddedTwiceButListedOnce) {
  seed_paris();
  chat->push("{\"entities\": [[\"Alice\", \"Person\"], [\"Alice\", \"Person\"]]}");
  chat->push("{\"relations\": [[\"Alice\", \"knows\", \"Bob\"]]}");
  chat->push("{\"deletions\": []}");
  run();
  // (Bob, named only by the relation, is embedded once after the extracted entities.)
  EXPECT_THAT(embedder->calls, ElementsAre(ElementsAre("Alice", "Alice", "Bob")));
  EXPECT_EQ(store->searches, 3);
  EXPECT_EQ(chat->requests().at(2).messages[1].content,
            std::string("Here are the existing memories:\nAlice -- lives_in -- Paris\n\n"
                        "New Information:\n") + kText);
}

// The relation reply may name entities that the entity reply left out ("Carol" here,
// twice): each is embedded and written like the extracted ones, once, so that every
// relation the run reports is one the store holds with both its ends.
TEST_F(GraphPipeline, EntitiesNamedOnlyByRelationsAreEmbeddedAndWritten) {
  chat->push(kEntities);
  chat->push("{\"relations\": [[\"Alice\", \"knows\", \"Carol\"], [\"Alice\", \"lives_in\", "
             "\"Rome\"], [\"Carol\", \"visits\", \"Rome\"]]}");
  chat->push("{\"deletions\": []}");
  embedder->vectors = std::vector<std::vector<float>>{{1, 0}, {0, 1}, {0.6f, 0.8f}};

  const auto reported = run();
  std::vector<std::string> reported_triples;
  for (const auto& r : reported) {
    reported_triples.push_back(r.source + " " + r.relationship + " " + r.destination);
  }
  EXPECT_EQ(reported_triples, valid_triples());
  EXPECT_EQ(reported.size(), 3u);
  EXPECT_THAT(embedder->calls, ElementsAre(ElementsAre("Alice", "Rome", "Carol")));
  const auto entities = store->inner.entities_snapshot();
  ASSERT_EQ(entities.size(), 3u);
  EXPECT_EQ(entities[2].name, "Carol");
  EXPECT_EQ(entities[2].embedding, (std::vector<float>{0.6f, 0.8f}));
  EXPECT_EQ(entities[2].user_id, "u");
  EXPECT_EQ(entities[2].mentions, 1u);
  EXPECT_EQ(entities[2].created_at, entities[0].created_at);
  // Carol's relations are found through her embedding.
  EXPECT_EQ(run_sync(store->inner.search_by_embedding({0.6f, 0.8f}, filter, 0.99f, 10)).size(), 2u);
}

// Names are trimmed of the blanks around them; an entity whose name is then empty, and a
// relation with an empty source, relationship or destination, are left out before
// anything is asked, embedded or written, and the rest of the add goes on.
TEST_F(GraphPipeline, BlankNamesAreLeftOutBeforeAnythingIsEmbedded) {
  struct Case {
    const char* name;
    const char* entities;
    const char* relations;         // nullptr: no relation step
    const char* entities_line;     // of the relation step
    std::vector<std::string> embedded;
    std::vector<std::string> reported;
    const char* blank_entities;    // the DEBUG events' counts; nullptr: no event
    const char* blank_relations;
  };
  const std::vector<Case> cases = {
      {"blanks among names",
       R"({"entities": [["Alice", "Person"], ["", "Person"], [" Rome\n", "Location"],
                        ["\u3000", "Other"]]})",
       R"({"relations": [["Alice ", " lives_in", "Rome"], ["Alice", "knows", ""],
                         [" ", "owns", "Rome"], ["Alice", "\t", "Rome"], ["Alice", "met", " Bob"]]})",
       "Entities: Alice, Rome",
       {"Alice", "Rome", "Bob"},
       {"Alice lives_in Rome", "Alice met Bob"},
       "2",
       "3"},
      {"only blank names", R"({"entities": [[" ", "Person"], ["", "Other"]]})", nullptr, nullptr,
       {}, {}, "2", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture->clear();
    auto fresh_store = std::make_shared<FaultyStore>();
    auto fresh_chat = std::make_shared<FakeChat>();
    auto fresh_embedder = std::make_shared<FakeEmbedder>();
    fresh_chat->push(c.entities);
    if (c.relations != nullptr) fresh_chat->push(c.relations);
    const GraphContext ctx{std::nullopt, fresh_store, fresh_chat, fresh_embedder};

    std::vector<std::string> reported;
    for (const auto& r : run_sync(graph_pipeline(ctx, kText, filter))) {
      reported.push_back(r.source + " " + r.relationship + " " + r.destination);
    }
    EXPECT_EQ(reported, c.reported);
    const auto requests = fresh_chat->requests();
    ASSERT_EQ(requests.size(), c.relations != nullptr ? 2u : 1u);
    if (c.entities_line != nullptr) {
      EXPECT_EQ(requests[1].messages[1].content,
                std::string(c.entities_line) + "\nText: " + kText);
      EXPECT_THAT(fresh_embedder->calls, ElementsAre(c.embedded));
    } else {
      EXPECT_TRUE(fresh_embedder->calls.empty());
      EXPECT_EQ(fresh_store->calls, 0);
    }
    std::vector<std::string> stored;
    for (const auto& r : fresh_store->inner.relations_snapshot()) {
      stored.push_back(r.source + " " + r.relationship + " " + r.destination);
    }
    EXPECT_EQ(stored, c.reported);
    const auto expected = [](const char* count) {
      return count ? std::optional<std::string>(count) : std::nullopt;
    };
    EXPECT_EQ(count_of("graph: entities with a blank name left out"), expected(c.blank_entities));
    EXPECT_EQ(count_of("graph: relations with a blank end left out"), expected(c.blank_relations));
  }
}

TEST_F(GraphPipeline, FailedDeletionExtractionIsLoggedAndSkipped) {
  seed_paris();
  chat->push(kEntities);
  chat->push(kRelations);
  chat->push("I cannot answer that.");

  EXPECT_EQ(run().size(), 1u);
  EXPECT_THAT(valid_triples(), ElementsAre("Alice lives_in Paris", "Alice lives_in Rome"));
  const auto warnings = capture->events_with_message("graph conflict detection failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, tracing::Level::Warn);
  EXPECT_THAT(*warnings[0].field("error"),
              StartsWith("Graph store error: JSON parse error: "));
  EXPECT_EQ(store->calls, 1 + 2);  // the write and the two searches
}

TEST_F(GraphPipeline, FailedSearchesAreDroppedSilently) {
  seed_paris();
  store->fail_search = true;
  chat->push(kEntities);
  chat->push(kRelations);
  EXPECT_EQ(run().size(), 1u);
  EXPECT_EQ(chat->requests().size(), 2u);  // nothing found: no deletion call
  EXPECT_TRUE(capture->events_with_message("graph conflict detection failed").empty());
}

TEST_F(GraphPipeline, FailedInvalidationFailsTheRun) {
  seed_paris();
  store->fail_invalidate = true;
  chat->push(kEntities);
  chat->push(kRelations);
  chat->push(kDeleteParis);
  try {
    run();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.to_string(), "Graph store error: invalidate down");
  }
  // What was written stays.
  EXPECT_THAT(valid_triples(), ElementsAre("Alice lives_in Paris", "Alice lives_in Rome"));
}

TEST_F(GraphPipeline, ExtractionAndEmbeddingFailuresWriteNothing) {
  struct Case {
    const char* name;
    std::vector<std::variant<std::string, Error>> script;
    bool embedder_fails;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"entity chat", {Error::llm("down")}, false, ErrorKind::Llm},
      {"entity reply", {std::string("nope")}, false, ErrorKind::GraphStore},
      {"relation reply", {std::string(kEntities), std::string("{\"relations\": 1}")}, false,
       ErrorKind::GraphStore},
      {"embedding", {std::string(kEntities), std::string(kRelations)}, true, ErrorKind::Embedding},
  };
  for (const Case& c : cases) {
    class FailingEmbedder final : public embedding::Embedder {
      boost::asio::awaitable<std::vector<std::vector<float>>> embed(std::vector<std::string>) override {
        throw Error::embedding("no vectors");
        co_return std::vector<std::vector<float>>{};
      }
    };
    auto fresh_store = std::make_shared<FaultyStore>();
    GraphContext ctx{std::nullopt, fresh_store, std::make_shared<FakeChat>(c.script),
                     c.embedder_fails ? std::shared_ptr<embedding::Embedder>(std::make_shared<FailingEmbedder>())
                                      : embedder};
    try {
      run_sync(graph_pipeline(ctx, kText, filter));
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name;
    }
    EXPECT_EQ(fresh_store->calls, 0) << c.name;
  }
}

TEST(GraphPipelineHelpers, Conversions) {
  std::vector<graph::GraphEntity> entities(2);
  entities[0].name = "b";
  entities[1].name = "b";
  EXPECT_THAT(entity_names(entities), ElementsAre("b", "b"));
  graph::RelationRecord record;
  record.source = "a";
  record.relationship = "r";
  record.destination = "b";
  record.score = 0.9f;
  EXPECT_THAT(render_relation_lines({record}), ElementsAre("a -- r -- b"));
  EXPECT_THAT(to_graph_relations({graph::GraphEdge{"a", "r", "b", "t", 3, false}}),
              ElementsAre(GraphRelation{"a", "r", "b", std::nullopt}));
}

}  // namespace
}  // namespace vyrn::store
