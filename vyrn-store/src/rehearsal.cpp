#include "rehearsal.hpp"

#include <vyrn/core/error.hpp>
#include <vyrn/core/time.hpp>
#include <vyrn/core/tracing.hpp>
#include <vyrn/graph/graph_store.hpp>
#include <vyrn/vector/vector_index.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace vyrn::store {
namespace {

constexpr const char* kTarget = "vyrn_store::rehearsal";

using json = nlohmann::json;

// The stored count plus one when it is a non-negative JSON integer, else 1. The count
// stops at the largest unsigned value instead of wrapping back to 0.
std::uint64_t next_access_count(const json& payload) {
  if (!payload.is_object()) return 1;
  const auto it = payload.find("access_count");
  if (it == payload.end()) return 1;
  std::uint64_t stored = 0;
  if (it->is_number_unsigned()) {
    stored = it->get<std::uint64_t>();
  } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    stored = static_cast<std::uint64_t>(it->get<std::int64_t>());
  } else {
    return 1;
  }
  return stored == std::numeric_limits<std::uint64_t>::max() ? stored : stored + 1;
}

}  // namespace

awaitable<void> rehearsal_task(std::shared_ptr<vector::VectorIndex> index,
                               std::shared_ptr<graph::GraphStore> graph_store,
                               std::vector<Uuid> memory_ids, std::vector<RawRelation> relations,
                               MemoryFilter filter) {
  const std::string now = now_timestamp();

  for (const Uuid& id : memory_ids) {
    std::optional<vector::VectorEntry> entry;
    try {
      entry = co_await index->get(id);
    } catch (const Error&) {
      continue;  // unreadable now: nothing to rehearse
    }
    if (!entry) continue;

    // Only the two keys change, in one index operation, so a change made to the memory
    // since it was read (a new text, a deletion) is never undone here.
    json::object_t keys;
    keys["last_accessed_at"] = now;
    keys["access_count"] = next_access_count(entry->second);
    std::optional<Error> failure;
    try {
      co_await index->set_payload_keys(id, std::move(keys));
    } catch (const Error& e) {
      failure = e;
    }
    if (failure) {
      VYRN_WARN(kTarget, fmt::format("rehearsal update failed: {}", failure->to_string()),
                {"memory_id", id.to_string()});
    }
  }

  if (graph_store && !relations.empty()) {
    std::optional<Error> failure;
    try {
      co_await graph_store->rehearse_relations(relations, filter, now);
    } catch (const Error& e) {
      failure = e;
    }
    if (failure) {
      VYRN_WARN(kTarget, fmt::format("graph rehearsal failed: {}", failure->to_string()));
    }
  }
}

void spawn_rehearsal(const Executor& where, std::shared_ptr<vector::VectorIndex> index,
                     std::shared_ptr<graph::GraphStore> graph_store,
                     std::vector<Uuid> memory_ids, std::vector<RawRelation> relations,
                     MemoryFilter filter) {
  spawn_detached(where,
                 rehearsal_task(std::move(index), std::move(graph_store), std::move(memory_ids),
                                std::move(relations), std::move(filter)),
                 "rehearsal");
}

}  // namespace vyrn::store
