#include <vyrn/store/engine.hpp>

#include <vyrn/core/error.hpp>
#include <vyrn/core/tracing.hpp>
#include <vyrn/embedding/embedding.hpp>
#include <vyrn/graph/factory.hpp>
#include <vyrn/history/sqlite_history.hpp>
#include <vyrn/llm/llm.hpp>
#include <vyrn/reranker/reranker.hpp>
#include <vyrn/vector/vector_index.hpp>

namespace vyrn::store {
namespace {

// The graph part: the store first, then its own chat client only when the graph section
// names one (otherwise the engine's very client is shared).
awaitable<GraphContext> build_graph(const GraphConfig& section,
                                    const std::shared_ptr<llm::LlmClient>& engine_llm,
                                    const std::shared_ptr<embedding::Embedder>& embedder) {
  GraphContext graph;
  graph.store = co_await graph::create_graph_store(section);
  graph.llm = section.llm ? llm::create_llm(*section.llm) : engine_llm;
  graph.custom_prompt = section.custom_prompt;
  graph.embedder = embedder;
  co_return graph;
}

}  // namespace

MemoryEngine::MemoryEngine(MemoryEngineConfig config_in, std::shared_ptr<llm::LlmClient> llm_in,
                           std::shared_ptr<embedding::Embedder> embedder_in,
                           std::shared_ptr<vector::VectorIndex> vector_index_in,
                           std::shared_ptr<history::HistoryStore> history_in,
                           std::shared_ptr<reranker::Reranker> reranker_in,
                           std::optional<GraphContext> graph_in)
    : config(std::move(config_in)),
      llm(std::move(llm_in)),
      embedder(std::move(embedder_in)),
      vector_index(std::move(vector_index_in)),
      history_store(std::move(history_in)),
      reranker(std::move(reranker_in)),
      graph(std::move(graph_in)) {}

awaitable<std::shared_ptr<const MemoryEngine>> MemoryEngine::create(MemoryEngineConfig config) {
  const std::vector<std::string> failed = validate_config(config);
  if (!failed.empty()) {
    std::string joined;
    for (const std::string& message : failed) {
      if (!joined.empty()) joined += "; ";
      joined += message;
    }
    throw Error::config(std::move(joined));
  }

  // Locals are released in reverse order when a later step throws: newest first.
  auto llm_client = llm::create_llm(config.llm);
  auto embedder = embedding::create_embedder(config.embedding);
  auto index = vector::create_vector_index(config.vector);
  std::shared_ptr<history::HistoryStore> history =
      co_await history::SqliteHistory::create(config.history.db_path);
  std::shared_ptr<reranker::Reranker> reranker;
  if (config.reranker) reranker = reranker::create_reranker(*config.reranker);
  std::optional<GraphContext> graph;
  if (config.graph) graph = co_await build_graph(*config.graph, llm_client, embedder);

  VYRN_INFO("vyrn_store::engine", "MemoryEngine initialized", {"reranker", reranker != nullptr},
            {"graph", graph.has_value()});
  co_return std::make_shared<const MemoryEngine>(std::move(config), std::move(llm_client),
                                                 std::move(embedder), std::move(index),
                                                 std::move(history), std::move(reranker),
                                                 std::move(graph));
}

}  // namespace vyrn::store
