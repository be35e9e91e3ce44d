#pragma once
// Enumerations and small records that cross component borders.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vyrn {

enum class MemoryAction { add, update, remove, none };

// "ADD", "UPDATE", "DELETE", "NONE".
std::string_view to_string(MemoryAction action) noexcept;
// Strict, case-sensitive reading of the four texts.
std::optional<MemoryAction> memory_action_from_text(std::string_view text) noexcept;
// "unknown variant `{}`, expected one of `ADD`, `UPDATE`, `DELETE`, `NONE`"
std::string memory_action_unknown_variant_message(std::string_view text);

enum class MemoryType { factual, preference, procedural, episodic };
std::string_view to_string(MemoryType type) noexcept;
// Full lower-casing, then exact comparison; anything unknown is factual.
MemoryType parse_memory_type(std::string_view text);

enum class TaskType { troubleshooting, design, factual_lookup, planning, general };
std::string_view to_string(TaskType type) noexcept;
// Full lower-casing, then exact comparison; anything unknown is general.
TaskType parse_task_type(std::string_view text);

// The scope and metadata restriction of a read; an absent field does not restrict.
struct MemoryFilter {
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> run_id;
  std::optional<nlohmann::json> metadata;

  friend bool operator==(const MemoryFilter&, const MemoryFilter&) = default;
};

MemoryFilter new_scope_filter(std::optional<std::string> user_id,
                              std::optional<std::string> agent_id,
                              std::optional<std::string> run_id);

// MD5 of the text's UTF-8 bytes as 32 lower-case hex digits; nothing for "".
std::optional<std::string> text_hash(std::string_view text);

}  // namespace vyrn
