#pragma once
// Graph extraction: the three chat exchanges that name the entities of a text, the
// relations between them, and the stored relations that the text contradicts.

#include <vyrn/core/llm_json.hpp>
#include <vyrn/graph/graph_store.hpp>
#include <vyrn/graph/prompts.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vyrn::llm {
class LlmClient;
}

namespace vyrn::graph {

// The entities of `text`. `custom_prompt`, when given (even empty), replaces
// ENTITY_EXTRACTION_PROMPT. A failed chat call is rethrown unchanged; an unreadable
// reply throws Error::GraphStore("JSON parse error: ...\nRaw: ...").
awaitable<std::vector<GraphEntity>> extract_entities(std::shared_ptr<llm::LlmClient> llm,
                                                     std::string text,
                                                     std::optional<std::string> custom_prompt);

// The relations of `text` between the given entities (only their names are sent).
// `prompt`, when given, replaces RELATION_EXTRACTION_PROMPT.
awaitable<std::vector<GraphEdge>> extract_relations(std::shared_ptr<llm::LlmClient> llm,
                                                    std::string text,
                                                    const std::vector<GraphEntity>& entities,
                                                    std::optional<std::string> prompt);

// The stored relations that `text` contradicts. `existing` lists the stored relations,
// one "source -- relationship -- destination" line each.
awaitable<std::vector<RawRelation>> extract_deletions(std::shared_ptr<llm::LlmClient> llm,
                                                      std::string existing, std::string text);

// Reply order and texts kept exactly; embedding and created_at absent, mentions 0.
std::vector<GraphEntity> to_graph_entities(const std::vector<RawEntity>& entities);
// Reply order and texts kept exactly; created_at absent, mentions 0, valid.
std::vector<GraphEdge> to_graph_edges(const std::vector<RawRelation>& relations);

}  // namespace vyrn::graph
