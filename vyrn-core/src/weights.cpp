#include <vyrn/core/weights.hpp>

#include <array>

namespace vyrn {
namespace {

struct BuiltIn {
  std::string_view memory_type;
  std::array<double, 5> weights;  // troubleshooting, design, factual_lookup, planning, general
};

constexpr std::array<std::string_view, 5> kTaskTypes = {
    "troubleshooting", "design", "factual_lookup", "planning", "general"};

constexpr std::array<BuiltIn, 4> kTable = {{
    {"factual", {1.0, 0.5, 1.0, 0.7, 1.0}},
    {"preference", {0.3, 1.0, 0.3, 0.8, 0.8}},
    {"procedural", {0.8, 0.5, 0.5, 1.0, 0.7}},
    {"episodic", {0.5, 0.5, 0.5, 0.5, 0.7}},
}};

}  // namespace

double context_weight(const std::optional<ContextWeights>& overrides,
                      std::string_view memory_type, std::string_view task_type) noexcept {
  if (overrides && !overrides->empty()) {
    const auto row = overrides->find(std::string(memory_type));
    if (row != overrides->end() && !row->second.empty()) {
      const auto cell = row->second.find(std::string(task_type));
      if (cell != row->second.end()) return cell->second;
    }
  }
  for (const BuiltIn& row : kTable) {
    if (row.memory_type != memory_type) continue;
    for (std::size_t i = 0; i < kTaskTypes.size(); ++i) {
      if (kTaskTypes[i] == task_type) return row.weights[i];
    }
  }
  return 1.0;
}

}  // namespace vyrn
