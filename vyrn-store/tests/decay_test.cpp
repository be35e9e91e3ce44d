// Decay arithmetic (golden values), the choice of timestamp and count, and the score order.

#include <vyrn/store/decay.hpp>

#include <vyrn/core/time.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vyrn::store {
namespace {

using json = nlohmann::json;

// Seconds in one day.
constexpr double kDay = 86400.0;
// Seconds in one week.
constexpr double kWeek = 604800.0;
// Quiet NaN, used to test where sorting places scores that are not a number.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Every other decay setting keeps its default; only decay itself is switched on.
DecayConfig defaults() {
  DecayConfig c;
  c.enabled = true;
  return c;
}

// A time text `secs_ago` seconds before now.
std::string ago(double secs_ago) {
  // The result is cast to whole seconds, and the test keeps running after the string is made.
  // Measured ages therefore run slightly past secs_ago, which DecayAge allows for with a 5-second
  // window.
  return format_timestamp(static_cast<std::int64_t>(now_epoch_secs() - secs_ago));
}

TEST(DecayRetention, GoldenValuesWithDefaults) {
  struct Case {
    double age;
    std::uint32_t count;
    double retention;
  };
  // More accesses raise retention at the same age: at one week, 0 accesses give about 0.431 and 3
  // give about 0.567. An age of zero, or a negative one, gives 1.0 whatever the count.
  const Case cases[] = {
      {kWeek, 0, 0.43109149705429817},
      {kWeek, 3, 0.5669315479670411},
      {kDay, 0, 0.828924402205949},
      {30 * kDay, 0, 0.13655946729796312},
      {30 * kDay, 10, 0.26351662093531414},
      {0.0, 0, 1.0},
      {-5.0, 7, 1.0},
  };
  for (const auto& c : cases) {
    // Exact equality holds the code to these bit-for-bit golden values, not to a tolerance.
    EXPECT_EQ(decay_retention(c.age, c.count, defaults()), c.retention)
        << "age " << c.age << " count " << c.count;
  }
}

TEST(DecayRetention, SettingsAtTheirBounds) {
  DecayConfig keep_all = defaults();
  keep_all.min_retention = 1.0;
  // A floor of 1.0 keeps full retention even at 100 weeks.
  EXPECT_EQ(decay_retention(100 * kWeek, 0, keep_all), 1.0);

  DecayConfig flat = defaults();
  flat.decay_shape = 0.0;
  // With shape 0, neither age nor count matters. The result is 0.9·e^-1 + 0.1 ≈ 0.4310915, the
  // same value as one week with no accesses under the defaults.
  const double expected = (1.0 - 0.1) * std::exp(-1.0) + 0.1;
  EXPECT_EQ(decay_retention(1.0, 0, flat), expected);
  EXPECT_EQ(decay_retention(100 * kWeek, 9, flat), expected);

  // A negative rehearsal factor: strength 0 makes x infinite (retention = min_retention),
  // a negative strength makes the power NaN.
  DecayConfig zero_strength = defaults();
  // This factor times ln 2, the log of count + 1 for one access, is exactly -1.
  zero_strength.rehearsal_factor = -1.0 / std::log(2.0);
  // DOUBLE_EQ allows for rounding in the logarithm around the expected floor of 0.1.
  EXPECT_DOUBLE_EQ(decay_retention(kDay, 1, zero_strength), 0.1);
  DecayConfig negative = defaults();
  negative.rehearsal_factor = -2.0;
  // -2 · ln 4 ≈ -2.77, so the strength goes negative and the result is NaN.
  EXPECT_TRUE(std::isnan(decay_retention(kDay, 3, negative)));
}

TEST(DecayedScore, WidensMultipliesAndRoundsOnce) {
  // 0.9f is widened to double, multiplied by the week's retention, and rounded back to float only
  // once, giving 0.38798234f.
  EXPECT_EQ(decayed_score(0.9f, 0.43109149705429817), 0.38798234f);
  EXPECT_EQ(decayed_score(0.9f, 1.0), 0.9f);
}

TEST(DecayAge, MemoryTimestampChoice) {
  struct Case {
    const char* name;
    std::optional<std::string> last_accessed;
    std::string updated;
    std::string created;
    double min_age;  // the age lies in [min_age, min_age + 5)
  };
  // An empty last access falls through to the next timestamp, but an unreadable one ends the
  // search with age 0. Missing, unreadable or future times also give 0.
  const Case cases[] = {
      {"last access first", ago(kDay), ago(kWeek), ago(kWeek), kDay},
      {"empty last access falls to updated", "", ago(kDay), ago(kWeek), kDay},
      {"absent last access, empty updated", std::nullopt, "", ago(kDay), kDay},
      {"unreadable last access stops there", "yesterday", ago(kWeek), ago(kWeek), 0.0},
      {"unreadable created", std::nullopt, "", "2024-01-01", 0.0},
      {"nothing", std::nullopt, "", "", 0.0},
      {"future", ago(-3600), "", "", 0.0},
  };
  for (const auto& c : cases) {
    const double age = memory_age_secs(c.last_accessed, c.updated, c.created);
    EXPECT_GE(age, c.min_age) << c.name;
    EXPECT_LT(age, c.min_age + 5.0) << c.name;
  }
}

TEST(DecayAge, PayloadTimestampAndCount) {
  EXPECT_GE(payload_age_secs(json{{"updated_at", ago(kDay)}, {"created_at", ago(kWeek)}}), kDay);
  EXPECT_LT(payload_age_secs(json{{"updated_at", ago(kDay)}, {"created_at", ago(kWeek)}}), kWeek);
  // The first key holding a string wins, an empty one included; a non-string is skipped.
  EXPECT_EQ(payload_age_secs(json{{"last_accessed_at", ""}, {"created_at", ago(kWeek)}}), 0.0);
  // A number under last_accessed_at is skipped, so the week-old created_at is used.
  EXPECT_GE(payload_age_secs(json{{"last_accessed_at", 5}, {"created_at", ago(kWeek)}}), kWeek);
  // A payload that is not an object has age 0.
  EXPECT_EQ(payload_age_secs(json::array()), 0.0);

  struct Count {
    json value;
    std::uint32_t expected;
  };
  // Only non-negative integers count. A uint64 above 32 bits keeps its low bits, so 0x1'0000'0002
  // becomes 2.
  const Count counts[] = {
      {4, 4}, {json(std::uint64_t{4}), 4}, {-1, 0}, {1.5, 0}, {"3", 0}, {nullptr, 0},
      {json(std::uint64_t{0x1'0000'0002}), 2},
  };
  for (const auto& c : counts) {
    EXPECT_EQ(payload_access_count(json{{"access_count", c.value}}), c.expected) << c.value;
  }
  EXPECT_EQ(payload_access_count(json::object()), 0u);
}

TEST(DecayAge, RelationTimestampChoice) {
  graph::RelationRecord r;
  r.created_at = ago(kWeek);
  EXPECT_GE(relation_age_secs(r), kWeek);
  r.last_accessed_at = "";  // present but empty: created_at is not consulted
  EXPECT_EQ(relation_age_secs(r), 0.0);
  r.last_accessed_at.reset();
  r.created_at = "1700000000";  // not in the timestamp form
  // A bare epoch number is not read as a timestamp, so the age is 0.
  EXPECT_EQ(relation_age_secs(r), 0.0);
}

// Decay only changes present scores. An access 60 seconds in the future has age 0 and retention 1,
// so that score stays at 0.9.
TEST(ApplyMemoryDecay, ScoresOnlyAndAbsentScoresUntouched) {
  MemoryItem old_item;
  old_item.score = 0.9f;
  old_item.created_at = ago(kWeek);
  old_item.updated_at = ago(kWeek);
  MemoryItem unscored = old_item;
  unscored.score.reset();
  MemoryItem fresh = old_item;
  fresh.last_accessed_at = ago(-60);
  std::vector<MemoryItem> items{old_item, unscored, fresh};
  apply_memory_decay(items, defaults());
  ASSERT_TRUE(items[0].score);
  EXPECT_NEAR(*items[0].score, 0.38798234f, 1e-5f);
  EXPECT_FALSE(items[1].score);
  EXPECT_EQ(items[2].score, 0.9f);
  // Decay leaves the timestamps as they were.
  EXPECT_EQ(items[0].created_at, old_item.created_at);
}

TEST(SortByScore, HighestFirstAbsentAsZeroNaNLastStable) {
  const std::optional<float> scores[] = {0.2f, std::nullopt, kNaN, 0.9f, -0.1f, 0.2f,
                                         kNaN, 0.0f,         -0.0f};
  std::vector<MemoryItem> items;
  for (std::size_t i = 0; i < std::size(scores); ++i) {
    MemoryItem m;
    m.text = std::to_string(i);
    m.score = scores[i];
    items.push_back(m);
  }
  sort_by_score(items);
  std::vector<std::string> order;
  for (const auto& m : items) order.push_back(m.text);
  // 0.9; 0.2 twice in input order; absent, 0.0, -0.0 in input order; -0.1; NaNs.
  EXPECT_EQ(order, (std::vector<std::string>{"3", "0", "5", "1", "7", "8", "4", "2", "6"}));

  std::vector<graph::RelationRecord> relations(3);
  relations[0].score = kNaN;
  relations[1].score = 0.5f;
  relations[2].source = "last";
  // The relation with no score counts as zero, so it lands between 0.5 and the NaN.
  sort_by_score(relations);
  EXPECT_EQ(relations[0].score, 0.5f);
  EXPECT_EQ(relations[1].source, "last");
  EXPECT_TRUE(std::isnan(*relations[2].score));
}

// Many NaNs among numbers: a comparator that treats NaN as equal to everything breaks the
// sort's preconditions; this one must still give a sorted result.
TEST(SortByScore, ManyNaNsStillGiveAnOrderedList) {
  std::vector<MemoryItem> items;
  for (int i = 0; i < 200; ++i) {
    MemoryItem m;
    m.score = (i % 3 == 0) ? kNaN : static_cast<float>((i * 37) % 101) / 100.0f;
    items.push_back(m);
  }
  sort_by_score(items);
  bool seen_nan = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Once a NaN has been seen, every later item must also be NaN.
    if (std::isnan(*items[i].score)) {
      seen_nan = true;
      continue;
    }
    EXPECT_FALSE(seen_nan) << "a number after a NaN at " << i;
    if (i > 0) {
      // Numbers must be non-increasing from one item to the next.
      EXPECT_GE(*items[i - 1].score, *items[i].score);
    }
  }
}

}  // namespace
}  // namespace vyrn::store
