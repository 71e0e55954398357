#include "platform/text/local_time.h"
#include "testing/time_zone.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace kmr::platform {
namespace {

struct TimeCase {
  const char* zone;
  std::int64_t millis;
  const char* want;
};

// 1700000000123 ms is 2023-11-14 22:13:20.123 UTC.
const TimeCase kTimeCases[] = {
    {"UTC0", 1700000000123, "22:13:20.123"},
    {"UTC0", 1700000000000, "22:13:20.000"},
    {"UTC0", 1700000000007, "22:13:20.007"},
    {"UTC0", 1700000000999, "22:13:20.999"},
    {"UTC0", 0, "00:00:00.000"},
    // Negative times: the remainder moves into the previous second.
    {"UTC0", -1, "23:59:59.999"},
    {"UTC0", -1000, "23:59:59.000"},
    {"UTC0", -1001, "23:59:58.999"},
    // Half-hour offset east of UTC: 22:13 UTC is 03:43 the next day.
    {"IST-5:30", 1700000000123, "03:43:20.123"},
    {"IST-5:30", 0, "05:30:00.000"},
    // Three and a half hours west.
    {"NST3:30", 1700000000123, "18:43:20.123"},
};

TEST(TimeOfDayFormatter, FormatsLocalTimeWithMilliseconds) {
  for (const auto& c : kTimeCases) {
    testing::ScopedTimeZone zone(c.zone);
    TimeOfDayFormatter formatter;
    std::string out;
    formatter.append(out, c.millis);
    EXPECT_EQ(out, c.want) << c.zone << " " << c.millis;
  }
}

TEST(TimeOfDayFormatter, CachedSecondGivesTheSameTextAsAFreshFormatter) {
  testing::ScopedTimeZone zone("IST-5:30");
  TimeOfDayFormatter reused;
  const std::int64_t sequence[] = {1700000000001, 1700000000500, 1700000000999,
                                   1700000001000, 1700000000000, 1700003600000};
  for (std::int64_t millis : sequence) {
    TimeOfDayFormatter fresh;
    std::string a;
    std::string b;
    reused.append(a, millis);
    fresh.append(b, millis);
    EXPECT_EQ(a, b) << millis;
  }
}

TEST(TimeOfDayFormatter, ExtremeTimesStillGiveAWellFormedTime) {
  testing::ScopedTimeZone zone("UTC0");
  for (std::int64_t millis : {std::numeric_limits<std::int64_t>::min(),
                              std::numeric_limits<std::int64_t>::max()}) {
    TimeOfDayFormatter formatter;
    std::string out;
    formatter.append(out, millis);
    ASSERT_EQ(out.size(), 12u) << out;
    EXPECT_EQ(out[2], ':');
    EXPECT_EQ(out[5], ':');
    EXPECT_EQ(out[8], '.');
  }
}

// The first and last seconds of the 64-bit range: modulo 2^64 the smallest
// value lies 808 ms after the start of the largest one's second, and a
// formatter that kept that second read it as such.
TEST(TimeOfDayFormatter, TheEndsOfTheRangeAreNeverTakenForEachOther) {
  testing::ScopedTimeZone zone("UTC0");
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t millis;
    const char* want;
  };
  const Case sequence[] = {
      {kMax, "07:12:55.807"},       {kMin, "16:47:04.192"},
      {kMax, "07:12:55.807"},       {kMin + 191, "16:47:04.383"},
      {kMax - 807, "07:12:55.000"}, {kMin, "16:47:04.192"},
      {kMin + 808, "16:47:05.000"}, {kMax, "07:12:55.807"},
      {0, "00:00:00.000"},          {kMin, "16:47:04.192"},
  };
  TimeOfDayFormatter reused;
  for (const Case& c : sequence) {
    std::string out;
    reused.append(out, c.millis);
    EXPECT_EQ(out, c.want) << c.millis;
  }
}

} // namespace
} // namespace kmr::platform
