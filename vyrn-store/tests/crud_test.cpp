// The operations on stored memories, on real stores: FlatIndex, a SQLite history file and
// the in-memory graph store; only the embedding service is scripted.

#include <vyrn/store/engine.hpp>

#include <vyrn/core/error.hpp>
#include <vyrn/core/runtime.hpp>
#include <vyrn/core/tracing.hpp>
#include <vyrn/embedding/embedding.hpp>
#include <vyrn/graph/flat.hpp>
#include <vyrn/history/sqlite_history.hpp>
#include <vyrn/vector/flat_index.hpp>
#include "runtime_errors.hpp"
#include "scratch_dir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <functional>

namespace vyrn::store {
namespace {

using json = nlohmann::json;

// Embedder whose reply the tests swap out while a test runs. It counts its calls, so a test can
// show that a failure came before any embedding was asked for.
class ScriptedEmbedder final : public embedding::Embedder {
 public:
  // The default gives one vector per text: [text length, 1, 0.5]. For example, "new" becomes {3,
  // 1, 0.5}, which is the exact vector UpdateRewritesTextAndRecordsRow expects to find in the
  // index.
  std::function<std::vector<std::vector<float>>(const std::vector<std::string>&)> reply =
      [](const std::vector<std::string>& texts) {
        std::vector<std::vector<float>> out;
        for (const auto& t : texts) out.push_back({static_cast<float>(t.size()), 1.0f, 0.5f});
        return out;
      };
  // Counts calls to embed. UpdateFailures checks that it is still zero after an update of a
  // missing memory, which shows the lookup happens before the embedding.
  std::atomic<int> calls{0};

  awaitable<std::vector<std::vector<float>>> embed(std::vector<std::string> texts) override {
    // The counter goes up before the reply runs, so a reply that yields no vectors still counts as
    // a call.
    ++calls;
    co_return reply(texts);
  }
};

// A graph store whose scope deletion fails; everything else is the in-memory store.
class FailingGraph final : public graph::GraphStore {
 public:
  // Every override except delete_all forwards unchanged to this real in-memory store.
  graph::FlatGraphStore inner;
  awaitable<void> add_entities(const std::vector<graph::GraphEntity>& e, const MemoryFilter& f) override {
    return inner.add_entities(e, f);
  }
  awaitable<void> add_relations(const std::vector<graph::GraphEdge>& r,
                                const std::vector<graph::GraphEntity>& e,
                                const MemoryFilter& f) override {
    return inner.add_relations(r, e, f);
  }
  awaitable<std::vector<graph::RelationRecord>> search(std::string q, const MemoryFilter& f,
                                                       std::size_t l) override {
    return inner.search(std::move(q), f, l);
  }
  awaitable<std::vector<graph::RelationRecord>> search_by_embedding(
      const std::vector<float>& e, const MemoryFilter& f, float t, std::size_t l) override {
    return inner.search_by_embedding(e, f, t, l);
  }
  awaitable<void> invalidate_relations(const std::vector<RawRelation>& r, const MemoryFilter& f) override {
    return inner.invalidate_relations(r, f);
  }
  awaitable<void> rehearse_relations(const std::vector<RawRelation>& r, const MemoryFilter& f,
                                     std::string now) override {
    return inner.rehearse_relations(r, f, std::move(now));
  }
  awaitable<void> delete_all(const MemoryFilter&) override {
    // The body contains co_return, which makes this a coroutine. The throw therefore reaches the
    // engine only when the operation is awaited, and it surfaces with the exact message that
    // DeleteAllStopsAtFirstFailure compares.
    throw Error::graph_store("delete relations error: refused");
    co_return;
  }
  awaitable<void> reset() override { return inner.reset(); }
};

// Fixture over real stores. build must run before put, run on the engine, or break_history. put
// needs index_, and the trigger can only be created once the memory_history table exists in the
// file that build opens.
class Crud : public ::testing::Test {
 protected:

  // With no graph store the engine gets no graph context at all. With one, the context shares the
  // fixture's embedder, so graph embeddings use the same scripted replies.
  void build(std::shared_ptr<graph::GraphStore> graph_store = nullptr) {
    embedder_ = std::make_shared<ScriptedEmbedder>();
    index_ = std::make_shared<vector::FlatIndex>();
    // The history store is opened on the scratch file db_. This lets break_history and
    // ResetOrderAndEvent change the same database through a second connection.
    auto history = rt_.block_on(history::SqliteHistory::create(db_));
    std::optional<GraphContext> graph;
    if (graph_store) graph = GraphContext{std::nullopt, graph_store, nullptr, embedder_};
    // Every engine is built with a default MemoryEngineConfig, so decay and other settings are at
    // their defaults.
    engine_ = std::make_shared<MemoryEngine>(MemoryEngineConfig{}, nullptr, embedder_, index_,
                                             history, nullptr, std::move(graph));
  }

  template <class T>
  T run(awaitable<T> op) {
    return rt_.block_on(std::move(op));
  }

  // Writes straight into the index and bypasses the engine. No history row is made and no
  // embedding is requested. The vector defaults to {1, 0, 0}.
  Uuid put(json payload, std::vector<float> vec = {1, 0, 0}) {
    const Uuid id = new_memory_id();
    run(index_->insert(id, vec, std::move(payload)));
    return id;
  }

  // Makes every later history INSERT fail inside SQLite.
  void break_history() {
    sqlite3* db = nullptr;
    // An ASSERT in a void helper only returns from the helper. The calling test keeps running, but
    // the failure is still recorded.
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    // RAISE(ABORT) fails each INSERT with the message 'history refused'. The engine passes that
    // text on as "SQLite error: Error(\"history refused\")".
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER refuse BEFORE INSERT ON memory_history "
                           "BEGIN SELECT RAISE(ABORT, 'history refused'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The trigger is stored in the database file, so the engine's own open connection sees it
    // after this one closes.
    sqlite3_close(db);
  }

  template <class T>
  Error fails(awaitable<T> op) {
    return testing::expect_error(rt_, std::move(op));
  }

  Runtime rt_{2};
  testing::ScratchDir dir_;
  // Declared after dir_ because members initialise in declaration order, and this one reads dir_.
  std::string db_ = dir_.file("history.db");
  std::shared_ptr<ScriptedEmbedder> embedder_;
  std::shared_ptr<vector::FlatIndex> index_;
  std::shared_ptr<MemoryEngine> engine_;
};

// Fixed times let a test tell times the engine keeps (kT1 as creation, kT2 as an old update) from
// times the engine writes itself.
const std::string kT1 = "2024-01-01T00:00:00Z";
const std::string kT2 = "2024-02-02T00:00:00Z";

// A memory in scope user (u1 by default) with actor bob, metadata topic t, created at kT1, of type
// preference.
json stored(std::string text, OptText user = "u1") {
  return new_memory_payload(text, user, std::nullopt, std::nullopt,
                            json{{"actor_id", "bob"}, {"topic", "t"}}, kT1, "preference");
}

TEST_F(Crud, GetAndGetAll) {
  build();
  const Uuid a = put(stored("a"));
  const Uuid b = put(stored("b"));
  // A memory for user u2, which get_all for u1 must leave out.
  put(stored("other", "u2"));

  const MemoryItem item = run(engine_->get(a));
  EXPECT_EQ(item.text, "a");
  EXPECT_FALSE(item.score);
  EXPECT_EQ(item.actor_id, "bob");
  // Comparing the whole item shows that a get changes nothing that get reports, such as access
  // data.
  EXPECT_EQ(run(engine_->get(a)), item);  // reading is no access

  const Uuid missing = new_memory_id();
  const Error e = fails(engine_->get(missing));
  EXPECT_EQ(e.to_string(), "Not found: memory " + missing.to_string());

  // a and b come back in insertion order.
  auto all = run(engine_->get_all("u1", std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, a);
  EXPECT_EQ(all[1].id, b);
  // A limit of 0 gives an empty list, not an error.
  EXPECT_TRUE(run(engine_->get_all("u1", {}, {}, {}, 0)).empty());
  EXPECT_EQ(run(engine_->get_all("u1", {}, {}, json{{"topic", "t"}}, 1)).size(), 1u);
  // An empty user id is still a scope. It returns no memories rather than the configuration error
  // that an absent one gives.
  EXPECT_TRUE(run(engine_->get_all("", {}, {}, {}, {})).empty());

  // With all three ids absent the call is refused, even when a filter and a limit are given.
  const Error scope = fails(engine_->get_all({}, {}, {}, json{{"topic", "t"}}, 5));
  EXPECT_EQ(scope.to_string(),
            "Configuration error: get_all requires at least one of user_id, agent_id, or run_id");
}

TEST_F(Crud, UpdateRewritesTextAndRecordsRow) {
  build();
  json payload = stored("old");
  // An old updated_at lets the test show that the update writes a new time.
  payload["updated_at"] = kT2;
  payload["access_count"] = 4;
  const Uuid id = put(payload);

  run(engine_->update(id, "new"));
  const auto entry = run(index_->get(id));
  ASSERT_TRUE(entry);
  const json& now = entry->second;
  EXPECT_EQ(now["text"], "new");
  EXPECT_NE(now["updated_at"], kT2);
  EXPECT_EQ(now["access_count"], 4);  // an update is no access
  EXPECT_EQ(now["last_accessed_at"], kT1);
  EXPECT_EQ(now["memory_type"], "preference");
  // {3, 1, 0.5}: the length of "new" is 3, passed through the default scripted reply.
  EXPECT_EQ(entry->first, (std::vector<float>{3, 1, 0.5f}));

  const auto rows = run(engine_->history(id));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].action, MemoryAction::update);
  EXPECT_EQ(rows[0].old_value, "old");
  EXPECT_EQ(rows[0].new_value, "new");
  // The row keeps the memory's creation time, kT1, while its updated_at matches the new payload.
  EXPECT_EQ(rows[0].created_at, kT1);  // the memory's creation time
  EXPECT_EQ(rows[0].updated_at, now["updated_at"].get<std::string>());
  EXPECT_EQ(rows[0].actor_id, "bob");
  EXPECT_FALSE(rows[0].is_deleted);
}

TEST_F(Crud, UpdateFailures) {
  build();
  const Uuid missing = new_memory_id();
  EXPECT_EQ(fails(engine_->update(missing, "x")).to_string(),
            "Not found: memory " + missing.to_string());
  EXPECT_EQ(embedder_->calls, 0);

  // No vector in the reply: refused before anything is written.
  const Uuid id = put(stored("old"));
  // A reply with no vectors is an Embedding error. The index text and the history both stay
  // untouched.
  embedder_->reply = [](const auto&) { return std::vector<std::vector<float>>{}; };
  EXPECT_EQ(fails(engine_->update(id, "new")).kind(), ErrorKind::Embedding);
  EXPECT_EQ(run(index_->get(id))->second["text"], "old");
  EXPECT_TRUE(run(engine_->history(id)).empty());

  // A payload that is neither object nor null is left alone.
  embedder_->reply = [](const auto&) { return std::vector<std::vector<float>>{{1, 2, 3}}; };
  const Uuid odd = put(json::array({1, 2}));
  // An array payload is a VectorStore error, and the stored array is kept unchanged.
  EXPECT_EQ(fails(engine_->update(odd, "new")).kind(), ErrorKind::VectorStore);
  EXPECT_EQ(run(index_->get(odd))->second, json::array({1, 2}));

  // A null payload becomes an object with just the new text and time; no old value.
  const Uuid bare = put(nullptr);
  run(engine_->update(bare, "t"));
  const json after = run(index_->get(bare))->second;
  // The two keys are the new text and the update time; nothing else is added.
  EXPECT_EQ(after.size(), 2u);
  EXPECT_EQ(after["text"], "t");
  EXPECT_FALSE(run(engine_->history(bare))[0].old_value);

  // History failing after the index changed: the error comes back, the index keeps it.
  break_history();
  // The index is written before the history. When the history insert fails, the error is returned
  // but the new text is not rolled back.
  const Error e = fails(engine_->update(id, "kept"));
  EXPECT_EQ(e.to_string(), "SQLite error: Error(\"history refused\")");
  EXPECT_EQ(run(engine_->get(id)).text, "kept");
}

TEST_F(Crud, DeleteRecordsRowAlsoForMissingMemory) {
  build();
  json payload = stored("gone");
  // The row takes its actor and role from the metadata: it holds amy, not the top-level bob.
  payload["metadata"] = json{{"role", "user"}, {"actor_id", "amy"}};
  payload["updated_at"] = kT2;
  const Uuid id = put(payload);

  run(engine_->remove(id));
  EXPECT_EQ(fails(engine_->get(id)).kind(), ErrorKind::NotFound);
  run(engine_->remove(id));  // twice: a second row, without old text

  const auto rows = run(engine_->history(id));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].action, MemoryAction::remove);
  EXPECT_EQ(rows[0].old_value, "gone");
  EXPECT_FALSE(rows[0].new_value);
  EXPECT_TRUE(rows[0].is_deleted);
  EXPECT_EQ(rows[0].created_at, kT1);
  EXPECT_EQ(rows[0].updated_at, kT2);
  EXPECT_EQ(rows[0].actor_id, "amy");
  EXPECT_EQ(rows[0].role, "user");
  EXPECT_FALSE(rows[1].old_value);
  EXPECT_FALSE(rows[1].updated_at);
  EXPECT_FALSE(rows[1].actor_id);
  EXPECT_TRUE(rows[1].is_deleted);
  // With no stored memory to read, the second row's created_at is the time of the delete itself.
  EXPECT_NE(rows[1].created_at, kT1);  // the time of the delete

  break_history();
  const Uuid other = put(stored("x"));
  // The history trigger fails the remove with a Sqlite error after the index entry is already
  // gone.
  EXPECT_EQ(fails(engine_->remove(other)).kind(), ErrorKind::Sqlite);
  EXPECT_FALSE(run(index_->get(other)));  // the index delete stands
}

// Deleting by scope removes that user's index entries and graph relations, writes one remove row
// per memory, and leaves other users alone.
TEST_F(Crud, DeleteAllByScopeWithGraph) {
  auto graph_store = std::make_shared<graph::FlatGraphStore>();
  build(graph_store);
  const MemoryFilter u1 = new_scope_filter("u1", std::nullopt, std::nullopt);
  const MemoryFilter u2 = new_scope_filter("u2", std::nullopt, std::nullopt);
  run(graph_store->add_relations({{"alice", "knows", "bob", std::nullopt}}, {}, u1));
  run(graph_store->add_relations({{"carol", "likes", "tea", std::nullopt}}, {}, u2));
  const Uuid a = put(stored("a"));
  const Uuid b = put(stored("b"));
  const Uuid keep = put(stored("k", "u2"));

  // The refusal message points to reset() as the way to clear everything.
  const Error refused = fails(engine_->delete_all({}, {}, {}));
  EXPECT_EQ(refused.to_string(),
            "Configuration error: delete_all requires at least one of user_id, agent_id, or "
            "run_id; use reset() to clear all memories");

  run(engine_->delete_all("u1", std::nullopt, std::nullopt));
  EXPECT_FALSE(run(index_->get(a)));
  EXPECT_FALSE(run(index_->get(b)));
  EXPECT_TRUE(run(index_->get(keep)));
  // Exactly one history row for each deleted memory, and it carries the old text.
  EXPECT_EQ(run(engine_->history(a)).size(), 1u);
  EXPECT_EQ(run(engine_->history(b))[0].old_value, "b");
  EXPECT_TRUE(run(graph_store->search("alice", u1, 10)).empty());
  EXPECT_EQ(run(graph_store->search("carol", u2, 10)).size(), 1u);

  run(engine_->delete_all("nobody", std::nullopt, std::nullopt));  // empty scope is fine
}

TEST_F(Crud, DeleteAllStopsAtFirstFailure) {
  build(std::make_shared<FailingGraph>());
  const Uuid a = put(stored("a"));
  EXPECT_EQ(fails(engine_->delete_all("u1", {}, {})).to_string(),
            "Graph store error: delete relations error: refused");
  EXPECT_TRUE(run(index_->get(a)));  // the graph goes first: nothing deleted
  // No remove rows either, because the graph failure stopped the call before any memory was
  // handled.
  EXPECT_TRUE(run(engine_->history(a)).empty());

  // Drops the old engine. build then makes a fresh index and embedder on the same history file,
  // with no graph.
  engine_.reset();
  build();
  const Uuid first = put(stored("1"));
  const Uuid second = put(stored("2"));
  break_history();
  // Memories are handled one at a time, index delete then history row. The first row failure ends
  // the call.
  EXPECT_EQ(fails(engine_->delete_all("u1", {}, {})).kind(), ErrorKind::Sqlite);
  EXPECT_FALSE(run(index_->get(first)));  // gone without its row
  EXPECT_TRUE(run(index_->get(second)));  // never reached
}

TEST_F(Crud, ResetOrderAndEvent) {
  // Only events at Info level or above are captured, which is enough to see the reset and
  // initialisation events.
  auto capture = std::make_shared<tracing::CapturingSubscriber>(tracing::Level::Info);
  tracing::ScopedSubscriber scoped(capture);
  auto graph_store = std::make_shared<graph::FlatGraphStore>();
  build(graph_store);
  const MemoryFilter u1 = new_scope_filter("u1", std::nullopt, std::nullopt);
  run(graph_store->add_relations({{"alice", "knows", "bob", std::nullopt}}, {}, u1));
  const Uuid id = put(stored("a"));
  // The remove writes a history row, so an empty history after reset proves that reset cleared it.
  run(engine_->remove(id));

  run(engine_->reset());
  EXPECT_TRUE(run(engine_->history(id)).empty());
  EXPECT_TRUE(run(graph_store->search("alice", u1, 10)).empty());
  // One successful reset logs exactly one event.
  EXPECT_EQ(capture->events_with_message("MemoryEngine reset").size(), 1u);
  run(engine_->reset());  // twice is fine
  EXPECT_EQ(capture->events_with_message("MemoryEngine reset").size(), 2u);

  // History failing: the index is already cleared, the graph untouched, no event.
  run(graph_store->add_relations({{"alice", "knows", "bob", std::nullopt}}, {}, u1));
  put(stored("b"));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
  // The trigger blocks deletes from the history table. SQLite triggers fire per row, so the
  // inserted row gives reset's delete something to hit.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER refuse_delete BEFORE DELETE ON memory_history "
                         "BEGIN SELECT RAISE(ABORT, 'no'); END;"
                         "INSERT INTO memory_history(id, memory_id, action) VALUES('x','y','ADD');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(fails(engine_->reset()).kind(), ErrorKind::Sqlite);
  // The index was cleared before the history failed, and that clearing stands.
  EXPECT_TRUE(run(engine_->get_all("u1", {}, {}, {}, {})).empty());
  EXPECT_EQ(run(graph_store->search("alice", u1, 10)).size(), 1u);
  // A failed reset logs nothing: the count stays at the two earlier successes.
  EXPECT_EQ(capture->events_with_message("MemoryEngine reset").size(), 2u);

  // Spans carry the operation names and debug-rendered fields.
  bool saw_get_all = false;
  // Spans from the whole test are scanned, so the get_all call just above is enough to produce
  // one.
  for (const auto& span : capture->spans()) {
    if (span.name != "get_all") continue;
    saw_get_all = true;
    // Each get_all span must carry this target.
    EXPECT_EQ(span.target, "vyrn_store::crud");
  }
  EXPECT_TRUE(saw_get_all);
}

}  // namespace
}  // namespace vyrn::store
