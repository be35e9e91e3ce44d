/*
 * Checks the UTC time helpers: formatting epoch seconds, lenient parsing of timestamp text, and
 * the civil-date day count. Formatting clamps times before 1970 to the epoch and pads fields only
 * to minimum widths. Parsing requires the date-T-time shape with whole-number fields, ignores some
 * trailing text, and carries out-of-range fields into the next unit instead of refusing them. The
 * day count takes unsigned 64-bit fields and must neither trap nor wrap on the largest ones.
 */
#include <vyrn/core/time.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <regex>

namespace vyrn {
namespace {

TEST(Time, Formatting) {
  EXPECT_EQ(format_timestamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_timestamp(-1), "1970-01-01T00:00:00Z");  // a clock before 1970
  // This is 400 days before 1970, and it also clamps to the epoch date.
  EXPECT_EQ(format_date(-86400 * 400), "1970-01-01");
  EXPECT_EQ(format_timestamp(1704067200), "2024-01-01T00:00:00Z");
  EXPECT_EQ(format_timestamp(951782400), "2000-02-29T00:00:00Z");      // leap day
  EXPECT_EQ(format_timestamp(1709251199), "2024-02-29T23:59:59Z");
  EXPECT_EQ(format_timestamp(253402300799), "9999-12-31T23:59:59Z");
  EXPECT_EQ(format_timestamp(253402300800), "10000-01-01T00:00:00Z");  // widths are minima
  // 86399 seconds is the last second of that day, so the date has not rolled over yet.
  EXPECT_EQ(format_date(1704067200 + 86399), "2024-01-01");

  const std::regex shape("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z");
  EXPECT_TRUE(std::regex_match(now_timestamp(), shape));
  // The first ten characters of a timestamp are its date.
  EXPECT_EQ(today_date(), now_timestamp().substr(0, 10));
}

TEST(Time, ParsesLenientTexts) {
  struct Case {
    const char* text;
    std::optional<double> secs;
  };
  // The same instant that format_timestamp renders as 2024-01-01T00:00:00Z above.
  const double jan1 = 1704067200;
  // Trailing "-99" after the day and ":99" after the seconds are ignored: 10:11:12 gives 10*3600 +
  // 11*60 + 12 = 36672. A leading plus and leading zeros in the year are accepted. A minus sign, a
  // lowercase t or z, fractions, offsets and missing fields are refused.
  const Case cases[] = {
      {"2024-01-01T00:00:00Z", jan1},
      {"2024-01-01T00:00:00", jan1},
      {"2024-01-01T00:00:00ZZ", jan1},
      {"  2024-01-01T00:00:00Z\n", jan1},
      {"\xC2\xA0" "2024-01-01T00:00:00Z\xE2\x80\x83", jan1},
      {"1970-01-01T00:00:00Z", 0},
      {"+2024-01-01T00:00:00", jan1},
      {"0002024-01-01T00:00:00", jan1},
      {"2024-01-01-99T10:11:12:99", jan1 + 36672},
      {"2024-13-01T00:00:00", 1735689600},  // month 13 is January of the next year
      {"2024-01-01T24:00:00", jan1 + 86400},
      {"2024-01-01T00:00:99", jan1 + 99},
      {"2024-01-01", std::nullopt},
      {"2024-01-01 00:00:00", std::nullopt},
      {"2024-01-01T00:00:00.5Z", std::nullopt},
      {"2024-01-01T00:00:00+02:00", std::nullopt},
      {"2024-01-01t00:00:00z", std::nullopt},
      {"2024-01-01T00:00:00z", std::nullopt},
      {"2024-01T00:00:00", std::nullopt},
      {"2024-01-01T00:00", std::nullopt},
      {"", std::nullopt},
      {"T", std::nullopt},
      {"2024--01T00:00:00", std::nullopt},
      {"-2024-01-01T00:00:00", std::nullopt},
      {"+-2024-01-01T00:00:00", std::nullopt},
      {"2024-+-01T00:00:00", std::nullopt},
      {"2024- 1-01T00:00:00", std::nullopt},
      {"18446744073709551615-01-01T00:00:00", 18446744073709551615.0 * 365.2425 * 86400},
      {"18446744073709551616-01-01T00:00:00", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_timestamp_secs(c.text);
    ASSERT_EQ(got.has_value(), c.secs.has_value()) << c.text;
    if (!got) continue;
    // Values below 1e12 are whole seconds a double holds exactly, so they compare exactly. The
    // huge-year rows use the approximate 365.2425-day year, so only their ratio is checked.
    if (*c.secs < 1e12) {
      EXPECT_EQ(*got, *c.secs) << c.text;
    } else {
      EXPECT_NEAR(*got / *c.secs, 1.0, 1e-6) << c.text;  // huge years: no overflow, no wrap
    }
  }
}

// 2000-03-01 is day 11017 and 0000-03-01 is day -719468. The count is floored, so the day before
// the epoch is -1.
TEST(Time, DayCountIsWideAndFloored) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(0, 3, 1), -719468);
  // Year 0 in January: the year before it is -1, floored into era -1.
  EXPECT_EQ(days_from_civil(0, 1, 1), -719528);
  // Zero and huge components neither trap nor wrap.
  EXPECT_EQ(days_from_civil(1970, 0, 0), days_from_civil(1969, 12, 1) - 1);
  // Even all-maximal fields give a positive count rather than wrapping to a negative one.
  EXPECT_GT(days_from_civil(UINT64_MAX, UINT64_MAX, UINT64_MAX), 0);
  // Parsing the same maximal fields must give a finite value, not infinity.
  EXPECT_TRUE(std::isfinite(
      *parse_timestamp_secs("18446744073709551615-18446744073709551615-18446744073709551615T"
                            "18446744073709551615:18446744073709551615:18446744073709551615")));
}

}  // namespace
}  // namespace vyrn
