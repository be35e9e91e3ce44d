#pragma once
// A MemoryFilter turned once into a tree of tests, so that a search or list over many
// entries does not re-read the filter's JSON for each of them.

#include <vyrn/core/types.hpp>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyrn::vector::detail {

using json = nlohmann::json;

// One test of the metadata filter language. Pointers refer into the filter's JSON,
// which must outlive the compiled form.
struct Predicate {
  enum class Kind { constant, all, any, none, field };
  enum class Op { eq, ne, gt, gte, lt, lte, in, nin, contains, icontains };
  struct FieldOp {
    Op op;
    const json* arg = nullptr;  // eq, ne, in, nin, contains
    double number = 0.0;        // gt, gte, lt, lte
    std::string lowered;        // icontains
  };

  Kind kind = Kind::constant;
  bool value = true;                      // constant
  std::vector<Predicate> children;        // all, any, none
  const std::string* field = nullptr;     // field
  std::vector<FieldOp> ops;               // field: every op must hold

  bool matches(const json& metadata) const;
};

// Builds the predicate of a metadata filter; nothing when it nests deeper than
// kMaxFilterDepth.
std::optional<Predicate> compile_metadata(const json& filter);

// Depth of arrays and objects in a JSON value (a scalar is 0), counted without recursion.
std::size_t json_depth(const json& value);

// The scope ids of a payload: the top-level "user_id", "agent_id" and "run_id" when
// they are strings.
struct ScopeIds {
  std::optional<std::string> user_id, agent_id, run_id;
  friend bool operator==(const ScopeIds&, const ScopeIds&) = default;
};
ScopeIds scope_ids_of(const json& payload);

struct CompiledFilter {
  const MemoryFilter* source = nullptr;
  std::optional<Predicate> metadata;  // absent: no metadata test
  bool refused = false;               // the metadata filter nests too deeply

  bool has_scope() const {
    return source->user_id || source->agent_id || source->run_id;
  }
  bool scope_matches(const ScopeIds& ids) const;
  // The payload's "metadata" value (null when there is none) against the predicate.
  bool metadata_matches(const json* metadata) const;
  bool matches(const json& payload) const;
};

CompiledFilter compile_filter(const MemoryFilter& filter);

}  // namespace vyrn::vector::detail
