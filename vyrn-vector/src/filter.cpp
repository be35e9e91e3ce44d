// The metadata filter language.

#include <vyrn/vector/filter.hpp>

#include "compiled_filter.hpp"

#include <vyrn/core/text.hpp>

#include <cmath>
#include <cstdint>
#include <utility>

namespace vyrn::vector {
namespace {

using json = nlohmann::json;
using value_t = json::value_t;

constexpr double kEpsilon = 2.220446049250313e-16;

// The three number forms. A non-negative value held as a signed integer is the
// unsigned form: its form follows from its value, not from how the value was built.
enum class NumberForm { unsigned_int, signed_int, floating };

NumberForm number_form(const json& j) noexcept {
  if (j.is_number_float()) return NumberForm::floating;
  if (j.is_number_unsigned()) return NumberForm::unsigned_int;
  return j.get_ref<const json::number_integer_t&>() < 0 ? NumberForm::signed_int
                                                        : NumberForm::unsigned_int;
}

std::uint64_t as_unsigned(const json& j) noexcept {
  if (j.is_number_unsigned()) return j.get_ref<const json::number_unsigned_t&>();
  return static_cast<std::uint64_t>(j.get_ref<const json::number_integer_t&>());
}

double as_double(const json& j) noexcept {
  switch (j.type()) {
    case value_t::number_unsigned:
      return static_cast<double>(j.get_ref<const json::number_unsigned_t&>());
    case value_t::number_integer:
      return static_cast<double>(j.get_ref<const json::number_integer_t&>());
    default:
      return j.get_ref<const json::number_float_t&>();
  }
}

// Same form and same value.
bool numbers_identical(const json& a, const json& b) noexcept {
  const NumberForm fa = number_form(a);
  if (fa != number_form(b)) return false;
  switch (fa) {
    case NumberForm::unsigned_int: return as_unsigned(a) == as_unsigned(b);
    case NumberForm::signed_int:
      return a.get_ref<const json::number_integer_t&>() ==
             b.get_ref<const json::number_integer_t&>();
    case NumberForm::floating:
      return a.get_ref<const json::number_float_t&>() == b.get_ref<const json::number_float_t&>();
  }
  return false;
}

// The kind of a value, with the three number types as one kind.
int kind_of(const json& j) noexcept {
  return j.is_number() ? static_cast<int>(value_t::number_float) : static_cast<int>(j.type());
}

}  // namespace

bool json_plain_eq(const json& a, const json& b) noexcept {
  if (kind_of(a) != kind_of(b)) return false;
  switch (a.type()) {
    case value_t::null: return true;
    case value_t::boolean: return a.get<bool>() == b.get<bool>();
    case value_t::string:
      return a.get_ref<const json::string_t&>() == b.get_ref<const json::string_t&>();
    case value_t::number_unsigned:
    case value_t::number_integer:
    case value_t::number_float: return numbers_identical(a, b);
    case value_t::array: {
      const auto& x = a.get_ref<const json::array_t&>();
      const auto& y = b.get_ref<const json::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!json_plain_eq(x[i], y[i])) return false;
      }
      return true;
    }
    case value_t::object: {
      const auto& x = a.get_ref<const json::object_t&>();
      const auto& y = b.get_ref<const json::object_t&>();
      if (x.size() != y.size()) return false;
      // Both maps iterate in ascending key order.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !json_plain_eq(i->second, j->second)) return false;
      }
      return true;
    }
    case value_t::binary: return a == b;
    case value_t::discarded: return false;
  }
  return false;
}

bool json_value_eq(const json& a, const json& b) noexcept {
  if (kind_of(a) != kind_of(b)) return false;
  if (a.is_number()) {
    if (numbers_identical(a, b)) return true;
    return std::fabs(as_double(a) - as_double(b)) < kEpsilon;
  }
  if (a.is_array()) {
    const auto& x = a.get_ref<const json::array_t&>();
    const auto& y = b.get_ref<const json::array_t&>();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!json_plain_eq(x[i], y[i])) return false;
    }
    return true;
  }
  return json_plain_eq(a, b);
}

namespace detail {
namespace {

// Made when the code is loaded: a function's static would be made under a lock, which a
// child forked meanwhile would find held.
const json kNull;

const json& null_value() { return kNull; }

Predicate constant(bool value) {
  Predicate p;
  p.kind = Predicate::Kind::constant;
  p.value = value;
  return p;
}

Predicate compile_object(const json& filter);

// The sub-filters of "AND", "OR" or "NOT".
std::vector<Predicate> compile_list(const json::array_t& items) {
  std::vector<Predicate> out;
  out.reserve(items.size());
  for (const json& item : items) {
    out.push_back(item.is_object() ? compile_object(item) : constant(true));
  }
  return out;
}

// The condition of one field; a constant when its outcome does not depend on the data.
Predicate compile_field(const std::string& name, const json& condition) {
  Predicate p;
  p.kind = Predicate::Kind::field;
  p.field = &name;
  using Op = Predicate::Op;
  if (!condition.is_object()) {
    p.ops.push_back({Op::eq, &condition, 0.0, {}});
    return p;
  }
  for (const auto& [op_name, arg] : condition.items()) {
    Predicate::FieldOp op{Op::eq, &arg, 0.0, {}};
    if (op_name == "eq") {
      op.op = Op::eq;
    } else if (op_name == "ne") {
      op.op = Op::ne;
    } else if (op_name == "gt" || op_name == "gte" || op_name == "lt" || op_name == "lte") {
      if (!arg.is_number()) return constant(false);
      op.op = op_name == "gt"    ? Op::gt
              : op_name == "gte" ? Op::gte
              : op_name == "lt"  ? Op::lt
                                 : Op::lte;
      op.number = as_double(arg);
    } else if (op_name == "in") {
      if (!arg.is_array()) return constant(false);
      op.op = Op::in;
    } else if (op_name == "nin") {
      if (!arg.is_array()) continue;  // ignored
      op.op = Op::nin;
    } else if (op_name == "contains") {
      if (!arg.is_string()) return constant(false);
      op.op = Op::contains;
    } else if (op_name == "icontains") {
      if (!arg.is_string()) return constant(false);
      op.op = Op::icontains;
      op.lowered = to_lower(arg.get_ref<const std::string&>());
    } else {
      continue;  // unknown operators are ignored
    }
    p.ops.push_back(std::move(op));
  }
  if (p.ops.empty()) return constant(true);
  return p;
}

Predicate compile_object(const json& filter) {
  Predicate all;
  all.kind = Predicate::Kind::all;
  for (const auto& [key, value] : filter.get_ref<const json::object_t&>()) {
    Predicate child;
    if (key == "AND" || key == "OR" || key == "NOT") {
      if (!value.is_array()) continue;  // a logical key without a list is ignored
      child.kind = key == "AND"  ? Predicate::Kind::all
                   : key == "OR" ? Predicate::Kind::any
                                 : Predicate::Kind::none;
      child.children = compile_list(value.get_ref<const json::array_t&>());
    } else {
      child = compile_field(key, value);
    }
    if (child.kind == Predicate::Kind::constant) {
      if (!child.value) return constant(false);
      continue;
    }
    all.children.push_back(std::move(child));
  }
  if (all.children.empty()) return constant(true);
  return all;
}

bool op_holds(const Predicate::FieldOp& op, const json& field) {
  using Op = Predicate::Op;
  switch (op.op) {
    case Op::eq: return json_value_eq(field, *op.arg);
    case Op::ne: return !json_value_eq(field, *op.arg);
    case Op::gt: return field.is_number() && as_double(field) > op.number;
    case Op::gte: return field.is_number() && as_double(field) >= op.number;
    case Op::lt: return field.is_number() && as_double(field) < op.number;
    case Op::lte: return field.is_number() && as_double(field) <= op.number;
    case Op::in:
      for (const json& e : op.arg->get_ref<const json::array_t&>()) {
        if (json_value_eq(field, e)) return true;
      }
      return false;
    case Op::nin:
      for (const json& e : op.arg->get_ref<const json::array_t&>()) {
        if (json_value_eq(field, e)) return false;
      }
      return true;
    case Op::contains:
      return field.is_string() && field.get_ref<const std::string&>().find(
                                      op.arg->get_ref<const std::string&>()) != std::string::npos;
    case Op::icontains:
      return field.is_string() &&
             to_lower(field.get_ref<const std::string&>()).find(op.lowered) != std::string::npos;
  }
  return false;
}

}  // namespace

bool Predicate::matches(const json& metadata) const {
  switch (kind) {
    case Kind::constant: return value;
    case Kind::all:
      for (const Predicate& c : children) {
        if (!c.matches(metadata)) return false;
      }
      return true;
    case Kind::any:
      for (const Predicate& c : children) {
        if (c.matches(metadata)) return true;
      }
      return false;
    case Kind::none:
      for (const Predicate& c : children) {
        if (c.matches(metadata)) return false;
      }
      return true;
    case Kind::field: {
      const json* value = &null_value();
      if (metadata.is_object()) {
        const auto& object = metadata.get_ref<const json::object_t&>();
        if (auto it = object.find(*field); it != object.end()) value = &it->second;
      }
      for (const FieldOp& op : ops) {
        if (!op_holds(op, *value)) return false;
      }
      return true;
    }
  }
  return false;
}

std::size_t json_depth(const json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const json*, std::size_t>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (node->is_array()) {
      deepest = std::max(deepest, depth + 1);
      for (const json& e : node->get_ref<const json::array_t&>()) stack.emplace_back(&e, depth + 1);
    } else if (node->is_object()) {
      deepest = std::max(deepest, depth + 1);
      for (const auto& [k, e] : node->get_ref<const json::object_t&>()) {
        stack.emplace_back(&e, depth + 1);
      }
    }
  }
  return deepest;
}

std::optional<Predicate> compile_metadata(const json& filter) {
  if (!filter.is_object()) return constant(true);
  if (json_depth(filter) > kMaxFilterDepth) return std::nullopt;
  return compile_object(filter);
}

ScopeIds scope_ids_of(const json& payload) {
  ScopeIds ids;
  if (!payload.is_object()) return ids;
  const auto& object = payload.get_ref<const json::object_t&>();
  auto take = [&](const char* key, std::optional<std::string>& out) {
    if (auto it = object.find(key); it != object.end() && it->second.is_string()) {
      out = it->second.get_ref<const std::string&>();
    }
  };
  take("user_id", ids.user_id);
  take("agent_id", ids.agent_id);
  take("run_id", ids.run_id);
  return ids;
}

bool CompiledFilter::scope_matches(const ScopeIds& ids) const {
  if (source->user_id && ids.user_id != source->user_id) return false;
  if (source->agent_id && ids.agent_id != source->agent_id) return false;
  if (source->run_id && ids.run_id != source->run_id) return false;
  return true;
}

bool CompiledFilter::metadata_matches(const json* metadata) const {
  if (refused) return false;
  if (!this->metadata) return true;
  return this->metadata->matches(metadata ? *metadata : null_value());
}

bool CompiledFilter::matches(const json& payload) const {
  if (refused) return false;
  if (has_scope() && !scope_matches(scope_ids_of(payload))) return false;
  if (!metadata) return true;
  const json* meta = nullptr;
  if (payload.is_object()) {
    const auto& object = payload.get_ref<const json::object_t&>();
    if (auto it = object.find("metadata"); it != object.end()) meta = &it->second;
  }
  return metadata_matches(meta);
}

CompiledFilter compile_filter(const MemoryFilter& filter) {
  CompiledFilter out;
  out.source = &filter;
  if (filter.metadata) {
    out.metadata = compile_metadata(*filter.metadata);
    if (!out.metadata) {
      out.refused = true;
    } else if (out.metadata->kind == Predicate::Kind::constant && out.metadata->value) {
      out.metadata.reset();  // constrains nothing
    }
  }
  return out;
}

}  // namespace detail

bool filter_matches(const json& payload, const MemoryFilter& filter) {
  return detail::compile_filter(filter).matches(payload);
}

bool metadata_filter_matches(const json& metadata, const json& filter) {
  auto predicate = detail::compile_metadata(filter);
  return predicate && predicate->matches(metadata);
}

}  // namespace vyrn::vector
