#pragma once
// UTF-8 sequence checks shared by the JSON reader and writer.

#include <cstddef>

namespace vyrn::json_utf8 {

// Looks at the sequence starting at p[0] (a byte >= 0x80), with n bytes available.
// Returns its length when it is one well-formed sequence (no overlongs, no surrogates,
// nothing above U+10FFFF); otherwise returns 0 and sets `bad` to the length of the
// maximal ill-formed subpart (at least 1), which a lossy decoder replaces by U+FFFD.
inline std::size_t sequence_length(const unsigned char* p, std::size_t n,
                                   std::size_t& bad) noexcept {
  const unsigned char b0 = p[0];
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i < need; ++i) {
    if (i >= n) break;
    const unsigned char b = p[i];
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  if (i == need) return need;
  bad = i;
  return 0;
}

}  // namespace vyrn::json_utf8
