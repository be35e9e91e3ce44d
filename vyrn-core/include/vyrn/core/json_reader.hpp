#pragma once
// Strict pull reader for JSON that comes from outside (configuration, service replies,
// chat-model replies, caller-supplied metadata and filters).
//
// - Exactly RFC 8259: no comments, no trailing commas, no NaN/Infinity, strings must be
//   valid UTF-8 with control characters escaped, surrogate escapes must pair.
// - Every failure throws JsonError, printed as "{reason} at line {L} column {C}". Lines
//   count from 1; the column is the number of bytes consumed on the current line (0 at
//   the start of a line).
// - Containers of the data that is read nest at most 127 levels deep; the 128th fails
//   with "recursion limit exceeded". Values of skipped keys are skipped without
//   recursion and without a limit (they must still be well-formed).
// - Numbers keep three kinds: unsigned integer, signed (negative) integer and float.
//   An integer beyond the 64-bit range becomes a float; a float that underflows reads
//   as +-0, only overflow fails ("number out of range").
//
// Declared records are read with JsonRecord (below): from an object by key, or from an
// array by position, with the duplicate, missing-field and length checks.

#include <vyrn/core/error.hpp>

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyrn {

// A reading failure: reason plus position. message() is "{reason} at line {L} column {C}";
// the kind is ErrorKind::Json, so an uncaught reading error still prints sensibly.
class JsonError : public Error {
 public:
  JsonError(std::string reason, std::size_t line, std::size_t column);

  const std::string& reason() const noexcept { return reason_; }
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }

 private:
  std::string reason_;
  std::size_t line_;
  std::size_t column_;
};

class JsonReader {
 public:
  // Nesting limit: containers on this level (counted from 1) fail.
  static constexpr std::size_t kDepthLimit = 128;

  enum class Kind { null, boolean, number, string, array, object };

  // The reader does not copy the text: it must outlive the reader.
  explicit JsonReader(std::string_view text) noexcept;

  // Skips white space and tells what the next value is, consuming nothing of it.
  // End of text fails with "EOF while parsing a value", a character that cannot start
  // a value with "expected value".
  Kind peek();

  // After the whole value: only JSON white space may follow ("trailing characters").
  void finish();

  // Scalars. Each fails with "invalid type: {found}, expected {expected}" when the next
  // value has another JSON kind (the value is read to be described), and with
  // "invalid value: ..." for an integer outside the target range.
  bool read_bool(std::string_view expected = "a boolean");
  std::string read_string(std::string_view expected = "a string");
  std::uint32_t read_u32(std::string_view expected = "an unsigned 32-bit integer");
  std::uint64_t read_u64(std::string_view expected = "an unsigned 64-bit integer");
  std::int64_t read_i64(std::string_view expected = "a 64-bit integer");
  // Any JSON number, narrowed from the 64-bit value to single precision.
  float read_f32(std::string_view expected = "a 32-bit float");
  double read_f64(std::string_view expected = "a 64-bit float");
  // Consumes a JSON null and returns true; leaves any other value in place.
  bool read_null();
  // JSON null gives nothing; anything else is read as a string.
  std::optional<std::string> read_optional_string(std::string_view expected = "a string");

  // An array of numbers straight into floats, in one linear pass (embedding vectors).
  std::vector<float> read_f32_array(std::string_view expected = "a sequence",
                                    std::string_view element_expected = "a 32-bit float");

  // Any JSON value as a free value (nlohmann::json, number kinds kept). Held to the
  // nesting limit; a key repeated in one object keeps its last value.
  nlohmann::json read_value();

  // Reads over one well-formed value of any depth and drops it.
  void skip_value();

  // Containers of declared data, counted against the nesting limit.
  // begin_* fails with the invalid type message naming `expected` for any other kind.
  void begin_array(std::string_view expected);
  // True when another element follows (the reader then stands before it); false after
  // consuming the closing bracket.
  bool next_element();
  void begin_object(std::string_view expected);
  // Reads the next key and its colon into `key` and returns true, or consumes the
  // closing brace and returns false.
  bool next_key(std::string& key);
  // After the last declared element of a positional record: requires the closing
  // bracket ("trailing comma" / "trailing characters" otherwise).
  void end_array_exact();

  // Builds the failure at the reader's current position (everything consumed so far).
  [[noreturn]] void fail(std::string reason) const;
  // Reads the next value and fails with "invalid type: {found}, expected {expected}".
  [[noreturn]] void fail_invalid_type(std::string_view expected);
  // The secret-safe variant: the found value is named by its kind only.
  [[noreturn]] void fail_invalid_type_redacted(std::string_view expected);

  // Bytes consumed so far.
  std::size_t offset() const noexcept { return pos_; }
  // Current container depth of the data being read.
  std::size_t depth() const noexcept { return depth_; }

  // Number token as read by the scanner (public for the record helpers).
  struct Number {
    enum class Type { unsigned_int, signed_int, floating } type;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
  };

 private:
  void skip_ws() noexcept;
  [[noreturn]] void fail_at(std::size_t consumed, std::string reason) const;
  void expect_literal(std::string_view word);
  Number scan_number();
  void scan_string(std::string* out);
  void enter();
  std::string describe_next(bool redact);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  bool first_ = false;  // a container was just opened: no comma before its first item
};

// How a declared field behaves when it is left out.
enum class FieldRule {
  required,   // keyed: "missing field `k`"; positional: invalid length
  optional,   // keyed: stays absent; positional: invalid length
  defaulted,  // both forms: keeps the record's initial value
};

template <class T>
struct JsonField {
  std::string_view name;
  FieldRule rule;
  void (*read)(JsonReader&, T&);
};

// The shape of a declared record: its name ("struct LlmConfig") and its fields in
// declared order. Reading follows these rules:
// - an object: keys matched exactly after unescaping; an unknown key's value is skipped;
//   a known key seen twice fails with "duplicate field `k`" before its second value;
//   at the closing brace the first missing required field fails "missing field `k`";
// - an array: the elements are the fields in order; when it ends early each remaining
//   defaulted field keeps its initial value up to the first field that is not
//   defaulted: "invalid length {pos}, expected struct X with N elements"; an extra
//   element fails "trailing characters" ("trailing comma" for ",]");
// - any other value: "invalid type: {found}, expected struct X".
template <class T, std::size_t N>
struct JsonRecord {
  std::string_view name;  // "struct LlmConfig"
  std::array<JsonField<T>, N> fields;

  // Position of the field named `key`, or nothing for a key to ignore.
  std::optional<std::size_t> field_id(std::string_view key) const noexcept {
    for (std::size_t i = 0; i < N; ++i)
      if (fields[i].name == key) return i;
    return std::nullopt;
  }

  T read(JsonReader& r, T initial = T{}) const;
};

namespace json_detail {
// "invalid length 3, expected struct X with 5 elements"
[[noreturn]] void fail_invalid_length(const JsonReader& r, std::size_t position,
                                      std::string_view record_name, std::size_t field_count);
[[noreturn]] void fail_missing_field(const JsonReader& r, std::string_view key);
[[noreturn]] void fail_duplicate_field(const JsonReader& r, std::string_view key);
}  // namespace json_detail

template <class T, std::size_t N>
T JsonRecord<T, N>::read(JsonReader& r, T value) const {
  const auto kind = r.peek();
  if (kind == JsonReader::Kind::object) {
    r.begin_object(name);
    std::array<bool, N> seen{};
    std::string key;
    while (r.next_key(key)) {
      auto id = field_id(key);
      if (!id) {
        r.skip_value();
        continue;
      }
      if (seen[*id]) json_detail::fail_duplicate_field(r, key);
      seen[*id] = true;
      fields[*id].read(r, value);
    }
    for (std::size_t i = 0; i < N; ++i)
      if (!seen[i] && fields[i].rule == FieldRule::required)
        json_detail::fail_missing_field(r, fields[i].name);
    return value;
  }
  if (kind == JsonReader::Kind::array) {
    r.begin_array(name);
    for (std::size_t i = 0; i < N; ++i) {
      if (!r.next_element()) {
        for (std::size_t j = i; j < N; ++j)
          if (fields[j].rule != FieldRule::defaulted)
            json_detail::fail_invalid_length(r, j, name, N);
        return value;
      }
      fields[i].read(r, value);
    }
    r.end_array_exact();
    return value;
  }
  r.fail_invalid_type(name);
}

// A list of declared values: a JSON array (anything else, null included, fails with
// the invalid type message expecting "a sequence"); each element read by `read_one`.
template <class T, class F>
std::vector<T> read_json_list(JsonReader& r, F&& read_one) {
  r.begin_array("a sequence");
  std::vector<T> out;
  while (r.next_element()) out.push_back(read_one(r));
  return out;
}

// Whole texts: one value, then only white space.
nlohmann::json parse_json_value(std::string_view text);

template <class T, std::size_t N>
T read_json_record(std::string_view text, const JsonRecord<T, N>& record) {
  JsonReader r(text);
  T value = record.read(r);
  r.finish();
  return value;
}

}  // namespace vyrn
