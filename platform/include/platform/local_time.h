// Unix time and the calendar fields of local time, both ways, on the C library's time-zone
// rules: daylight saving time is left to the library (a time in a spring-forward gap or an
// autumn fold is resolved as mktime resolves it). The zone is read afresh on every call, so a
// changed TZ takes effect at once.
#ifndef OVALIN_PLATFORM_LOCAL_TIME_H_
#define OVALIN_PLATFORM_LOCAL_TIME_H_

#include <cstdint>

namespace platform {

struct LocalTime {
  int year = 1970;
  int month = 1;    // 1 .. 12
  int day = 1;      // 1 .. 31
  int hour = 0;     // 0 .. 23
  int minute = 0;   // 0 .. 59
  int second = 0;   // 0 .. 60 (a leap second where the zone data has them)
  int weekday = 4;  // 0 Sunday .. 6 Saturday
  int yearday = 0;  // 0 .. 365, days since 1 January
  bool daylight_saving = false;
};

// The local calendar fields of `seconds` since 1970 UTC; false (and *out reset) when the year
// does not fit an int.
bool UnixToLocalTime(int64_t seconds, LocalTime* out);

// Seconds since 1970 of the fields read as local time. The weekday, yearday and daylight-saving
// flag are not read; fields out of range carry into the next larger ones (month 13 is January
// of the next year, day 0 the last day of the month before), as mktime does. False when the
// result cannot be represented.
bool LocalTimeToUnix(const LocalTime& fields, int64_t* seconds);

}  // namespace platform

#endif  // OVALIN_PLATFORM_LOCAL_TIME_H_
