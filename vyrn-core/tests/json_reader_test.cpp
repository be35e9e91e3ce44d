#include <vyrn/core/json_reader.hpp>
#include <vyrn/core/json_writer.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>

namespace vyrn {
namespace {

std::string parse_failure(std::string_view text) {
  try {
    parse_json_value(text);
  } catch (const JsonError& e) {
    return e.message();
  }
  return "<no error>";
}

TEST(JsonReaderTest, MalformedTextFailsWithReasonAndPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{\"a\":1}x", "trailing characters at line 1 column 8"},
      {"{\"a\":1}\n\n  {}", "trailing characters at line 3 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"NaN", "expected value at line 1 column 1"},
      {"Infinity", "expected value at line 1 column 1"},
      {"'a'", "expected value at line 1 column 1"},
      {"// note\n{}", "expected value at line 1 column 1"},
      {"[1,,2]", "expected value at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5e309", "number out of range at line 1 column 8"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                   "column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"a\xff\"", "invalid UTF-8 in string at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in string at line 1 column 2"},  // encoded surrogate
      {"\"\xc0\xaf\"", "invalid UTF-8 in string at line 1 column 2"},      // overlong
      {"\"\xe2\x82\"", "invalid UTF-8 in string at line 1 column 2"},      // truncated
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},             // byte-order mark
  };
  for (const auto& c : cases) EXPECT_EQ(parse_failure(c.text), c.message) << c.text;
}

TEST(JsonReaderTest, FreeValuesKeepNumberKinds) {
  using T = nlohmann::json::value_t;
  struct Case {
    std::string text;
    T type;
    std::string written;  // compact text as the writer gives it back
  };
  const Case cases[] = {
      {"0", T::number_unsigned, "0"},
      {"18446744073709551615", T::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", T::number_float, "1.8446744073709552e19"},
      {"-1", T::number_integer, "-1"},
      {"-9223372036854775808", T::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", T::number_float, "-9.223372036854776e18"},
      {"-0", T::number_float, "-0.0"},
      {"1.0", T::number_float, "1.0"},
      {"2e0", T::number_float, "2.0"},
      {"1e-400", T::number_float, "0.0"},
      {"-0.0001e-400", T::number_float, "-0.0"},
      {"123456789012345678901234567890e-360", T::number_float, "0.0"},
      {"\"\\ud83d\\ude00 \\u00e9\\n\\/\"", T::string, "\"\xF0\x9F\x98\x80 \xC3\xA9\\n/\""},
      {" [ true , false , null ] ", T::array, "[true,false,null]"},
      {"{\"b\":1,\"a\":{\"y\":[],\"x\":{}}}", T::object, "{\"a\":{\"x\":{},\"y\":[]},\"b\":1}"},
      {"{\"a\":1,\"a\":2}", T::object, "{\"a\":2}"},
  };
  for (const auto& c : cases) {
    const nlohmann::json v = parse_json_value(c.text);
    EXPECT_EQ(v.type(), c.type) << c.text;
    EXPECT_EQ(write_json(v), c.written) << c.text;
  }
  EXPECT_TRUE(std::signbit(parse_json_value("-1e-400").get<double>()));
}

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

struct Holder {
  int x = 0;
};
constexpr JsonRecord<Holder, 1> kHolder{
    "struct Holder",
    {{{"x", FieldRule::defaulted, [](JsonReader& r, Holder& h) { h.x = int(r.read_u32()); }}}}};

TEST(JsonReaderTest, NestingLimitAppliesToReadDataOnly) {
  EXPECT_NO_THROW(parse_json_value(nested(127)));
  EXPECT_EQ(parse_failure(nested(128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(parse_failure(std::string(200000, '[')),
            "recursion limit exceeded at line 1 column 128");

  // The value of an unknown key is skipped without recursion, however deep.
  const std::string deep = "{\"junk\":" + nested(100000) + ",\"x\":7}";
  EXPECT_EQ(read_json_record(deep, kHolder).x, 7);
  // ...but it must still be well-formed.
  try {
    read_json_record("{\"junk\":[[{\"a\" 1}]],\"x\":7}", kHolder);
    FAIL();
  } catch (const JsonError& e) {
    EXPECT_EQ(e.message(), "expected `:` at line 1 column 16");
  }
  try {
    read_json_record("{\"junk\":[1,],\"x\":7}", kHolder);
    FAIL();
  } catch (const JsonError& e) {
    EXPECT_EQ(e.reason(), "trailing comma");
  }
}

template <class F>
std::string read_failure(std::string_view text, F read) {
  try {
    JsonReader r(text);
    read(r);
    r.finish();
  } catch (const JsonError& e) {
    return e.message();
  }
  return "<no error>";
}

TEST(JsonReaderTest, NumberTargetsReportTypeAndRange) {
  auto u32 = [](JsonReader& r) { r.read_u32(); };
  auto u64 = [](JsonReader& r) { r.read_u64(); };
  auto f64 = [](JsonReader& r) { r.read_f64(); };
  EXPECT_EQ(read_failure("1000.0", u32),
            "invalid type: floating point `1000.0`, expected an unsigned 32-bit integer at line "
            "1 column 6");
  EXPECT_EQ(read_failure("1e3", u32),
            "invalid type: floating point `1000.0`, expected an unsigned 32-bit integer at line "
            "1 column 3");
  EXPECT_EQ(read_failure("-1", u32),
            "invalid value: integer `-1`, expected an unsigned 32-bit integer at line 1 column 2");
  EXPECT_EQ(read_failure("4294967296", u32),
            "invalid value: integer `4294967296`, expected an unsigned 32-bit integer at line 1 "
            "column 10");
  EXPECT_EQ(read_failure("4294967295", u32), "<no error>");
  EXPECT_EQ(read_failure("18446744073709551615", u64), "<no error>");
  EXPECT_EQ(read_failure("2.5", u64),
            "invalid type: floating point `2.5`, expected an unsigned 64-bit integer at line 1 "
            "column 3");
  EXPECT_EQ(read_failure("\"7\"", f64),
            "invalid type: string \"7\", expected a 64-bit float at line 1 column 3");
  EXPECT_EQ(read_failure("true", f64),
            "invalid type: boolean `true`, expected a 64-bit float at line 1 column 4");
  EXPECT_EQ(read_failure("null", f64), "invalid type: null, expected a 64-bit float at line 1 column 4");
  EXPECT_EQ(read_failure("[1]", f64), "invalid type: sequence, expected a 64-bit float at line 1 column 1");
  EXPECT_EQ(read_failure("{}", f64), "invalid type: map, expected a 64-bit float at line 1 column 1");
  EXPECT_EQ(read_failure("1e300", u32),
            "invalid type: floating point `1" + std::string(300, '0') +
                ".0`, expected an unsigned 32-bit integer at line 1 column 5");

  struct F32Case {
    std::string text;
    float value;
  };
  const F32Case f32_cases[] = {
      {"1", 1.0f},
      {"-2", -2.0f},
      {"0.1", 0.1f},
      {"3.4028235e38", FLT_MAX},
      {"3.40282356e38", FLT_MAX},  // below the rounding midpoint
      {"1e39", std::numeric_limits<float>::infinity()},
      {"-1e300", -std::numeric_limits<float>::infinity()},
      {"1e-50", 0.0f},
  };
  for (const auto& c : f32_cases) {
    JsonReader r(c.text);
    EXPECT_EQ(r.read_f32(), c.value) << c.text;
  }
}

TEST(JsonReaderTest, FloatArraysReadStraightIntoFloats) {
  JsonReader r(" [1, -2.5 ,3e-2,0 ,-0.0, 1e39] ");
  const std::vector<float> v = r.read_f32_array();
  r.finish();
  ASSERT_EQ(v.size(), 6u);
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_EQ(v[1], -2.5f);
  EXPECT_EQ(v[2], 0.03f);
  EXPECT_EQ(v[3], 0.0f);
  EXPECT_TRUE(std::signbit(v[4]));
  EXPECT_TRUE(std::isinf(v[5]));

  auto arr = [](JsonReader& rr) { rr.read_f32_array(); };
  EXPECT_EQ(read_failure("[]", arr), "<no error>");
  EXPECT_EQ(read_failure("[1,]", arr), "trailing comma at line 1 column 4");
  EXPECT_EQ(read_failure("[1 2]", arr), "expected `,` or `]` at line 1 column 4");
  EXPECT_EQ(read_failure("[1,\"a\"]", arr),
            "invalid type: string \"a\", expected a 32-bit float at line 1 column 6");
  EXPECT_EQ(read_failure("[1,null]", arr),
            "invalid type: null, expected a 32-bit float at line 1 column 7");
  EXPECT_EQ(read_failure("null", arr), "invalid type: null, expected a sequence at line 1 column 4");
  EXPECT_EQ(read_failure("[1,2", arr), "EOF while parsing a list at line 1 column 4");

  // Same values as the 64-bit reading narrowed, over many random texts.
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> dist(-2.0, 2.0);
  nlohmann::json expected = nlohmann::json::array();
  for (int i = 0; i < 5000; ++i) expected.push_back(dist(rng) * std::pow(10.0, int(rng() % 20) - 10));
  const std::string text = expected.dump();
  JsonReader big(text);
  const std::vector<float> got = big.read_f32_array();
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(got[i], static_cast<float>(expected[i].get<double>())) << i;
}

}  // namespace
}  // namespace vyrn
