#include <vyrn/core/types.hpp>
#include <vyrn/core/fork.hpp>
#include <vyrn/core/text.hpp>

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace vyrn {

std::string_view to_string(MemoryAction action) noexcept {
  switch (action) {
    case MemoryAction::add: return "ADD";
    case MemoryAction::update: return "UPDATE";
    case MemoryAction::remove: return "DELETE";
    case MemoryAction::none: return "NONE";
  }
  return "NONE";
}

std::optional<MemoryAction> memory_action_from_text(std::string_view text) noexcept {
  if (text == "ADD") return MemoryAction::add;
  if (text == "UPDATE") return MemoryAction::update;
  if (text == "DELETE") return MemoryAction::remove;
  if (text == "NONE") return MemoryAction::none;
  return std::nullopt;
}

std::string memory_action_unknown_variant_message(std::string_view text) {
  return "unknown variant `" + std::string(text) +
         "`, expected one of `ADD`, `UPDATE`, `DELETE`, `NONE`";
}

std::string_view to_string(MemoryType type) noexcept {
  switch (type) {
    case MemoryType::factual: return "factual";
    case MemoryType::preference: return "preference";
    case MemoryType::procedural: return "procedural";
    case MemoryType::episodic: return "episodic";
  }
  return "factual";
}

MemoryType parse_memory_type(std::string_view text) {
  const std::string lower = to_lower(text);
  if (lower == "preference") return MemoryType::preference;
  if (lower == "procedural") return MemoryType::procedural;
  if (lower == "episodic") return MemoryType::episodic;
  return MemoryType::factual;
}

std::string_view to_string(TaskType type) noexcept {
  switch (type) {
    case TaskType::troubleshooting: return "troubleshooting";
    case TaskType::design: return "design";
    case TaskType::factual_lookup: return "factual_lookup";
    case TaskType::planning: return "planning";
    case TaskType::general: return "general";
  }
  return "general";
}

TaskType parse_task_type(std::string_view text) {
  const std::string lower = to_lower(text);
  if (lower == "troubleshooting") return TaskType::troubleshooting;
  if (lower == "design") return TaskType::design;
  if (lower == "factual_lookup") return TaskType::factual_lookup;
  if (lower == "planning") return TaskType::planning;
  return TaskType::general;
}

MemoryFilter new_scope_filter(std::optional<std::string> user_id,
                              std::optional<std::string> agent_id,
                              std::optional<std::string> run_id) {
  return MemoryFilter{std::move(user_id), std::move(agent_id), std::move(run_id), std::nullopt};
}

std::optional<std::string> text_hash(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  bool made = false;
  {
    // OpenSSL looks the algorithm up under locks of its own for the whole process, which
    // a child must not find held (fork.hpp, end_openssl_thread).
    NoForkSection section;
    made = EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_md5(), nullptr) == 1;
  }
  if (!made) {
    std::fputs("vyrn: MD5 digest failed\n", stderr);
    std::abort();
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace vyrn
