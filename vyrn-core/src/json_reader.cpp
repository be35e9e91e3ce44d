#include <vyrn/core/json_reader.hpp>
#include <vyrn/core/json_writer.hpp>

#include "json_utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>

namespace vyrn {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";

inline bool is_ws(char c) noexcept {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Single precision nearest to `d`, without the undefined out-of-range conversion.
float narrow_to_f32(double d) noexcept {
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX)) {
    // Round to nearest: from the midpoint between FLT_MAX and 2^128 on, infinity.
    const bool inf = std::fabs(d) >= 0x1.ffffffp127;
    const float m = inf ? std::numeric_limits<float>::infinity() : FLT_MAX;
    return std::signbit(d) ? -m : m;
  }
  return static_cast<float>(d);
}

float number_to_f32(const JsonReader::Number& n) noexcept {
  switch (n.type) {
    case JsonReader::Number::Type::unsigned_int: return narrow_to_f32(static_cast<double>(n.u));
    case JsonReader::Number::Type::signed_int: return narrow_to_f32(static_cast<double>(n.i));
    case JsonReader::Number::Type::floating: break;
  }
  return narrow_to_f32(n.f);
}

double number_to_f64(const JsonReader::Number& n) noexcept {
  switch (n.type) {
    case JsonReader::Number::Type::unsigned_int: return static_cast<double>(n.u);
    case JsonReader::Number::Type::signed_int: return static_cast<double>(n.i);
    case JsonReader::Number::Type::floating: break;
  }
  return n.f;
}

// "floating point `1000.0`": the display form with a decimal point kept visible.
std::string float_found_text(double f) {
  std::string s = format_f64_display(f);
  if (std::isfinite(f) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string number_found_text(const JsonReader::Number& n) {
  switch (n.type) {
    case JsonReader::Number::Type::unsigned_int: return fmt::format("integer `{}`", n.u);
    case JsonReader::Number::Type::signed_int: return fmt::format("integer `{}`", n.i);
    case JsonReader::Number::Type::floating: break;
  }
  return fmt::format("floating point `{}`", float_found_text(n.f));
}

}  // namespace

JsonError::JsonError(std::string reason, std::size_t line, std::size_t column)
    : Error(ErrorKind::Json, fmt::format("{} at line {} column {}", reason, line, column)),
      reason_(std::move(reason)),
      line_(line),
      column_(column) {}

JsonReader::JsonReader(std::string_view text) noexcept : text_(text) {}

void JsonReader::fail_at(std::size_t consumed, std::string reason) const {
  if (consumed > text_.size()) consumed = text_.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  throw JsonError(std::move(reason), line, consumed - line_start);
}

void JsonReader::fail(std::string reason) const { fail_at(pos_, std::move(reason)); }

void JsonReader::skip_ws() noexcept {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

JsonReader::Kind JsonReader::peek() {
  skip_ws();
  if (pos_ >= text_.size()) fail_at(text_.size(), std::string(kEofValue));
  switch (text_[pos_]) {
    case 'n': return Kind::null;
    case 't':
    case 'f': return Kind::boolean;
    case '"': return Kind::string;
    case '[': return Kind::array;
    case '{': return Kind::object;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Kind::number;
    default: break;
  }
  fail_at(pos_ + 1, "expected value");
}

void JsonReader::finish() {
  skip_ws();
  if (pos_ < text_.size()) fail_at(pos_ + 1, "trailing characters");
}

void JsonReader::expect_literal(std::string_view word) {
  for (char c : word) {
    if (pos_ >= text_.size()) fail_at(text_.size(), std::string(kEofValue));
    if (text_[pos_] != c) fail_at(pos_ + 1, "expected ident");
    ++pos_;
  }
}

JsonReader::Number JsonReader::scan_number() {
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= n) fail_at(n, std::string(kEofValue));
  std::uint64_t mantissa = 0;
  bool overflow = false;
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < n && is_digit(text_[pos_])) fail_at(pos_ + 1, "invalid number");
  } else if (is_digit(text_[pos_])) {
    while (pos_ < n && is_digit(text_[pos_])) {
      const unsigned d = static_cast<unsigned>(text_[pos_] - '0');
      if (mantissa > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      mantissa = mantissa * 10 + d;
      ++pos_;
    }
  } else {
    fail_at(pos_ + 1, "invalid number");
  }
  bool is_float = false;
  if (pos_ < n && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= n) fail_at(n, std::string(kEofValue));
    if (!is_digit(text_[pos_])) fail_at(pos_ + 1, "invalid number");
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n) fail_at(n, std::string(kEofValue));
    if (!is_digit(text_[pos_])) fail_at(pos_ + 1, "invalid number");
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }

  Number out{};
  if (!is_float && !overflow) {
    if (!negative) {
      out.type = Number::Type::unsigned_int;
      out.u = mantissa;
      return out;
    }
    if (mantissa != 0 && mantissa <= (std::uint64_t{1} << 63)) {
      out.type = Number::Type::signed_int;
      out.i = mantissa == (std::uint64_t{1} << 63)
                  ? std::numeric_limits<std::int64_t>::min()
                  : -static_cast<std::int64_t>(mantissa);
      return out;
    }
    // "-0" and negatives beyond the 64-bit range read as floats.
  }
  out.type = Number::Type::floating;
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec == std::errc::result_out_of_range) {
    // Tell underflow (reads as a signed zero) from overflow (an error) by the decimal
    // exponent of the first significant digit.
    const char* p = first + (negative ? 1 : 0);
    long long lead = 0;  // exponent of the first significant digit, before 'e'
    bool found = false;
    long long int_digits = 0;
    while (p < last && is_digit(*p)) {
      if (!found && *p != '0') {
        found = true;
        lead = 0;
      }
      if (found) ++int_digits;
      ++p;
    }
    if (found) {
      lead = int_digits - 1;
    } else if (p < last && *p == '.') {
      ++p;
      long long zeros = 0;
      while (p < last && *p == '0') {
        ++zeros;
        ++p;
      }
      lead = -(zeros + 1);
    }
    while (p < last && *p != 'e' && *p != 'E') ++p;
    long long exp = 0;
    if (p < last) {
      ++p;
      bool exp_negative = false;
      if (*p == '+' || *p == '-') exp_negative = *p++ == '-';
      while (p < last) {
        if (exp < 1000000000LL) exp = exp * 10 + (*p - '0');
        ++p;
      }
      if (exp_negative) exp = -exp;
    }
    if (lead + exp < 0) {
      value = negative ? -0.0 : 0.0;
    } else {
      fail_at(pos_, "number out of range");
    }
  } else if (ec != std::errc() || ptr != last) {
    fail_at(pos_, "invalid number");
  }
  out.f = value;
  return out;
}

void JsonReader::scan_string(std::string* out) {
  const std::size_t n = text_.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  ++pos_;  // opening quote
  for (;;) {
    const std::size_t run = pos_;
    while (pos_ < n) {
      const unsigned char c = bytes[pos_];
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    if (out && pos_ > run) out->append(text_.data() + run, pos_ - run);
    if (pos_ >= n) fail_at(n, std::string(kEofString));
    const unsigned char c = bytes[pos_];
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c < 0x20) {
      fail_at(pos_ + 1, "control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c >= 0x80) {
      std::size_t bad = 0;
      const std::size_t len = json_utf8::sequence_length(bytes + pos_, n - pos_, bad);
      if (len == 0) fail_at(pos_ + 1, "invalid UTF-8 in string");
      if (out) out->append(text_.data() + pos_, len);
      pos_ += len;
      continue;
    }
    // Backslash escape.
    ++pos_;
    if (pos_ >= n) fail_at(n, std::string(kEofString));
    const char e = text_[pos_++];
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: fail_at(pos_, "invalid escape");
    }
    if (simple) {
      if (out) out->push_back(simple);
      continue;
    }
    auto read_hex4 = [&]() -> char32_t {
      char32_t v = 0;
      for (int i = 0; i < 4; ++i) {
        if (pos_ >= n) fail_at(n, std::string(kEofString));
        const int h = hex_value(text_[pos_]);
        ++pos_;
        if (h < 0) fail_at(pos_, "invalid escape");
        v = (v << 4) | static_cast<char32_t>(h);
      }
      return v;
    };
    char32_t cp = read_hex4();
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail_at(pos_, "lone trailing surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (pos_ + 1 >= n || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
        if (pos_ >= n || (pos_ + 1 >= n && text_[pos_] == '\\'))
          fail_at(n, std::string(kEofString));
        fail_at(pos_, "lone leading surrogate in hex escape");
      }
      pos_ += 2;
      const char32_t low = read_hex4();
      if (low < 0xDC00 || low > 0xDFFF) fail_at(pos_, "lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out) append_utf8(*out, cp);
  }
}

void JsonReader::enter() {
  ++depth_;
  if (depth_ >= kDepthLimit) fail("recursion limit exceeded");
}

std::string JsonReader::describe_next(bool redact) {
  switch (peek()) {
    case Kind::null:
      expect_literal("null");
      return "null";
    case Kind::boolean: {
      const bool v = text_[pos_] == 't';
      expect_literal(v ? "true" : "false");
      if (redact) return "boolean";
      return v ? "boolean `true`" : "boolean `false`";
    }
    case Kind::number: {
      const Number num = scan_number();
      if (redact) return num.type == Number::Type::floating ? "floating point" : "integer";
      return number_found_text(num);
    }
    case Kind::string: {
      if (redact) {
        scan_string(nullptr);
        return "string";
      }
      std::string s;
      scan_string(&s);
      std::string found = "string ";
      append_json_string(found, s);
      return found;
    }
    case Kind::array: ++pos_; return "sequence";
    case Kind::object: ++pos_; return "map";
  }
  return "value";
}

void JsonReader::fail_invalid_type(std::string_view expected) {
  std::string found = describe_next(false);
  fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

void JsonReader::fail_invalid_type_redacted(std::string_view expected) {
  std::string found = describe_next(true);
  fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

bool JsonReader::read_null() {
  if (peek() != Kind::null) return false;
  expect_literal("null");
  return true;
}

bool JsonReader::read_bool(std::string_view expected) {
  if (peek() != Kind::boolean) fail_invalid_type(expected);
  const bool v = text_[pos_] == 't';
  expect_literal(v ? "true" : "false");
  return v;
}

std::string JsonReader::read_string(std::string_view expected) {
  if (peek() != Kind::string) fail_invalid_type(expected);
  std::string s;
  scan_string(&s);
  return s;
}

std::optional<std::string> JsonReader::read_optional_string(std::string_view expected) {
  if (read_null()) return std::nullopt;
  return read_string(expected);
}

std::uint32_t JsonReader::read_u32(std::string_view expected) {
  if (peek() != Kind::number) fail_invalid_type(expected);
  const Number n = scan_number();
  if (n.type == Number::Type::floating)
    fail(fmt::format("invalid type: {}, expected {}", number_found_text(n), expected));
  if (n.type == Number::Type::signed_int || n.u > std::numeric_limits<std::uint32_t>::max())
    fail(fmt::format("invalid value: {}, expected {}", number_found_text(n), expected));
  return static_cast<std::uint32_t>(n.u);
}

std::uint64_t JsonReader::read_u64(std::string_view expected) {
  if (peek() != Kind::number) fail_invalid_type(expected);
  const Number n = scan_number();
  if (n.type == Number::Type::floating)
    fail(fmt::format("invalid type: {}, expected {}", number_found_text(n), expected));
  if (n.type == Number::Type::signed_int)
    fail(fmt::format("invalid value: {}, expected {}", number_found_text(n), expected));
  return n.u;
}

std::int64_t JsonReader::read_i64(std::string_view expected) {
  if (peek() != Kind::number) fail_invalid_type(expected);
  const Number n = scan_number();
  if (n.type == Number::Type::floating)
    fail(fmt::format("invalid type: {}, expected {}", number_found_text(n), expected));
  if (n.type == Number::Type::signed_int) return n.i;
  if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    fail(fmt::format("invalid value: {}, expected {}", number_found_text(n), expected));
  return static_cast<std::int64_t>(n.u);
}

float JsonReader::read_f32(std::string_view expected) {
  if (peek() != Kind::number) fail_invalid_type(expected);
  return number_to_f32(scan_number());
}

double JsonReader::read_f64(std::string_view expected) {
  if (peek() != Kind::number) fail_invalid_type(expected);
  return number_to_f64(scan_number());
}

std::vector<float> JsonReader::read_f32_array(std::string_view expected,
                                              std::string_view element_expected) {
  if (peek() != Kind::array) fail_invalid_type(expected);
  ++pos_;
  enter();
  std::vector<float> out;
  const std::size_t n = text_.size();
  skip_ws();
  if (pos_ >= n) fail_at(n, std::string(kEofList));
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    return out;
  }
  for (;;) {
    skip_ws();
    if (pos_ >= n) fail_at(n, std::string(kEofValue));
    const char c = text_[pos_];
    if (c != '-' && !is_digit(c)) fail_invalid_type(element_expected);
    out.push_back(number_to_f32(scan_number()));
    skip_ws();
    if (pos_ >= n) fail_at(n, std::string(kEofList));
    const char d = text_[pos_];
    if (d == ',') {
      ++pos_;
      skip_ws();
      if (pos_ < n && text_[pos_] == ']') fail_at(pos_ + 1, "trailing comma");
      continue;
    }
    if (d == ']') {
      ++pos_;
      --depth_;
      return out;
    }
    fail_at(pos_ + 1, "expected `,` or `]`");
  }
}

nlohmann::json JsonReader::read_value() {
  switch (peek()) {
    case Kind::null:
      expect_literal("null");
      return nullptr;
    case Kind::boolean: {
      const bool v = text_[pos_] == 't';
      expect_literal(v ? "true" : "false");
      return v;
    }
    case Kind::number: {
      const Number n = scan_number();
      switch (n.type) {
        case Number::Type::unsigned_int: return n.u;
        case Number::Type::signed_int: return n.i;
        case Number::Type::floating: return n.f;
      }
      return nullptr;
    }
    case Kind::string: {
      std::string s;
      scan_string(&s);
      return s;
    }
    case Kind::array: {
      begin_array("a sequence");
      nlohmann::json arr = nlohmann::json::array();
      while (next_element()) arr.push_back(read_value());
      return arr;
    }
    case Kind::object: {
      begin_object("a map");
      nlohmann::json obj = nlohmann::json::object();
      std::string key;
      while (next_key(key)) {
        nlohmann::json v = read_value();
        obj[key] = std::move(v);
      }
      return obj;
    }
  }
  return nullptr;
}

void JsonReader::skip_value() {
  // Iterative: an explicit stack of open containers instead of recursion.
  std::string open;  // '[' or '{' per level
  const std::size_t n = text_.size();
  auto read_key = [&] {
    skip_ws();
    if (pos_ >= n) fail_at(n, std::string(kEofObject));
    if (text_[pos_] != '"') fail_at(pos_ + 1, "key must be a string");
    scan_string(nullptr);
    skip_ws();
    if (pos_ >= n) fail_at(n, std::string(kEofObject));
    if (text_[pos_] != ':') fail_at(pos_ + 1, "expected `:`");
    ++pos_;
  };
  for (;;) {
    // A value is expected here.
    switch (peek()) {
      case Kind::null: expect_literal("null"); break;
      case Kind::boolean: expect_literal(text_[pos_] == 't' ? "true" : "false"); break;
      case Kind::number: scan_number(); break;
      case Kind::string: scan_string(nullptr); break;
      case Kind::array:
        ++pos_;
        skip_ws();
        if (pos_ >= n) fail_at(n, std::string(kEofList));
        if (text_[pos_] == ']') {
          ++pos_;
          break;
        }
        open.push_back('[');
        continue;
      case Kind::object:
        ++pos_;
        skip_ws();
        if (pos_ >= n) fail_at(n, std::string(kEofObject));
        if (text_[pos_] == '}') {
          ++pos_;
          break;
        }
        open.push_back('{');
        read_key();
        continue;
    }
    // After a value: close what ends here, or move on to the next member.
    for (;;) {
      if (open.empty()) return;
      const bool is_array = open.back() == '[';
      skip_ws();
      if (pos_ >= n) fail_at(n, std::string(is_array ? kEofList : kEofObject));
      const char c = text_[pos_];
      if (c == (is_array ? ']' : '}')) {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (c != ',') fail_at(pos_ + 1, is_array ? "expected `,` or `]`" : "expected `,` or `}`");
      ++pos_;
      skip_ws();
      if (pos_ < n && text_[pos_] == (is_array ? ']' : '}')) fail_at(pos_ + 1, "trailing comma");
      if (!is_array) read_key();
      break;
    }
  }
}

void JsonReader::begin_array(std::string_view expected) {
  if (peek() != Kind::array) fail_invalid_type(expected);
  ++pos_;
  enter();
  first_ = true;
}

bool JsonReader::next_element() {
  const std::size_t n = text_.size();
  skip_ws();
  if (pos_ >= n) fail_at(n, std::string(kEofList));
  const char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    first_ = false;
    return false;
  }
  if (first_) {
    first_ = false;
    return true;
  }
  if (c != ',') fail_at(pos_ + 1, "expected `,` or `]`");
  ++pos_;
  skip_ws();
  if (pos_ < n && text_[pos_] == ']') fail_at(pos_ + 1, "trailing comma");
  return true;
}

void JsonReader::end_array_exact() {
  const std::size_t n = text_.size();
  skip_ws();
  if (pos_ >= n) fail_at(n, std::string(kEofList));
  const char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    return;
  }
  if (c == ',') {
    ++pos_;
    skip_ws();
    if (pos_ < n && text_[pos_] == ']') fail_at(pos_ + 1, "trailing comma");
    fail_at(pos_ < n ? pos_ + 1 : n, "trailing characters");
  }
  fail_at(pos_ + 1, "trailing characters");
}

void JsonReader::begin_object(std::string_view expected) {
  if (peek() != Kind::object) fail_invalid_type(expected);
  ++pos_;
  enter();
  first_ = true;
}

bool JsonReader::next_key(std::string& key) {
  const std::size_t n = text_.size();
  skip_ws();
  if (pos_ >= n) fail_at(n, std::string(kEofObject));
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    --depth_;
    first_ = false;
    return false;
  }
  if (first_) {
    first_ = false;
  } else {
    if (c != ',') fail_at(pos_ + 1, "expected `,` or `}`");
    ++pos_;
    skip_ws();
    if (pos_ >= n) fail_at(n, std::string(kEofObject));
    c = text_[pos_];
    if (c == '}') fail_at(pos_ + 1, "trailing comma");
  }
  if (c != '"') fail_at(pos_ + 1, "key must be a string");
  key.clear();
  scan_string(&key);
  skip_ws();
  if (pos_ >= n) fail_at(n, std::string(kEofObject));
  if (text_[pos_] != ':') fail_at(pos_ + 1, "expected `:`");
  ++pos_;
  return true;
}

namespace json_detail {

void fail_invalid_length(const JsonReader& r, std::size_t position, std::string_view record_name,
                         std::size_t field_count) {
  r.fail(fmt::format("invalid length {}, expected {} with {} element{}", position, record_name,
                     field_count, field_count == 1 ? "" : "s"));
}

void fail_missing_field(const JsonReader& r, std::string_view key) {
  r.fail(fmt::format("missing field `{}`", key));
}

void fail_duplicate_field(const JsonReader& r, std::string_view key) {
  r.fail(fmt::format("duplicate field `{}`", key));
}

}  // namespace json_detail

nlohmann::json parse_json_value(std::string_view text) {
  JsonReader r(text);
  nlohmann::json v = r.read_value();
  r.finish();
  return v;
}

}  // namespace vyrn
