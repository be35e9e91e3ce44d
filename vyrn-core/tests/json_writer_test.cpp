#include <vyrn/core/json_reader.hpp>
#include <vyrn/core/json_writer.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace vyrn {
namespace {

constexpr float kNanF = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string f32_text(float f) { return JsonWriter().f32(f).take(); }
std::string f64_text(double f) { return JsonWriter().f64(f).take(); }

TEST(JsonWriterTest, SingleFloatsInShortestRoundTripForm) {
  struct Case {
    float value;
    std::string text;
  };
  const Case cases[] = {
      {123456790.0f, "123456790.0"},
      {0.1f, "0.1"},
      {1e-7f, "1e-7"},
      {1.0f, "1.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {0.7f, "0.7"},
      {1.5e-6f, "0.0000015"},
      {1e13f, "1e13"},
      {1234567e6f, "1234567000000.0"},
      {FLT_MAX, "3.4028235e38"},
      {1e-45f, "1e-45"},
      {kNanF, "null"},
      {kInfF, "null"},
      {-kInfF, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(f32_text(c.value), c.text) << c.text;
}

TEST(JsonWriterTest, DoublesInShortestRoundTripForm) {
  struct Case {
    double value;
    std::string text;
  };
  const Case cases[] = {
      {1e23, "1e23"},
      {1e-7, "1e-7"},
      {0.0000001, "1e-7"},
      {0.1, "0.1"},
      {0.5, "0.5"},
      {2.0, "2.0"},
      {1e20, "1e20"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {0.00001, "0.00001"},
      {123.456, "123.456"},
      {-1.5e300, "-1.5e300"},
      {0.1 + 0.2, "0.30000000000000004"},
      {kNan, "null"},
      {kInf, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(f64_text(c.value), c.text) << c.text;
}

TEST(JsonWriterTest, DisplayFormNeverUsesAnExponent) {
  struct Case {
    double value;
    std::string text;
  };
  const Case cases[] = {
      {2.0, "2"},
      {1.5, "1.5"},
      {-0.25, "-0.25"},
      {1e20, "100000000000000000000"},
      {1e23, "100000000000000000000000"},
      {1e-7, "0.0000001"},
      {0.0, "0"},
      {123456.75, "123456.75"},
      {0.1 + 0.2, "0.30000000000000004"},
      {kNan, "NaN"},
      {-kInf, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64_display(c.value), c.text) << c.text;
}

TEST(JsonWriterTest, WrittenFloatsReadBackToTheSameBits) {
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::uint32_t bits = rng();
    float f = std::bit_cast<float>(bits);
    if (!std::isfinite(f)) continue;
    const std::string text = f32_text(f);
    JsonReader r(text);
    const float back = r.read_f32();
    ASSERT_EQ(std::bit_cast<std::uint32_t>(back), bits) << text;
  }
  std::mt19937_64 rng64(11);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng64();
    double d = std::bit_cast<double>(bits);
    if (!std::isfinite(d)) continue;
    const std::string text = f64_text(d);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(parse_json_value(text).get<double>()), bits) << text;
  }
}

TEST(JsonWriterTest, FreeValuesSortKeysAndNeverThrowOnBadText) {
  nlohmann::json v = {
      {"b", 1},
      {"a", {{"d", {1, 2.5, kNan}}, {"c", "x"}}},
      {"\xc3\xa9", true},
      {"Z", nullptr},
  };
  EXPECT_EQ(write_json(v), "{\"Z\":null,\"a\":{\"c\":\"x\",\"d\":[1,2.5,null]},\"b\":1,\"\xc3\xa9\":true}");

  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f\x01\x1f\x7f", "\"\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"\xe2\x82", "\"\xef\xbf\xbd\""},                                    // truncated sequence
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},        // encoded surrogate
      {std::string("nul\0l", 5), "\"nul\\u0000l\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.written);
  }
  // A string with invalid bytes inside a stored value: written, never thrown.
  nlohmann::json stored = {{"text", std::string("bad \xc0 byte")}};
  EXPECT_EQ(write_json(stored), "{\"text\":\"bad \xef\xbf\xbd byte\"}");
}

TEST(JsonWriterTest, PrettyFormIndentsTwoSpaces) {
  nlohmann::json v = {{"b", nlohmann::json::array()}, {"a", {1, nlohmann::json::object(), "x"}}};
  EXPECT_EQ(write_json_pretty(v),
            "{\n  \"a\": [\n    1,\n    {},\n    \"x\"\n  ],\n  \"b\": []\n}");
  EXPECT_EQ(write_json_pretty(nlohmann::json::object()), "{}");
}

TEST(JsonWriterTest, DeclaredBodiesKeepTheirFieldOrder) {
  JsonWriter w;
  const std::vector<float> vec{0.5f, kNanF, 3.0f};
  w.begin_object()
      .key("model").string("m1")
      .key("messages").begin_array()
          .begin_object().key("role").string("user").key("content").string("hi").end_object()
          .begin_object().end_object()
      .end_array()
      .key("temperature").f32(0.7f)
      .key("max_tokens").unsigned_int(1000)
      .key("vector").f32_array(vec)
      .key("offset").signed_int(-3)
      .key("extra").value(nlohmann::json{{"z", 1}, {"a", false}})
      .key("empty").f32_array(nullptr, 0)
      .key("none").null()
      .end_object();
  EXPECT_EQ(w.text(),
            "{\"model\":\"m1\",\"messages\":[{\"role\":\"user\",\"content\":\"hi\"},{}],"
            "\"temperature\":0.7,\"max_tokens\":1000,\"vector\":[0.5,null,3.0],\"offset\":-3,"
            "\"extra\":{\"a\":false,\"z\":1},\"empty\":[],\"none\":null}");
}

}  // namespace
}  // namespace vyrn
