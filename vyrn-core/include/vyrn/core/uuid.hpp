#pragma once
// 128-bit identifiers: memories and history rows are version-7 UUIDs.

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vyrn {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Lower-case hyphenated form, 36 characters.
  std::string to_string() const;
  // Reads the hyphenated form, 32 plain hex digits, the braced form or the
  // "urn:uuid:" form, in either case. Anything else gives nothing.
  static std::optional<Uuid> parse(std::string_view text) noexcept;

  bool is_nil() const noexcept;
  unsigned version() const noexcept { return bytes[6] >> 4; }

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// A new version-7 UUID (RFC 9562): 48 bits of Unix milliseconds, then bits from the
// operating system's random source. Ids made in one process strictly increase, also
// within one millisecond and across threads.
Uuid new_memory_id();

}  // namespace vyrn

template <>
struct std::hash<vyrn::Uuid> {
  std::size_t operator()(const vyrn::Uuid& id) const noexcept {
    std::uint64_t a, b;
    std::memcpy(&a, id.bytes.data(), 8);
    std::memcpy(&b, id.bytes.data() + 8, 8);
    return std::hash<std::uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};
