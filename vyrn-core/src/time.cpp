#include <vyrn/core/time.hpp>
#include <vyrn/core/text.hpp>

#include <fmt/format.h>

#include <chrono>

namespace vyrn {
namespace {

using wide = __int128;

wide floor_div(wide a, wide b) noexcept {
  wide q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

// Breaks a non-negative second count into civil UTC fields.
Civil civil_from_secs(std::int64_t s) noexcept {
  if (s < 0) s = 0;
  const std::int64_t r = s % 86400;
  const std::int64_t z = s / 86400 + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - 146097 * era;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);
  return {year,
          static_cast<unsigned>(month),
          static_cast<unsigned>(day),
          static_cast<unsigned>(r / 3600),
          static_cast<unsigned>(r % 3600 / 60),
          static_cast<unsigned>(r % 60)};
}

std::int64_t clock_secs() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : secs;  // truncation toward zero drops fractions, never carries
}

// One piece of a time text: an optional '+' then one or more ASCII digits fitting u64.
std::optional<std::uint64_t> read_piece(std::string_view piece) noexcept {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The first three pieces of `text` split at every `sep`; fewer than three fail.
bool split_three(std::string_view text, char sep, std::uint64_t out[3]) noexcept {
  for (int i = 0; i < 3; ++i) {
    const std::size_t at = text.find(sep);
    const std::string_view piece = text.substr(0, at);
    const auto value = read_piece(piece);
    if (!value) return false;
    out[i] = *value;
    if (at == std::string_view::npos) {
      if (i < 2) return false;
      break;
    }
    text.remove_prefix(at + 1);
  }
  return true;
}

}  // namespace

std::string format_timestamp(std::int64_t secs) {
  const Civil c = civil_from_secs(secs);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string format_date(std::int64_t secs) {
  const Civil c = civil_from_secs(secs);
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string now_timestamp() { return format_timestamp(clock_secs()); }
std::string today_date() { return format_date(clock_secs()); }

__int128 days_from_civil(std::uint64_t year, std::uint64_t month, std::uint64_t day) noexcept {
  const wide y = static_cast<wide>(year) - (month <= 2 ? 1 : 0);
  const wide era = floor_div(y, 400);
  const wide yoe = y - 400 * era;
  const wide mp = month >= 3 ? static_cast<wide>(month) - 3 : static_cast<wide>(month) + 9;
  const wide doy = (153 * mp + 2) / 5 + static_cast<wide>(day) - 1;
  const wide doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
  return 146097 * era + doe - 719468;
}

std::optional<double> parse_timestamp_secs(std::string_view text) noexcept {
  text = trim_white_space(text);
  while (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  const std::size_t t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  std::uint64_t date[3], time[3];
  if (!split_three(text.substr(0, t), '-', date)) return std::nullopt;
  if (!split_three(text.substr(t + 1), ':', time)) return std::nullopt;
  // Every term fits comfortably in 128 bits (at most about 2^90).
  const wide days = days_from_civil(date[0], date[1], date[2]);
  const wide secs = days * 86400 + static_cast<wide>(time[0]) * 3600 +
                    static_cast<wide>(time[1]) * 60 + static_cast<wide>(time[2]);
  return static_cast<double>(secs);
}

}  // namespace vyrn
