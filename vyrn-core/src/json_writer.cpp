#include <vyrn/core/json_writer.hpp>

#include "json_utf8.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vyrn {

namespace {

// Shortest round-trip digits of a finite value: value = digits x 10^(point - len),
// i.e. `point` is the position of the decimal point relative to the first digit.
struct Digits {
  bool negative = false;
  std::string digits;  // no leading zeros; "0" for zero
  int point = 1;
};

template <class F>
Digits shortest_digits(F value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  Digits d;
  if (!s.empty() && s.front() == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  const auto e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') d.digits.push_back(c);
  const int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  d.point = exp + 1;
  return d;
}

// JSON number layout: plain for a decimal point position in (low, high], otherwise an
// exponent; a whole number keeps ".0".
std::string json_layout(const Digits& d, int high, int low) {
  std::string out;
  if (d.negative) out.push_back('-');
  const int len = static_cast<int>(d.digits.size());
  const int k = d.point - len;  // value = digits x 10^k
  const int kk = d.point;
  if (k >= 0 && kk <= high) {
    out += d.digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= high) {
    out.append(d.digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(kk));
  } else if (kk > low && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else {
    out.push_back(d.digits[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

void write_value(std::string& out, const nlohmann::json& v, int indent, int level);

void newline_indent(std::string& out, int indent, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent * level), ' ');
}

void write_value(std::string& out, const nlohmann::json& v, int indent, int level) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: out += "null"; return;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case T::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case T::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case T::number_float: {
      const double f = v.get<double>();
      out += std::isfinite(f) ? format_json_f64(f) : "null";
      return;
    }
    case T::string: append_json_string(out, v.get_ref<const std::string&>()); return;
    case T::binary: {
      out.push_back('[');
      bool first = true;
      for (auto b : v.get_binary()) {
        if (!first) out.push_back(',');
        first = false;
        out += std::to_string(static_cast<unsigned>(b));
      }
      out.push_back(']');
      return;
    }
    case T::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline_indent(out, indent, level + 1);
        write_value(out, item, indent, level + 1);
      }
      if (indent) newline_indent(out, indent, level);
      out.push_back(']');
      return;
    }
    case T::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline_indent(out, indent, level + 1);
        append_json_string(out, key);
        out += indent ? ": " : ":";
        write_value(out, item, indent, level + 1);
      }
      if (indent) newline_indent(out, indent, level);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string format_json_f32(float value) {
  if (!std::isfinite(value)) return {};
  return json_layout(shortest_digits(value), 13, -6);
}

std::string format_json_f64(double value) {
  if (!std::isfinite(value)) return {};
  return json_layout(shortest_digits(value), 16, -5);
}

std::string format_f64_display(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const Digits d = shortest_digits(value);
  std::string out;
  if (d.negative) out.push_back('-');
  const int len = static_cast<int>(d.digits.size());
  if (d.digits == "0") {
    out.push_back('0');
  } else if (d.point >= len) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - len), '0');
  } else if (d.point > 0) {
    out.append(d.digits, 0, static_cast<std::size_t>(d.point));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(d.point));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  }
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out.push_back('"');
  std::size_t i = 0;
  while (i < n) {
    const std::size_t run = i;
    while (i < n && p[i] >= 0x20 && p[i] < 0x80 && p[i] != '"' && p[i] != '\\') ++i;
    out.append(text.data() + run, i - run);
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c >= 0x80) {
      std::size_t bad = 0;
      const std::size_t len = json_utf8::sequence_length(p + i, n - i, bad);
      if (len) {
        out.append(text.data() + i, len);
        i += len;
      } else {
        out += "\xEF\xBF\xBD";  // U+FFFD for the maximal ill-formed subpart
        i += bad;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.push_back('"');
}

std::string write_json(const nlohmann::json& value) {
  std::string out;
  write_value(out, value, 0, 0);
  return out;
}

std::string write_json_pretty(const nlohmann::json& value) {
  std::string out;
  write_value(out, value, 2, 0);
  return out;
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (first_.back())
      first_.back() = false;
    else
      out_.push_back(',');
  }
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_.push_back('}');
  if (!first_.empty()) first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_.push_back(']');
  if (!first_.empty()) first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  before_value();
  append_json_string(out_, value);
  return *this;
}

JsonWriter& JsonWriter::unsigned_int(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::signed_int(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::f32(float value) {
  before_value();
  out_ += std::isfinite(value) ? format_json_f32(value) : "null";
  return *this;
}

JsonWriter& JsonWriter::f64(double value) {
  before_value();
  out_ += std::isfinite(value) ? format_json_f64(value) : "null";
  return *this;
}

JsonWriter& JsonWriter::f32_array(const float* data, std::size_t count) {
  begin_array();
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out_.push_back(',');
    out_ += std::isfinite(data[i]) ? format_json_f32(data[i]) : "null";
  }
  first_.back() = false;
  return end_array();
}

JsonWriter& JsonWriter::value(const nlohmann::json& v) {
  before_value();
  write_value(out_, v, 0, 0);
  return *this;
}

}  // namespace vyrn
