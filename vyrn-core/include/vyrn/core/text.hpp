#pragma once
// Text utilities shared by every component: Unicode trimming and lower-casing,
// ASCII case folding, UTF-8 validation and lossy decoding.

#include <string>
#include <string_view>

namespace vyrn {

// True when the code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp) noexcept;

// Removes every leading and trailing character with the White_Space property.
// Bytes that are not valid UTF-8 stop the trimming at that end.
std::string_view trim_white_space(std::string_view text) noexcept;

// Full Unicode lower-casing (root locale, context-sensitive final sigma),
// as Python's str.lower() does it. Invalid UTF-8 is first decoded lossily.
std::string to_lower(std::string_view text);

// A–Z to a–z, every other byte as it is. Names of the protocol and of our settings
// (level words, URL schemes, header names) are folded with these, never with the C
// library's tolower: that follows the process's locale, and in a Turkish one 'I' is not
// the upper case of 'i'.
constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept;

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view bytes) noexcept;

// Decodes UTF-8, replacing each maximal ill-formed subpart with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace vyrn
