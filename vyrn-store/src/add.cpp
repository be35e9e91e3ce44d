// The add operation. A raw add stores every non-system message as a memory of its own; an
// inferred add describes images when vision is on, then runs the memory pipeline and the
// graph side together and waits for both. Nothing is undone when a step fails.

#include <vyrn/store/engine.hpp>

#include "graph_pipeline.hpp"
#include "pipeline.hpp"
#include "prompts.hpp"

#include <vyrn/core/error.hpp>
#include <vyrn/core/runtime.hpp>
#include <vyrn/core/time.hpp>
#include <vyrn/core/tracing.hpp>
#include <vyrn/embedding/embedding.hpp>
#include <vyrn/llm/llm.hpp>
#include <vyrn/vector/vector_index.hpp>

#include <fmt/format.h>

#include <span>

namespace vyrn::store {
namespace {

using json = nlohmann::json;
using llm::ChatMessage;
using tracing::debug;

constexpr const char* kTarget = "vyrn_store::add";

// One description request per message that carries images; a failed request leaves the
// message as it was.
awaitable<std::vector<ChatMessage>> describe_images(const MemoryEngine& engine,
                                                   const std::vector<ChatMessage>& messages) {
  std::vector<ChatMessage> out;
  out.reserve(messages.size());
  for (const ChatMessage& message : messages) {
    if (message.images.empty()) {
      out.push_back(message);
      continue;
    }
    std::vector<ChatMessage> request;
    request.push_back(ChatMessage{"user", std::string(prompts::kVisionPrompt), message.images});
    std::string description;
    std::exception_ptr failure;
    try {
      description = co_await engine.llm->chat(std::move(request), std::nullopt);
    } catch (const Error&) {
      failure = std::current_exception();
    }
    if (failure) {
      VYRN_WARN(kTarget, "vision description failed, using original text",
                {"error", describe_exception(failure)});
      out.push_back(message);
      continue;
    }
    ChatMessage described{message.role, std::string(), {}};
    described.content = message.content.empty()
                            ? std::move(description)
                            : fmt::format("{}\n[Image description: {}]", message.content,
                                          description);
    out.push_back(std::move(described));
  }
  co_return out;
}

awaitable<std::vector<graph::GraphRelation>> graph_side(const MemoryEngine& engine,
                                                        std::string text, MemoryFilter filter) {
  if (!engine.graph) co_return std::vector<graph::GraphRelation>{};
  co_return co_await graph_pipeline(*engine.graph, std::move(text), std::move(filter));
}

awaitable<AddResult> raw_add(const MemoryEngine& engine, const std::vector<ChatMessage>& messages,
                             const AddScope& scope) {
  std::vector<const ChatMessage*> kept;
  for (const auto& m : messages)
    if (m.role != "system") kept.push_back(&m);
  AddResult result;
  if (kept.empty()) co_return result;

  std::vector<std::string> contents;
  contents.reserve(kept.size());
  for (const auto* m : kept) contents.push_back(m->content);
  const std::vector<std::vector<float>> vectors = co_await engine.embedder->embed(contents);
  // A reply that does not line up with the messages (a vector short, one too many, or an
  // empty one, which could never be found again) is refused before anything is written.
  require_vectors(vectors, kept.size(), /*non_empty=*/true);

  const std::string now = now_timestamp();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const ChatMessage& message = *kept[i];
    const Uuid id = new_memory_id();
    json payload = raw_memory_payload(message.content, message.role, scope.user_id,
                                      scope.agent_id, scope.run_id, scope.metadata, now);
    history::HistoryExtra extra = history_extra_from_payload(payload);
    const std::span<const float> vector_view(vectors[i]);
    co_await engine.vector_index->insert(id, vector_view, std::move(payload));
    co_await engine.history_store->add(id, std::nullopt, message.content, MemoryAction::add,
                                       std::move(extra));
    result.results.push_back(MemoryActionResult{id, MemoryAction::add, std::nullopt,
                                                message.content});
  }

  if (engine.graph) {
    std::string text;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      if (i > 0) text += '\n';
      text += contents[i];
    }
    MemoryFilter filter = new_scope_filter(scope.user_id, scope.agent_id, scope.run_id);
    std::exception_ptr failure;
    try {
      result.relations = co_await graph_pipeline(*engine.graph, std::move(text), std::move(filter));
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    if (is_cancellation(failure)) std::rethrow_exception(failure);  // no graph failure
    if (failure) {
      result.relations.clear();
      VYRN_WARN(kTarget, "graph extraction failed during raw add",
                {"error", describe_exception(failure)});
    }
  }
  VYRN_INFO(kTarget, "raw memories stored", {"count", result.results.size()}, {"infer", false});
  co_return result;
}

awaitable<AddResult> inferred_add(const MemoryEngine& engine,
                                  const std::vector<ChatMessage>& given, const AddScope& scope) {
  std::vector<ChatMessage> messages;
  if (engine.config.llm.enable_vision) {
    messages = co_await describe_images(engine, given);
  } else {
    messages = given;
  }
  std::string conversation = format_conversation(messages);
  const MemoryFilter filter = new_scope_filter(scope.user_id, scope.agent_id, scope.run_id);

  auto memory_op = run_memory_pipeline(engine, messages, scope, filter);
  auto graph_op = graph_side(engine, std::move(conversation), filter);
  auto settled = co_await join_settled(std::move(memory_op), std::move(graph_op));

  AddResult result;
  result.results = std::move(settled.first).value();  // the memory side's failure wins
  if (settled.second.ok()) {
    result.relations = std::move(settled.second).value();
  } else {
    // The memory side may have ended before the add was cancelled; the graph side's
    // cancellation is still the add's, not a graph failure.
    if (is_cancellation(settled.second.error())) std::rethrow_exception(settled.second.error());
    VYRN_WARN(kTarget, "graph extraction failed",
              {"error", describe_exception(settled.second.error())});
  }
  VYRN_INFO(kTarget, "memory operations completed", {"count", result.results.size()},
            {"relations", result.relations.size()});
  co_return result;
}

}  // namespace

awaitable<AddResult> MemoryEngine::add(std::vector<llm::ChatMessage> messages, OptText user_id,
                                       OptText agent_id, OptText run_id,
                                       std::optional<json> metadata, bool infer) const {
  auto span = VYRN_INFO_SPAN(kTarget, "add", {"user_id", debug(user_id)},
                             {"agent_id", debug(agent_id)}, {"run_id", debug(run_id)},
                             {"infer", infer}, {"msg_count", messages.size()});
  auto entered = span.enter();
  require_scope("add", user_id, agent_id, run_id);
  const AddScope scope{std::move(user_id), std::move(agent_id), std::move(run_id),
                       std::move(metadata)};
  if (!infer) co_return co_await raw_add(*this, messages, scope);
  co_return co_await inferred_add(*this, messages, scope);
}

}  // namespace vyrn::store
