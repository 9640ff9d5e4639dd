#include "platform/local_time.h"

#include <stdlib.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

// Zones as POSIX rules, so that no zone database is needed.
constexpr char kTokyo[] = "JST-9";
constexpr char kBerlin[] = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr char kUtc[] = "UTC0";

// Runs a test in a fixed zone and gives the old one back.
class LocalTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TZ");
    had_tz_ = old != nullptr;
    if (had_tz_) old_tz_ = old;
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void UseZone(const char* zone) { setenv("TZ", zone, 1); }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(LocalTimeTest, UnixToLocalFields) {
  const struct {
    const char* zone;
    int64_t seconds;
    LocalTime fields;
  } cases[] = {
      {kTokyo, 0, {1970, 1, 1, 9, 0, 0, 4, 0, false}},
      {kUtc, -1, {1969, 12, 31, 23, 59, 59, 3, 364, false}},
      {kTokyo, 951825600, {2000, 2, 29, 21, 0, 0, 2, 59, false}},
      // Past the 32-bit end of time.
      {kUtc, 2147483648, {2038, 1, 19, 3, 14, 8, 2, 18, false}},
      // The last second of winter time and the first of summer time: the clock jumps an hour.
      {kBerlin, 1711846799, {2024, 3, 31, 1, 59, 59, 0, 90, false}},
      {kBerlin, 1711846800, {2024, 3, 31, 3, 0, 0, 0, 90, true}},
      // 02:30 twice in autumn: first in summer time, then in winter time.
      {kBerlin, 1729989000, {2024, 10, 27, 2, 30, 0, 0, 300, true}},
      {kBerlin, 1729992600, {2024, 10, 27, 2, 30, 0, 0, 300, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.seconds));
    UseZone(c.zone);
    LocalTime got;
    ASSERT_TRUE(UnixToLocalTime(c.seconds, &got));
    EXPECT_EQ(got.year, c.fields.year);
    EXPECT_EQ(got.month, c.fields.month);
    EXPECT_EQ(got.day, c.fields.day);
    EXPECT_EQ(got.hour, c.fields.hour);
    EXPECT_EQ(got.minute, c.fields.minute);
    EXPECT_EQ(got.second, c.fields.second);
    EXPECT_EQ(got.weekday, c.fields.weekday);
    EXPECT_EQ(got.yearday, c.fields.yearday);
    EXPECT_EQ(got.daylight_saving, c.fields.daylight_saving);
    // Back again gives the same second, except in the autumn fold, where either is right.
    int64_t back = 0;
    ASSERT_TRUE(LocalTimeToUnix(got, &back));
    if (c.seconds != 1729989000 && c.seconds != 1729992600) {
      EXPECT_EQ(back, c.seconds);
    }
  }
}

TEST_F(LocalTimeTest, LocalFieldsToUnixCarryOver) {
  const struct {
    const char* zone;
    LocalTime fields;
    int64_t seconds;
  } cases[] = {
      {kTokyo, {1970, 1, 1, 9, 0, 0}, 0},
      {kUtc, {1969, 12, 31, 23, 59, 59}, -1},  // a real -1, not a failure
      // Out-of-range fields carry over; the weekday given is ignored.
      {kUtc, {2023, 2, 29, 12, 0, 0, 6}, 1677672000},   // 1 March 2023
      {kUtc, {1999, 14, 29, 12, 0, 0}, 951825600},      // 29 February 2000
      {kUtc, {2000, 3, 0, 12, 0, 0}, 951825600},        // the day before 1 March
      {kTokyo, {2000, 2, 29, 21, 0, 0}, 951825600},
      {kBerlin, {2024, 3, 31, 1, 59, 59}, 1711846799},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.seconds));
    UseZone(c.zone);
    int64_t seconds = 0;
    ASSERT_TRUE(LocalTimeToUnix(c.fields, &seconds));
    EXPECT_EQ(seconds, c.seconds);
  }
}

// A time that the spring jump skips is still answered, an hour either side of the jump, and
// reads back as a real time of that morning.
TEST_F(LocalTimeTest, SkippedTimeIsLeftToTheLibrary) {
  UseZone(kBerlin);
  int64_t seconds = 0;
  ASSERT_TRUE(LocalTimeToUnix(LocalTime{2024, 3, 31, 2, 30, 0}, &seconds));
  EXPECT_TRUE(seconds == 1711846800 + 1800 || seconds == 1711846800 - 1800) << seconds;
  LocalTime back;
  ASSERT_TRUE(UnixToLocalTime(seconds, &back));
  EXPECT_EQ(back.day, 31);
  EXPECT_TRUE(back.hour == 1 || back.hour == 3) << back.hour;
}

TEST_F(LocalTimeTest, YearsBeyondIntFail) {
  UseZone(kUtc);
  LocalTime fields;
  fields.year = 2024;
  EXPECT_FALSE(UnixToLocalTime(INT64_C(1) << 62, &fields));
  EXPECT_EQ(fields.year, 1970);  // reset
}

}  // namespace
}  // namespace platform
