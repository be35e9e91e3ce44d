// The direct operations on stored memories: get, get_all, update, delete, delete_all,
// history and reset. Each runs in an INFO span under `vyrn_store::crud`; stores are called
// one after another, the vector index before the history, and the first failure ends the
// operation unchanged: no rollback, no retry.

#include <vyrn/store/engine.hpp>

#include <vyrn/core/error.hpp>
#include <vyrn/core/time.hpp>
#include <vyrn/core/tracing.hpp>
#include <vyrn/embedding/embedding.hpp>
#include <vyrn/graph/graph_store.hpp>
#include <vyrn/vector/vector_index.hpp>

namespace vyrn::store {
namespace {

constexpr const char* kTarget = "vyrn_store::crud";

using tracing::debug;
using json = nlohmann::json;

Error memory_not_found(const Uuid& id) { return Error::not_found("memory " + id.to_string()); }

// Deletes one listed or fetched memory and records its DELETE row. `payload` is absent
// when the memory was not stored.
awaitable<void> delete_and_record(const MemoryEngine& engine, const Uuid& id,
                                  const std::optional<json>& payload) {
  OptText old_text;
  history::HistoryExtra extra;
  if (payload) {
    old_text = payload_text(*payload, "text");
    extra = history_extra_from_payload(*payload);
  }
  extra.is_deleted = true;
  co_await engine.vector_index->remove(id);
  co_await engine.history_store->add(id, std::move(old_text), std::nullopt,
                                     MemoryAction::remove, std::move(extra));
}

}  // namespace

awaitable<MemoryItem> MemoryEngine::get(Uuid memory_id) const {
  auto span = VYRN_INFO_SPAN(kTarget, "get", {"memory_id", memory_id.to_string()});
  auto entered = span.enter();
  auto entry = co_await vector_index->get(memory_id);
  if (!entry) throw memory_not_found(memory_id);
  co_return payload_to_memory_item(memory_id, entry->second, std::nullopt);
}

awaitable<std::vector<MemoryItem>> MemoryEngine::get_all(OptText user_id, OptText agent_id,
                                                         OptText run_id,
                                                         std::optional<json> filters,
                                                         std::optional<std::size_t> limit) const {
  auto span = VYRN_INFO_SPAN(kTarget, "get_all", {"user_id", debug(user_id)},
                             {"agent_id", debug(agent_id)}, {"run_id", debug(run_id)},
                             {"limit", debug(limit)});
  auto entered = span.enter();
  require_scope("get_all", user_id, agent_id, run_id);
  MemoryFilter filter =
      new_scope_filter(std::move(user_id), std::move(agent_id), std::move(run_id));
  filter.metadata = std::move(filters);
  const auto listed = co_await vector_index->list(filter, limit);
  std::vector<MemoryItem> items;
  items.reserve(listed.size());
  for (const auto& [id, payload] : listed) {
    items.push_back(payload_to_memory_item(id, payload, std::nullopt));
  }
  co_return items;
}

awaitable<void> MemoryEngine::update(Uuid memory_id, std::string new_text) const {
  auto span = VYRN_INFO_SPAN(kTarget, "update", {"memory_id", memory_id.to_string()});
  auto entered = span.enter();
  auto entry = co_await vector_index->get(memory_id);
  if (!entry) throw memory_not_found(memory_id);
  json payload = std::move(entry->second);
  // The engine only ever writes objects; anything else cannot take the new text, and
  // overwriting it would lose what was stored.
  if (payload.is_null()) payload = json::object();
  if (!payload.is_object()) {
    throw Error::vector_store("memory " + memory_id.to_string() +
                              " has a stored payload that is not a JSON object");
  }
  OptText old_text = payload_text(payload, "text");

  std::vector<std::string> texts{new_text};
  auto vectors = co_await embedder->embed(std::move(texts));
  // A memory stored without a vector could never be found by a search again.
  if (vectors.empty()) throw Error::embedding("the embedding reply holds no vector");

  payload["text"] = new_text;
  payload["updated_at"] = now_timestamp();
  history::HistoryExtra extra = history_extra_from_payload(payload);
  co_await vector_index->update(memory_id, std::span<const float>(vectors.front()), payload);
  co_await history_store->add(memory_id, std::move(old_text), std::move(new_text),
                              MemoryAction::update, std::move(extra));
}

awaitable<void> MemoryEngine::remove(Uuid memory_id) const {
  auto span = VYRN_INFO_SPAN(kTarget, "delete", {"memory_id", memory_id.to_string()});
  auto entered = span.enter();
  auto entry = co_await vector_index->get(memory_id);
  std::optional<json> payload;
  if (entry) payload = std::move(entry->second);
  co_await delete_and_record(*this, memory_id, payload);
}

awaitable<void> MemoryEngine::delete_all(OptText user_id, OptText agent_id,
                                         OptText run_id) const {
  auto span = VYRN_INFO_SPAN(kTarget, "delete_all", {"user_id", debug(user_id)},
                             {"agent_id", debug(agent_id)}, {"run_id", debug(run_id)});
  auto entered = span.enter();
  if (!user_id && !agent_id && !run_id) {
    throw Error::config(
        "delete_all requires at least one of user_id, agent_id, or run_id; use reset() to "
        "clear all memories");
  }
  const MemoryFilter filter =
      new_scope_filter(std::move(user_id), std::move(agent_id), std::move(run_id));
  const auto listed = co_await vector_index->list(filter, std::nullopt);
  if (graph) co_await graph->store->delete_all(filter);
  for (const auto& [id, payload] : listed) {
    co_await delete_and_record(*this, id, payload);
  }
}

awaitable<std::vector<history::MemoryEvent>> MemoryEngine::history(Uuid memory_id) const {
  auto span = VYRN_INFO_SPAN(kTarget, "history", {"memory_id", memory_id.to_string()});
  auto entered = span.enter();
  co_return co_await history_store->get_history(memory_id);
}

awaitable<void> MemoryEngine::reset() const {
  auto span = VYRN_INFO_SPAN(kTarget, "reset");
  auto entered = span.enter();
  co_await vector_index->reset();
  co_await history_store->reset();
  if (graph) co_await graph->store->reset();
  VYRN_INFO(kTarget, "MemoryEngine reset");
}

}  // namespace vyrn::store
