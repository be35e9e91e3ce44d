#include <vyrn/graph/extraction.hpp>

#include <vyrn/core/tracing.hpp>
#include <vyrn/llm/llm.hpp>

#include <utility>

namespace vyrn::graph {
namespace {

constexpr const char* kTarget = "vyrn_graph::extraction";

// One exchange: the system prompt and the user text, a JSON-object reply.
awaitable<std::string> ask(llm::LlmClient& client, std::string system, std::string user) {
  std::vector<llm::ChatMessage> messages;
  messages.push_back(llm::ChatMessage::system(std::move(system)));
  messages.push_back(llm::ChatMessage::user(std::move(user)));
  co_return co_await client.chat(std::move(messages), llm::ResponseFormat::json_object());
}

}  // namespace

std::vector<GraphEntity> to_graph_entities(const std::vector<RawEntity>& entities) {
  std::vector<GraphEntity> out;
  out.reserve(entities.size());
  for (const RawEntity& e : entities) {
    GraphEntity entity;
    entity.name = e.entity;
    entity.entity_type = e.entity_type;
    out.push_back(std::move(entity));
  }
  return out;
}

std::vector<GraphEdge> to_graph_edges(const std::vector<RawRelation>& relations) {
  std::vector<GraphEdge> out;
  out.reserve(relations.size());
  for (const RawRelation& r : relations) {
    GraphEdge edge;
    edge.source = r.source;
    edge.relationship = r.relationship;
    edge.destination = r.destination;
    out.push_back(std::move(edge));
  }
  return out;
}

awaitable<std::vector<GraphEntity>> extract_entities(std::shared_ptr<llm::LlmClient> llm,
                                                     std::string text,
                                                     std::optional<std::string> custom_prompt) {
  std::string system =
      custom_prompt ? std::move(*custom_prompt) : std::string(ENTITY_EXTRACTION_PROMPT);
  const std::string reply = co_await ask(*llm, std::move(system), std::move(text));
  VYRN_DEBUG(kTarget, "entity extraction response", {"raw", reply});
  const auto output = parse_llm_json<EntityExtractionOutput>(reply, ErrorKind::GraphStore);
  co_return to_graph_entities(output.entities);
}

awaitable<std::vector<GraphEdge>> extract_relations(std::shared_ptr<llm::LlmClient> llm,
                                                    std::string text,
                                                    const std::vector<GraphEntity>& entities,
                                                    std::optional<std::string> prompt) {
  std::string names;
  for (std::size_t i = 0; i < entities.size(); ++i) {
    if (i > 0) names += ", ";
    names += entities[i].name;
  }
  std::string user = "Entities: " + names + "\nText: " + text;
  std::string system = prompt ? std::move(*prompt) : std::string(RELATION_EXTRACTION_PROMPT);
  const std::string reply = co_await ask(*llm, std::move(system), std::move(user));
  VYRN_DEBUG(kTarget, "relation extraction response", {"raw", reply});
  const auto output = parse_llm_json<RelationExtractionOutput>(reply, ErrorKind::GraphStore);
  co_return to_graph_edges(output.relations);
}

awaitable<std::vector<RawRelation>> extract_deletions(std::shared_ptr<llm::LlmClient> llm,
                                                      std::string existing, std::string text) {
  std::string user =
      "Here are the existing memories:\n" + existing + "\n\nNew Information:\n" + text;
  const std::string reply = co_await ask(*llm, std::string(DELETION_PROMPT), std::move(user));
  VYRN_DEBUG(kTarget, "deletion extraction response", {"raw", reply});
  auto output = parse_llm_json<DeletionOutput>(reply, ErrorKind::GraphStore);
  co_return std::move(output.deletions);
}

}  // namespace vyrn::graph
