#include <vyrn/core/text.hpp>
#include <vyrn/core/uuid.hpp>

#include <gtest/gtest.h>

#include <string>

namespace vyrn {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\r\v\f x \n", "x"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},          // NBSP, ideographic space
      {"\xE2\x80\x83x\xE2\x80\xA8\xC2\x85", "x"},  // em space, line separator, NEL
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},      // zero-width space is not White_Space
      {"", ""},
      {" \n ", ""},
      {"\xFF x ", "\xFF x"},                    // ill-formed bytes stop trimming
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(Text, LowerCasingMatchesFullUnicodeRules) {
  // Expected values are what Python's str.lower() gives.
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"ABC", "abc"},
      {"Stra\xC3\x9F" "e", "stra\xC3\x9F" "e"},                 // ß unchanged
      {"\xE1\xBA\x9E", "\xC3\x9F"},                             // ẞ -> ß
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                  // İ -> i + combining dot
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // final sigma
      {"\xCE\xA3", "\xCF\x83"},                                 // lone sigma is not final
      {"A\xCE\xA3" "b", "a\xCF\x83" "b"},                       // medial sigma
      {"\xCE\xA3\xCE\x91\xCE\xA3 \xCE\xA3\xCE\x91\xCE\xA3",
       "\xCF\x83\xCE\xB1\xCF\x82 \xCF\x83\xCE\xB1\xCF\x82"},
      {"\xCE\x91\xCE\xA3.", "\xCE\xB1\xCF\x82."},
      {"\xC7\x85", "\xC7\x86"},                                 // title-case digraph
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                 // Deseret, outside the BMP
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                         // full-width A
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(Text, LossyDecodingReplacesMaximalSubparts) {
  struct Case {
    std::string in, out;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xE2\x82", R},                      // truncated 3-byte sequence: one subpart
      {"\xE2\x82" "A", R + "A"},
      {"\xF0\x9F\x98", R},                  // truncated 4-byte sequence
      {"\xED\xA0\x80", R + R + R},          // surrogate: each byte on its own
      {"\xC0\xAF", R + R},                  // overlong
      {"\xF4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
      {"\x80\x80", R + R},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Uuid, TextForms) {
  const std::string canonical = "0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b";
  const char* accepted[] = {
      "0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b",
      "0190A5B2-7C3D-7E4F-8A1B-2C3D4E5F6A7B",
      "0190a5b27c3d7e4f8a1b2c3d4e5f6a7b",
      "{0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b}",
      "urn:uuid:0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b",
  };
  for (const char* text : accepted) {
    const auto id = Uuid::parse(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->to_string(), canonical);
  }
  const char* refused[] = {
      "",
      "0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7",
      "0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7bb",
      "0190a5b2_7c3d-7e4f-8a1b-2c3d4e5f6a7b",
      "0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7g",
      " 0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b",
      "{0190a5b27c3d7e4f8a1b2c3d4e5f6a7b}",
      "URN:UUID:0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b",
      "0190a5b2-7c3d7-e4f-8a1b-2c3d4e5f6a7b",
  };
  for (const char* text : refused) EXPECT_FALSE(Uuid::parse(text)) << text;
}

}  // namespace
}  // namespace vyrn
