#pragma once
// Text utilities shared by every component: Unicode trimming and lower-casing,
// UTF-8 validation and lossy decoding.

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

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view bytes) noexcept;

// Decodes UTF-8, replacing each maximal ill-formed subpart with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace vyrn
