#include "platform/local_time.h"

#include <time.h>

#include <limits>

namespace platform {

bool UnixToLocalTime(int64_t seconds, LocalTime* out) {
  *out = LocalTime();
  // localtime_r may keep the zone it read first; tzset reads TZ (or /etc/localtime) again.
  tzset();
  const time_t when = static_cast<time_t>(seconds);
  struct tm parts = {};
  if (localtime_r(&when, &parts) == nullptr) return false;
  LocalTime fields;
  fields.year = parts.tm_year + 1900;
  fields.month = parts.tm_mon + 1;
  fields.day = parts.tm_mday;
  fields.hour = parts.tm_hour;
  fields.minute = parts.tm_min;
  fields.second = parts.tm_sec;
  fields.weekday = parts.tm_wday;
  fields.yearday = parts.tm_yday;
  fields.daylight_saving = parts.tm_isdst > 0;
  *out = fields;
  return true;
}

bool LocalTimeToUnix(const LocalTime& fields, int64_t* seconds) {
  if (fields.year < std::numeric_limits<int>::min() + 1900) return false;
  struct tm parts = {};
  parts.tm_year = fields.year - 1900;
  parts.tm_mon = fields.month - 1;
  parts.tm_mday = fields.day;
  parts.tm_hour = fields.hour;
  parts.tm_min = fields.minute;
  parts.tm_sec = fields.second;
  parts.tm_isdst = -1;
  // -1 is also 1969-12-31 23:59:59 UTC; a changed tm_wday tells a real answer from a failure.
  parts.tm_wday = -1;
  const time_t result = mktime(&parts);
  if (result == static_cast<time_t>(-1) && parts.tm_wday == -1) return false;
  *seconds = static_cast<int64_t>(result);
  return true;
}

}  // namespace platform
