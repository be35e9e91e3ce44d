// The engine with the in-memory graph end to end: built from its configuration, with the
// chat and embedding services played by the scripted stand-in.

#include <vyrn/store/engine.hpp>

#include <vyrn/core/runtime.hpp>
#include <vyrn/graph/flat.hpp>

#include "fake_server.hpp"
#include "graph_add_table.hpp"
#include "scratch_dir.hpp"

#include <gtest/gtest.h>

namespace vyrn::store {
namespace {

using json = nlohmann::json;

class FlatGraphEngine : public testing::FakeServerTest {
 protected:
  std::string config_text() const {
    json config = graph_add_table::stand_in_config(server(), dir_.file("history.db"), 8);
    config["graph"] = {{"provider", "flat"}};
    return config.dump();
  }

  Runtime rt_{2};
  testing::ScratchDir dir_;
};

TEST_F(FlatGraphEngine, KeepsWhatAnAddReportsOfASmallModelsReplies) {
  auto engine = rt_.block_on(MemoryEngine::create(MemoryEngineConfig::from_json(config_text())));
  auto* store = dynamic_cast<graph::FlatGraphStore*>(engine->graph->store.get());
  ASSERT_NE(store, nullptr);

  const auto seen = graph_add_table::observe(rt_, *engine, server());
  std::set<std::string> names;
  for (const auto& e : store->entities_snapshot()) names.insert(e.name);
  graph_add_table::expect_table(
      seen,
      [&](const std::string& user) {
        std::set<std::string> out;
        for (const auto& r : store->relations_snapshot()) {
          if (r.user_id != user) continue;
          out.insert(r.source + " " + r.relationship + " " + r.destination +
                     (r.valid ? " valid" : " invalid"));
        }
        return out;
      },
      names);
  engine.reset();
}

}  // namespace
}  // namespace vyrn::store
