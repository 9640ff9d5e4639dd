// Time: the tick count and file times.
#ifndef OVALIN_PLATFORM_CLOCK_H_
#define OVALIN_PLATFORM_CLOCK_H_

#include <cstdint>
#include <ctime>

// A 64-bit count of 100-nanosecond intervals since 1601-01-01 UTC, split in two halves. The
// plug-in interfaces declare the same structure under the same guard.
#ifndef OVALIN_FILETIME_DEFINED
#define OVALIN_FILETIME_DEFINED
struct FILETIME {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
};
#endif

namespace platform {

// Milliseconds of the monotonic clock, wrapping at 32 bits.
uint32_t GetTickCount();

// FILETIME counts 100 ns since 1601-01-01 UTC.
FILETIME FileTimeFromUnix(int64_t seconds, int64_t nanoseconds);
void UnixFromFileTime(const FILETIME& ft, int64_t* seconds, int64_t* nanoseconds);
FILETIME CurrentFileTime();
uint64_t FileTimeToUint64(const FILETIME& ft);
FILETIME FileTimeFromUint64(uint64_t value);

// Seconds since 1970 of a calendar time read as local time (month 1 .. 12); false when the
// system cannot represent it.
bool LocalTimeToUnix(int year, int month, int day, int hour, int minute, int second,
                     int64_t* seconds);

}  // namespace platform

#endif  // OVALIN_PLATFORM_CLOCK_H_
