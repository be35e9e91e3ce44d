#pragma once
// The scope check and the vector payload: the JSON object stored beside each memory's
// vector. This is the one place where the payload's layout is fixed; the index filters
// rely on the top-level "user_id", "agent_id", "run_id" and on "metadata".

#include <vyrn/core/uuid.hpp>
#include <vyrn/history/history_store.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyrn::store {

using OptText = std::optional<std::string>;

// One stored memory as the engine returns it.
struct MemoryItem {
  Uuid id;
  std::string text;
  std::string created_at;
  std::string updated_at;
  OptText user_id;
  OptText agent_id;
  OptText run_id;
  OptText actor_id;
  OptText role;
  OptText last_accessed_at;
  OptText memory_type;  // as stored, never parsed
  std::optional<float> score;
  nlohmann::json metadata;  // null when none is left after promotion
  std::uint32_t access_count = 0;

  friend bool operator==(const MemoryItem&, const MemoryItem&) = default;
};

// Throws Error::Config "{op} requires at least one of user_id, agent_id, or run_id" when
// all three ids are absent. An empty id counts as given.
void require_scope(std::string_view op, const OptText& user_id, const OptText& agent_id,
                   const OptText& run_id);

// A memory created by the model's ADD decision.
nlohmann::json new_memory_payload(std::string_view text, const OptText& user_id,
                                  const OptText& agent_id, const OptText& run_id,
                                  const std::optional<nlohmann::json>& metadata,
                                  std::string_view now, const OptText& memory_type);

// A memory rebuilt by the model's UPDATE decision: only what is passed survives.
nlohmann::json update_memory_payload(std::string_view text, const OptText& user_id,
                                     const OptText& agent_id, const OptText& run_id,
                                     const std::optional<nlohmann::json>& metadata,
                                     const OptText& created_at, std::string_view now,
                                     std::uint32_t access_count, const OptText& memory_type);

// A message stored as it is (add without inference).
nlohmann::json raw_memory_payload(std::string_view text, std::string_view role,
                                  const OptText& user_id, const OptText& agent_id,
                                  const OptText& run_id,
                                  const std::optional<nlohmann::json>& metadata,
                                  std::string_view now);

// Reads any payload; never fails.
MemoryItem payload_to_memory_item(const Uuid& id, const nlohmann::json& payload,
                                  std::optional<float> score);

// The history fields of a change, taken from a payload; is_deleted is false.
history::HistoryExtra history_extra_from_payload(const nlohmann::json& payload);

// The payload member `key` when it is a JSON string.
OptText payload_text(const nlohmann::json& payload, std::string_view key);

}  // namespace vyrn::store
