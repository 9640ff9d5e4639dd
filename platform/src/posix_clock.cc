#include <time.h>

#include "platform/clock.h"

namespace platform {
namespace {

constexpr int64_t kTicksPerSecond = 10'000'000;  // 100 ns units
constexpr int64_t kSecondsFrom1601To1970 = 11'644'473'600;
// The last whole second a 64-bit FILETIME can hold, counted from 1970.
constexpr int64_t kMaxUnixSeconds =
    static_cast<int64_t>(UINT64_MAX / kTicksPerSecond) - kSecondsFrom1601To1970 - 1;

}  // namespace

uint32_t GetTickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Unsigned arithmetic wraps at 32 bits, as the callers' elapsed-time subtractions expect.
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1'000'000u);
}

uint64_t FileTimeToUint64(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME FileTimeFromUint64(uint64_t value) {
  return FILETIME{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}

FILETIME FileTimeFromUnix(int64_t seconds, int64_t nanoseconds) {
  // Carry whole seconds out of the nanoseconds, so that e.g. (5, -1) means 4.999999999 s.
  seconds += nanoseconds / 1'000'000'000;
  nanoseconds %= 1'000'000'000;
  if (nanoseconds < 0) {
    nanoseconds += 1'000'000'000;
    --seconds;
  }
  // Times the structure cannot hold are clamped to its ends rather than wrapped.
  if (seconds < -kSecondsFrom1601To1970) return FileTimeFromUint64(0);
  if (seconds > kMaxUnixSeconds) return FileTimeFromUint64(UINT64_MAX);
  uint64_t ticks = static_cast<uint64_t>(seconds + kSecondsFrom1601To1970) * kTicksPerSecond +
                   static_cast<uint64_t>(nanoseconds / 100);
  return FileTimeFromUint64(ticks);
}

void UnixFromFileTime(const FILETIME& ft, int64_t* seconds, int64_t* nanoseconds) {
  uint64_t ticks = FileTimeToUint64(ft);
  if (seconds) *seconds = static_cast<int64_t>(ticks / kTicksPerSecond) - kSecondsFrom1601To1970;
  if (nanoseconds) *nanoseconds = static_cast<int64_t>(ticks % kTicksPerSecond) * 100;
}

FILETIME CurrentFileTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FileTimeFromUnix(ts.tv_sec, ts.tv_nsec);
}

bool LocalTimeToUnix(int year, int month, int day, int hour, int minute, int second,
                     int64_t* seconds) {
  struct tm parts = {};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  parts.tm_isdst = -1;
  const time_t result = mktime(&parts);
  if (result == static_cast<time_t>(-1)) return false;
  *seconds = static_cast<int64_t>(result);
  return true;
}

}  // namespace platform
