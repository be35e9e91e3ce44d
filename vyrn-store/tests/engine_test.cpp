// Engine construction: validation first, then the factories and stores in a fixed order,
// the first failure ending it.

#include <vyrn/store/engine.hpp>

#include <vyrn/core/error.hpp>
#include <vyrn/core/runtime.hpp>
#include <vyrn/core/tracing.hpp>
#include <vyrn/history/history_store.hpp>

#include "runtime_errors.hpp"
#include "scratch_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace vyrn::store {
namespace {

namespace fs = std::filesystem;

// Builds engines from JSON text through MemoryEngine::create. The history file lives in a per-test
// scratch directory.
class EngineConstruction : public ::testing::Test {
 protected:

  // A configuration text with the history file of this test spliced in.
  std::string with_db(const std::string& rest) const {
    // rest is appended inside the same top-level object. An empty rest leaves only the history
    // section.
    std::string text = R"({"history": {"db_path": ")" + db_ + "\"}";
    if (!rest.empty()) text += ", " + rest;
    return text + "}";
  }

  std::shared_ptr<const MemoryEngine> build(const std::string& json_text) {
    return rt_.block_on(MemoryEngine::create(MemoryEngineConfig::from_json(json_text)));
  }

  Error failure(const std::string& json_text) {
    return testing::expect_error(rt_, MemoryEngine::create(MemoryEngineConfig::from_json(json_text)));
  }

  Runtime rt_{2};
  testing::ScratchDir dir_;
  std::string db_ = dir_.file("history.db");
};

// Each case deletes the history file first, so database_created shows whether construction reached
// the history step. Reranker and graph errors come after the file already exists.
TEST_F(EngineConstruction, FirstFailingStepEndsIt) {
  struct Case {
    const char* name;
    std::string config;
    std::string printed;  // empty: only the kind is checked
    ErrorKind kind;
    bool database_created;
  };
  // Rule checks run before any provider lookup. The first case reports both empty models joined by
  // "; " and never mentions the unknown vector provider "nope".
  const Case cases[] = {
      {"every failed rule at once, nothing built",
       R"("llm": {"base_url": "http://x", "api_key": "", "model": ""},
          "embedding": {"base_url": "http://x", "api_key": "", "model": ""},
          "vector": {"provider": "nope"})",
       "Configuration error: llm.model must not be empty; embedding.model must not be empty",
       ErrorKind::Config, false},
      {"chat provider", R"("llm": {"provider": "Openai", "base_url": "u", "api_key": "", "model": "m"})",
       "Configuration error: unknown LLM provider: Openai", ErrorKind::Config, false},
      {"embedding provider",
       R"("embedding": {"provider": "fastembed", "base_url": "u", "api_key": "", "model": "m"})",
       "", ErrorKind::Config, false},
      {"vector provider", R"("vector": {"provider": " flat"})",
       "Configuration error: unknown vector store provider:  flat", ErrorKind::Config, false},
      {"reranker after the history", R"("reranker": {"provider": "x"})",
       "Configuration error: unknown reranker provider: x", ErrorKind::Config, true},
      {"graph provider", R"("graph": {"provider": "Flat"})",
       "Configuration error: unknown graph provider: Flat", ErrorKind::Config, true},
      {"graph chat client after the graph store",
       R"("graph": {"llm": {"provider": "bad", "base_url": "u", "api_key": "", "model": "m"}})",
       "Configuration error: unknown LLM provider: bad", ErrorKind::Config, true},
  };
  for (const auto& c : cases) {
    fs::remove(db_);
    const Error e = failure(with_db(c.config));
    EXPECT_EQ(e.kind(), c.kind) << c.name;
    if (!c.printed.empty()) {
      EXPECT_EQ(e.to_string(), c.printed) << c.name;
    }
    EXPECT_EQ(fs::exists(db_), c.database_created) << c.name;
  }

  // The history store's own failures.
  const std::string missing_dir = (dir_.path() / "no" / "such" / "dir.db").string();
  EXPECT_EQ(failure(R"({"history": {"db_path": ")" + missing_dir + "\"}}").to_string(),
            "SQLite error: unable to open database file");
  EXPECT_FALSE(fs::exists(dir_.path() / "no"));
}

TEST_F(EngineConstruction, EventsAndSharedParts) {
  auto capture = std::make_shared<tracing::CapturingSubscriber>(tracing::Level::Info);
  tracing::ScopedSubscriber scoped(capture);

  auto plain = build(with_db(""));
  EXPECT_FALSE(plain->reranker);
  EXPECT_FALSE(plain->graph);

  auto full = build(with_db(R"("reranker": {"provider": "cohere", "api_key": "k"}, "graph": {})"));
  ASSERT_TRUE(full->graph);
  EXPECT_TRUE(full->reranker);
  // With no llm section of its own, the graph shares the engine's client pointer.
  EXPECT_EQ(full->graph->llm, full->llm);  // the very same client, not a copy
  EXPECT_EQ(full->graph->embedder, full->embedder);
  // An absent custom_prompt stays absent, while the next build shows that an empty one is kept as
  // an empty string.
  EXPECT_FALSE(full->graph->custom_prompt);

  auto own = build(with_db(
      R"("graph": {"custom_prompt": "", "llm": {"provider": "ollama", "base_url": "u", "api_key": "", "model": "m"}})"));
  EXPECT_NE(own->graph->llm, own->llm);
  EXPECT_EQ(own->graph->custom_prompt, "");

  std::vector<std::string> messages;
  for (const auto& e : capture->events()) messages.push_back(e.message);
  // Events per build, in order: the index message, then the reranker message if any, then
  // initialisation.
  const std::vector<std::string> expected = {
      "using in-memory FlatIndex", "MemoryEngine initialized",
      "using in-memory FlatIndex", "using Cohere reranker", "MemoryEngine initialized",
      "using in-memory FlatIndex", "MemoryEngine initialized"};
  EXPECT_EQ(messages, expected);
  const auto init = capture->events_with_message("MemoryEngine initialized");
  ASSERT_EQ(init.size(), 3u);
  EXPECT_EQ(init[0].target, "vyrn_store::engine");
  // Fields are rendered as the text "false" or "true".
  EXPECT_EQ(init[0].field("reranker"), "false");
  EXPECT_EQ(init[0].field("graph"), "false");
  EXPECT_EQ(init[1].field("reranker"), "true");
  EXPECT_EQ(init[1].field("graph"), "true");
}

// Each ":memory:" history is its own database. A row added through one engine is not seen by the
// other, and no file of that name appears.
TEST_F(EngineConstruction, InMemoryHistoriesAreSeparate) {
  auto a = build(R"({"history": {"db_path": ":memory:"}})");
  auto b = build(R"({"history": {"db_path": ":memory:"}})");
  const Uuid id = new_memory_id();
  rt_.block_on(a->history_store->add(id, std::nullopt, "x", MemoryAction::add, {}));
  EXPECT_EQ(rt_.block_on(a->history(id)).size(), 1u);
  EXPECT_TRUE(rt_.block_on(b->history(id)).empty());
  EXPECT_FALSE(fs::exists(":memory:"));
}

}  // namespace
}  // namespace vyrn::store
