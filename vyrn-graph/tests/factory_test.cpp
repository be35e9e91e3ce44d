/*
 * Tests create_graph_store: the default config and provider "flat" both give an empty
 * FlatGraphStore, and every other provider is refused with a Config error. Provider names must
 * match exactly, so "Flat" and "" are refused. GraphConfig{} is accepted while an explicit "" is
 * not, so the default provider value differs from "".
 */
#include <vyrn/graph/factory.hpp>

#include <vyrn/core/error.hpp>
#include <vyrn/graph/flat.hpp>

#include "run_sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vyrn::graph {
namespace {

using ::testing::HasSubstr;

// Builds a config with only the provider set and every other field at its default.
GraphConfig provider(std::string name) {
  GraphConfig config;
  config.provider = std::move(name);
  return config;
}

TEST(CreateGraphStore, FlatIsAnEmptyInMemoryStore) {
  for (const GraphConfig& config : {GraphConfig{}, provider("flat")}) {
    const auto store = testing::run_sync(create_graph_store(config));
    // The dynamic_cast checks the concrete type behind the returned pointer; nullptr means some
    // other store was built.
    const auto* flat = dynamic_cast<const FlatGraphStore*>(store.get());
    ASSERT_NE(flat, nullptr);
    EXPECT_TRUE(flat->entities_snapshot().empty());
    EXPECT_TRUE(flat->relations_snapshot().empty());
  }
}

TEST(CreateGraphStore, RefusedProviders) {
  // kuzu is refused both with a database path and without one, so the path does not change the
  // outcome.
  GraphConfig kuzu = provider("kuzu");
  kuzu.kuzu_db_path = "/tmp/graph.kuzu";
  struct Case {
    GraphConfig config;
    std::string message;  // exact, or empty to check the kuzu wording
  };
  const std::vector<Case> cases = {
      {kuzu, ""},
      {provider("kuzu"), ""},
      {provider("Flat"), "unknown graph provider: Flat"},
      {provider("memory"), "unknown graph provider: memory"},
      {provider(""), "unknown graph provider: "},
  };
  for (const Case& c : cases) {
    try {
      testing::run_sync(create_graph_store(c.config));
      // ADD_FAILURE records the failure and lets the loop go on, where FAIL would return and skip
      // the remaining cases.
      ADD_FAILURE() << c.config.provider << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Config) << c.config.provider;
      if (c.message.empty()) {
        EXPECT_THAT(e.message(), HasSubstr("kuzu"));
        EXPECT_THAT(e.message(), HasSubstr("not available in this build"));
      } else {
        EXPECT_EQ(e.message(), c.message);
      }
    }
  }
}

}  // namespace
}  // namespace vyrn::graph
