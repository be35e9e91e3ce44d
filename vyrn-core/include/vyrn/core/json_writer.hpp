#pragma once
// JSON writer.
//
// - Free values (nlohmann::json, built at run time) are written with object keys in
//   ascending byte order; request bodies are written field by field with JsonWriter,
//   in the order their records declare.
// - Numbers: integers in decimal; a 64-bit float in its shortest round-trip form with
//   ".0" for a whole number and an exponent outside the plain range (1.0, 0.1, 1e20,
//   1e-7); a 32-bit float likewise by its own shortest digits; a float that is not
//   finite is written as null.
// - Strings: `"` and `\` escaped, \b \f \n \r \t, other control characters as \u00XX,
//   everything else as is. Invalid UTF-8 is replaced by U+FFFD, so writing never throws.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vyrn {

// Shortest round-trip texts in JSON number form (nothing for a non-finite value: the
// callers write null).
std::string format_json_f32(float value);
std::string format_json_f64(double value);

// The display form of a 64-bit float: shortest round-trip digits, never an exponent,
// no fractional part when integral: 2.0 -> "2", -0.25 -> "-0.25",
// 1e20 -> "100000000000000000000". Non-finite values give "inf", "-inf", "NaN".
std::string format_f64_display(double value);

// Appends `text` as a JSON string literal (quotes included).
void append_json_string(std::string& out, std::string_view text);

// Compact text of a free value: no blanks, keys ascending.
std::string write_json(const nlohmann::json& value);
// Pretty text: two spaces per level, "key": value, empty containers as [] and {}.
std::string write_json_pretty(const nlohmann::json& value);

// Streaming writer for declared bodies. Commas are placed automatically.
class JsonWriter {
 public:
  JsonWriter() = default;

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The key of the next member (inside an object).
  JsonWriter& key(std::string_view name);

  JsonWriter& null();
  JsonWriter& boolean(bool value);
  JsonWriter& string(std::string_view value);
  JsonWriter& unsigned_int(std::uint64_t value);
  JsonWriter& signed_int(std::int64_t value);
  JsonWriter& f32(float value);
  JsonWriter& f64(double value);
  JsonWriter& f32_array(const float* data, std::size_t count);
  JsonWriter& f32_array(const std::vector<float>& values) {
    return f32_array(values.data(), values.size());
  }
  // A free value, keys ascending.
  JsonWriter& value(const nlohmann::json& value);

  const std::string& text() const noexcept { return out_; }
  std::string take() noexcept { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  // One entry per open container: true until its first member is written.
  std::vector<bool> first_;
  bool after_key_ = false;
};

}  // namespace vyrn
