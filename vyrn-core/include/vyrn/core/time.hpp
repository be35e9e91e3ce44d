#pragma once
// UTC time texts ("%Y-%m-%dT%H:%M:%SZ", whole seconds) and their lenient reader.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyrn {

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ"; a clock before 1970 gives the epoch.
std::string now_timestamp();
// The current UTC date as "YYYY-MM-DD", by the same clock and rule.
std::string today_date();

// Formatting of a count of seconds since the epoch (negative counts give the epoch).
std::string format_timestamp(std::int64_t secs_since_epoch);
std::string format_date(std::int64_t secs_since_epoch);

// Days from 1970-01-01 to the given proleptic Gregorian date. Computed in 128-bit
// arithmetic with floor division, so no input overflows or wraps.
__int128 days_from_civil(std::uint64_t year, std::uint64_t month, std::uint64_t day) noexcept;

// Seconds since the epoch named by a time text, or nothing when the text does not
// have the accepted shape (see the implementation for the exact rules).
std::optional<double> parse_timestamp_secs(std::string_view text) noexcept;

}  // namespace vyrn
