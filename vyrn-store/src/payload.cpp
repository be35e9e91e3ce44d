#include <vyrn/store/payload.hpp>

#include <vyrn/core/error.hpp>

namespace vyrn::store {
namespace {

using json = nlohmann::json;

json id_or_null(const OptText& id) { return id ? json(*id) : json(nullptr); }

void set_scope(json& payload, const OptText& user_id, const OptText& agent_id,
               const OptText& run_id) {
  payload["user_id"] = id_or_null(user_id);
  payload["agent_id"] = id_or_null(agent_id);
  payload["run_id"] = id_or_null(run_id);
}

// `key` of an object-valued `metadata`, when it is a string.
OptText metadata_text(const json& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  const auto meta = payload.find("metadata");
  if (meta == payload.end()) return std::nullopt;
  return payload_text(*meta, key);
}

std::uint32_t read_access_count(const json& payload) {
  if (!payload.is_object()) return 0;
  const auto it = payload.find("access_count");
  if (it == payload.end()) return 0;
  // Only integers count: a float such as 2.0 and negative numbers read as 0.
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  if (it->is_number_integer()) {
    const std::int64_t v = it->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
  }
  return 0;
}

}  // namespace

OptText payload_text(const json& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void require_scope(std::string_view op, const OptText& user_id, const OptText& agent_id,
                   const OptText& run_id) {
  if (user_id || agent_id || run_id) return;
  throw Error::config(std::string(op) + " requires at least one of user_id, agent_id, or run_id");
}

json new_memory_payload(std::string_view text, const OptText& user_id, const OptText& agent_id,
                        const OptText& run_id, const std::optional<json>& metadata,
                        std::string_view now, const OptText& memory_type) {
  json payload = json::object();
  payload["text"] = std::string(text);
  set_scope(payload, user_id, agent_id, run_id);
  payload["created_at"] = std::string(now);
  payload["updated_at"] = std::string(now);
  payload["last_accessed_at"] = std::string(now);
  payload["access_count"] = std::uint64_t{0};
  if (metadata) payload["metadata"] = *metadata;
  if (memory_type) payload["memory_type"] = *memory_type;
  return payload;
}

json update_memory_payload(std::string_view text, const OptText& user_id,
                           const OptText& agent_id, const OptText& run_id,
                           const std::optional<json>& metadata, const OptText& created_at,
                           std::string_view now, std::uint32_t access_count,
                           const OptText& memory_type) {
  json payload = json::object();
  payload["text"] = std::string(text);
  set_scope(payload, user_id, agent_id, run_id);
  payload["updated_at"] = std::string(now);
  payload["last_accessed_at"] = std::string(now);
  payload["access_count"] = std::uint64_t{access_count};
  if (metadata) payload["metadata"] = *metadata;
  if (created_at) payload["created_at"] = *created_at;
  if (memory_type) payload["memory_type"] = *memory_type;
  return payload;
}

json raw_memory_payload(std::string_view text, std::string_view role, const OptText& user_id,
                        const OptText& agent_id, const OptText& run_id,
                        const std::optional<json>& metadata, std::string_view now) {
  json payload = new_memory_payload(text, user_id, agent_id, run_id, metadata, now, std::nullopt);
  payload["role"] = std::string(role);
  return payload;
}

MemoryItem payload_to_memory_item(const Uuid& id, const json& payload, std::optional<float> score) {
  json metadata = nullptr;
  if (payload.is_object()) {
    if (const auto it = payload.find("metadata"); it != payload.end()) metadata = *it;
  }

  // Scope ids, actor and role may live inside an object metadata; they are promoted out
  // of the copy and serve as fallbacks for the top-level members.
  OptText fallback[5];
  static constexpr const char* kPromoted[5] = {"user_id", "agent_id", "run_id", "actor_id", "role"};
  if (metadata.is_object()) {
    for (int i = 0; i < 5; ++i) {
      const auto it = metadata.find(kPromoted[i]);
      if (it == metadata.end()) continue;
      if (it->is_string()) fallback[i] = it->get<std::string>();
      metadata.erase(it);
    }
    if (metadata.empty()) metadata = nullptr;
  }
  const auto field = [&](int i) {
    OptText top = payload_text(payload, kPromoted[i]);
    return top ? top : fallback[i];
  };

  MemoryItem item;
  item.id = id;
  item.text = payload_text(payload, "text").value_or("");
  item.created_at = payload_text(payload, "created_at").value_or("");
  item.updated_at = payload_text(payload, "updated_at").value_or("");
  item.user_id = field(0);
  item.agent_id = field(1);
  item.run_id = field(2);
  item.actor_id = field(3);
  item.role = field(4);
  item.last_accessed_at = payload_text(payload, "last_accessed_at");
  item.memory_type = payload_text(payload, "memory_type");
  item.score = score;
  item.metadata = std::move(metadata);
  item.access_count = read_access_count(payload);
  return item;
}

history::HistoryExtra history_extra_from_payload(const json& payload) {
  history::HistoryExtra extra;
  extra.created_at = payload_text(payload, "created_at");
  extra.updated_at = payload_text(payload, "updated_at");
  extra.actor_id = payload_text(payload, "actor_id");
  if (!extra.actor_id) extra.actor_id = metadata_text(payload, "actor_id");
  extra.role = payload_text(payload, "role");
  if (!extra.role) extra.role = metadata_text(payload, "role");
  extra.is_deleted = false;
  return extra;
}

}  // namespace vyrn::store
