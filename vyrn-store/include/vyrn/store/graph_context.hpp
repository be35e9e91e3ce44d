#pragma once
// The engine's graph part: built once at construction when a graph is configured, and
// only read afterwards, by any number of concurrent operations.

#include <vyrn/graph/graph_store.hpp>

#include <memory>
#include <optional>
#include <string>

namespace vyrn::llm {
class LlmClient;
}
namespace vyrn::embedding {
class Embedder;
}

namespace vyrn::store {

struct GraphContext {
  std::optional<std::string> custom_prompt;       // replaces the entity prompt when given
  std::shared_ptr<graph::GraphStore> store;
  std::shared_ptr<llm::LlmClient> llm;             // the chat client of graph extraction
  std::shared_ptr<embedding::Embedder> embedder;   // the engine's own embedder
};

}  // namespace vyrn::store
