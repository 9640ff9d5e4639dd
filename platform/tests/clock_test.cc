/*
 * Tests the FILETIME helpers against known values. It covers conversion from Unix seconds and
 * nanoseconds and back, splitting a 64-bit count into two 32-bit halves, and CurrentFileTime and
 * GetTickCount against the system clocks.
 */
#include "platform/clock.h"

#include <time.h>

#include <gtest/gtest.h>

namespace platform {
namespace {

constexpr uint64_t kUnixEpoch = 116444736000000000ull;  // 1970-01-01 as a FILETIME

// Nanoseconds outside one second carry into the seconds: 5 s with −1,000,000,000 ns is 4 s, or
// 40,000,000 units of 100 ns. Likewise 1,500,000,000 ns is 15,000,000 units.
TEST(ClockTest, FileTimeOfKnownDates) {
  struct Case {
    int64_t seconds, nanoseconds;
    uint64_t want;
  } cases[] = {
      {0, 0, kUnixEpoch},
      {1, 0, kUnixEpoch + 10'000'000},
      {0, 100, kUnixEpoch + 1},
      {0, 99, kUnixEpoch},                       // below the 100 ns unit
      {946'684'800, 0, 125'911'584'000'000'000},  // 2000-01-01
      {-11'644'473'600, 0, 0},                   // 1601-01-01, the start
      {-11'644'473'601, 0, 0},                   // before it: clamped, not wrapped
      {5, -1'000'000'000, kUnixEpoch + 40'000'000},
      {0, 1'500'000'000, kUnixEpoch + 15'000'000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileTimeToUint64(FileTimeFromUnix(c.seconds, c.nanoseconds)), c.want)
        << c.seconds << " s " << c.nanoseconds << " ns";
  }
}

TEST(ClockTest, FileTimeRoundTrip) {
  struct Case {
    int64_t seconds, nanoseconds;
  } cases[] = {{0, 0}, {1'700'000'000, 123'456'700}, {-1, 999'999'900}, {-11'644'473'600, 0},
               {4'102'444'800, 500}};
  for (const Case& c : cases) {
    // Seeded with −7 so that an output the call leaves unwritten shows as a mismatch. Every case's
    // nanoseconds are multiples of 100, so nothing is lost on the way.
    int64_t seconds = -7;
    int64_t nanoseconds = -7;
    UnixFromFileTime(FileTimeFromUnix(c.seconds, c.nanoseconds), &seconds, &nanoseconds);
    EXPECT_EQ(seconds, c.seconds);
    EXPECT_EQ(nanoseconds, c.nanoseconds);
  }
  // A time just before 1970 keeps its sub-second part on the right side of the second.
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  // One unit before 1970 is 100 ns before it. That is second −1 plus 999,999,900 ns, not second 0
  // minus 100 ns.
  UnixFromFileTime(FileTimeFromUint64(kUnixEpoch - 1), &seconds, &nanoseconds);
  EXPECT_EQ(seconds, -1);
  EXPECT_EQ(nanoseconds, 999'999'900);
}

TEST(ClockTest, FileTimeHalves) {
  FILETIME ft = FileTimeFromUint64(0x0123456789ABCDEFull);
  EXPECT_EQ(ft.dwLowDateTime, 0x89ABCDEFu);
  EXPECT_EQ(ft.dwHighDateTime, 0x01234567u);
  EXPECT_EQ(FileTimeToUint64(ft), 0x0123456789ABCDEFull);
  EXPECT_EQ(FileTimeToUint64(FILETIME{0xFFFFFFFFu, 0}), 0xFFFFFFFFull);
}

TEST(ClockTest, CurrentFileTimeIsTheWallClock) {
  time_t before = time(nullptr);
  FILETIME now = CurrentFileTime();
  time_t after = time(nullptr);
  int64_t seconds = 0;
  UnixFromFileTime(now, &seconds, nullptr);
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
}

// CLOCK_MONOTONIC in milliseconds, cut to 32 bits so it wraps as the tick count does.
uint32_t MonotonicMilliseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 +
                               static_cast<uint64_t>(ts.tv_nsec) / 1'000'000);
}

TEST(ClockTest, TickCountIsMonotonicMilliseconds) {
  // Compared modulo 2^32, as callers compare ticks.
  uint32_t before = MonotonicMilliseconds();
  uint32_t tick = GetTickCount();
  uint32_t after = MonotonicMilliseconds();
  // Unsigned differences from `before` stay correct even if the 32-bit counter wraps between the
  // reads.
  EXPECT_LE(static_cast<uint32_t>(tick - before), static_cast<uint32_t>(after - before));
  uint32_t later = GetTickCount();
  EXPECT_LE(static_cast<uint32_t>(later - tick),
            static_cast<uint32_t>(MonotonicMilliseconds() - before));
}

}  // namespace
}  // namespace platform
