#pragma once
// Context weights: how much a memory type matters for a task type.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vyrn {

// memory-type text -> task-type text -> weight, as the configuration gives it.
using ContextWeights = std::map<std::string, std::map<std::string, double>>;

// The override first (exact, case-sensitive keys), then the built-in table, then 1.0.
double context_weight(const std::optional<ContextWeights>& overrides,
                      std::string_view memory_type, std::string_view task_type) noexcept;

}  // namespace vyrn
