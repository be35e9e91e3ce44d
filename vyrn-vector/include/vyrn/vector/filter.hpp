#pragma once
// The metadata filter language: how a MemoryFilter is matched against the payload of
// one stored entry.

#include <vyrn/core/types.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>

namespace vyrn::vector {

// Filters that nest arrays and objects deeper than this are refused: they match
// nothing, and a search or list given one fails.
inline constexpr std::size_t kMaxFilterDepth = 128;

// True when the payload passes the scope ids and the metadata filter.
bool filter_matches(const nlohmann::json& payload, const MemoryFilter& filter);

// True when the metadata satisfies the metadata filter (a filter that is no object
// constrains nothing).
bool metadata_filter_matches(const nlohmann::json& metadata, const nlohmann::json& filter);

// Equality of the filter language: numbers of different forms compare as 64-bit floats
// with an absolute tolerance of 2^-52; arrays and objects by plain equality.
bool json_value_eq(const nlohmann::json& a, const nlohmann::json& b) noexcept;

// Plain JSON equality: same kind, numbers in the same form with the same value (1 and
// 1.0 differ), strings by bytes, arrays and objects element by element.
bool json_plain_eq(const nlohmann::json& a, const nlohmann::json& b) noexcept;

}  // namespace vyrn::vector
