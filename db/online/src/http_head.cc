/*
 * Turns a response head into a QB7HttpResponse and converts between HTTP date texts and seconds
 * since 1970. QB7ParseHttpHeader takes the first line as the status line and each later line with
 * a colon as a field under its trimmed, upper-cased name; Field later looks a name up and trims
 * the stored value. QB7ParseHttpDate walks the text after the first comma piece by piece with
 * NextPiece and ParseMonth, and QB7FormatHttpDate writes the GMT form.
 */
#include "online/http_head.h"

#include <chrono>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/clock.h"
#include "request_text.h"

namespace {

using qb7online::Format;
using qb7online::ParseNumber;
using qb7online::StartsWithNoCase;
using qb7online::Trim;

constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"January", "February", "March",     "April",
                                       "May",     "June",     "July",      "August",
                                       "September", "October", "November", "December"};

// A month in digits must be 1 to 12. A month in letters must be at least three letters and a
// case-sensitive prefix of a full name, so "Jan", "Janu" and "January" give 1, while "Ja" and
// "jan" fail.
bool ParseMonth(std::string_view text, int* month) {
  if (!text.empty() && text.front() >= '0' && text.front() <= '9') {
    return ParseNumber(text, 1, 12, month);
  }
  if (text.size() < 3) return false;
  for (int i = 0; i < 12; ++i) {
    const std::string_view name = kMonthNames[i];
    if (text.size() <= name.size() && name.substr(0, text.size()) == text) {
      *month = i + 1;
      return true;
    }
  }
  return false;
}

// The next blank-separated piece of `rest`, leading blanks skipped.
std::string_view NextPiece(std::string_view* rest) {
  while (!rest->empty() && rest->front() == ' ') rest->remove_prefix(1);
  const size_t end = rest->find(' ');
  const std::string_view piece = rest->substr(0, end);
  // With no blank left, the whole rest is the piece and rest becomes empty; " 06 Nov" gives "06"
  // and leaves " Nov".
  rest->remove_prefix(end == std::string_view::npos ? rest->size() : end);
  return piece;
}

}  // namespace

// A missing key and an empty value both give "". Keys must be passed upper-cased, because the
// parser stores them that way.
std::string QB7HttpResponse::Field(const std::string& key) const {
  const auto it = fields.find(key);
  return it == fields.end() ? std::string() : std::string(Trim(it->second));
}

// The head is parsed into a local and moved out only at the end, so the caller's response is
// replaced as a whole. Null text parses like an empty head.
int32_t QB7ParseHttpHeader(const char* text, QB7HttpResponse* response) {
  QB7HttpResponse parsed;
  std::string_view rest = text != nullptr ? text : "";
  bool first = true;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // Lines may end in LF or in CR LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      parsed.status_line = std::string(line);
      // The status is the number after the first blank, so "HTTP/1.1 304 Not Modified" gives 304.
      // A first line not starting with "HTTP" in any case leaves the status as it was.
      if (StartsWithNoCase(line, "HTTP")) {
        const size_t blank = line.find(' ');
        std::string_view code =
            blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
        while (!code.empty() && code.front() == ' ') code.remove_prefix(1);
        code = code.substr(0, code.find(' '));
        parsed.status = std::atoi(std::string(code).c_str());
      }
      continue;
    }
    const size_t colon = line.find(':');
    // Lines without a colon are skipped, the blank line that ends the head among them.
    if (colon == std::string_view::npos) continue;
    std::string key(Trim(line.substr(0, colon)));
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A repeated field keeps only its last value. The value keeps its leading blanks, which Field
    // trims.
    parsed.fields[key] = std::string(line.substr(colon + 1));
  }
  if (response != nullptr) *response = std::move(parsed);
  return response != nullptr ? response->status : parsed.status;
}

// Reads texts such as "Sun, 06 Nov 1994 08:49:37 GMT". Whatever comes before the first comma is
// skipped unchecked. Day, month, year and time must all be there.
bool QB7ParseHttpDate(const char* text, int64_t* seconds) {
  if (text == nullptr || seconds == nullptr) return false;
  std::string_view rest = text;
  const size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return false;
  rest.remove_prefix(comma + 1);
  int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (!ParseNumber(NextPiece(&rest), 1, 31, &day)) return false;
  if (!ParseMonth(NextPiece(&rest), &month)) return false;
  // Years outside 1970 to 2038 fail.
  if (!ParseNumber(NextPiece(&rest), 1970, 2038, &year)) return false;
  std::string_view time = NextPiece(&rest);
  const size_t first_colon = time.find(':');
  if (first_colon == std::string_view::npos) return false;
  const size_t second_colon = time.find(':', first_colon + 1);
  if (second_colon == std::string_view::npos) return false;
  if (!ParseNumber(time.substr(0, first_colon), 0, 23, &hour) ||
      !ParseNumber(time.substr(first_colon + 1, second_colon - first_colon - 1), 0, 59,
                   &minute) ||
      !ParseNumber(time.substr(second_colon + 1), 0, 59, &second)) {
    return false;
  }
  const std::string_view zone = NextPiece(&rest);
  // The zone must be exactly three letters, "GMT" in any case, for the time to be taken as UTC.
  if (zone.size() == 3 && StartsWithNoCase(zone, "GMT")) {
    // A day past the month's end counts on into the next month, as calendar arithmetic does.
    const std::chrono::sys_days date{std::chrono::year{year} / month / day};
    *seconds = date.time_since_epoch().count() * int64_t{86400} + hour * 3600 + minute * 60 + second;
    return true;
  }
  // Any other zone, or none at all, reads the time as local time.
  return platform::LocalTimeToUnix(year, month, day, hour, minute, second, seconds);
}

// Floor keeps negative seconds in the right day. 86399 gives "Thu, 01 Jan 1970 23:59:59 GMT"; the
// weekday's C encoding counts from Sunday, like kDayNames.
std::string QB7FormatHttpDate(int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds time{std::chrono::seconds{seconds}};
  const sys_days days = floor<std::chrono::days>(time);
  const year_month_day date{days};
  const hh_mm_ss<std::chrono::seconds> clock{time - days};
  const unsigned weekday = std::chrono::weekday{days}.c_encoding();
  char month_name[4] = {};
  // The zeroed four-byte buffer holds the month's first three letters and its end mark.
  std::memcpy(month_name, kMonthNames[static_cast<unsigned>(date.month()) - 1], 3);
  return Format("%s, %02u %s %d %02d:%02d:%02d GMT", kDayNames[weekday],
                static_cast<unsigned>(date.day()), month_name, static_cast<int>(date.year()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
}
