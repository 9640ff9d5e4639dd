// The usage logs: item events written as lines into one log file per log server, which the
// online session uploads. The log server table is section "GS List" of the settings file: each
// key names a server, its value the server's log file inside the process's log folder.
#ifndef OVALIN_DB_ONLINE_USAGE_LOG_H_
#define OVALIN_DB_ONLINE_USAGE_LOG_H_

#include <cstdint>
#include <string>

#include "qb7db/qb7db_export.h"

// The lock table and the slots that every log file's cross-process lock lives in.
inline constexpr char kQB7LogLockTable[] = "QB7 ShareLock Name";
inline constexpr uint32_t kQB7LogLockSlots = 240;
// Longest texts C and D of an event record, in bytes.
inline constexpr size_t kQB7LogTextMax = 96;

// One usage event. The callers decide what the numbers and texts mean; the writer fills the
// time text and the digest.
struct QB7LogEvent {
  std::string server_url;  // selects the log; not printed
  int32_t a = 0;
  int32_t b = 0;  // 0 is printed as 1
  std::string c;  // empty: nothing is written
  std::string d;  // emptied after each write
  int16_t e = 0, f = 0, g = 0, h = 0;
  std::string i;
  int16_t j = 0;
  std::string time_text;  // "%Y%m%d,%H%M%S" of local time plus the server's offset
  int16_t k = 0;
  uint8_t digest[16] = {};
  uint8_t written = 0;  // set: the event was written already and is skipped once
};

// The process's log folder: 1 stored. Empty means no folder (log names resolve against the
// current folder).
QB7DB_EXPORT int32_t SetLogFilePath(const char* path);
QB7DB_EXPORT std::string GetLogFilePath();

// The "GS List" key of a server: scheme, "://", host (IPv6 in brackets) and ":port" when the
// port is not the scheme's default. "" for anything but an HTTP or HTTPS URL.
QB7DB_EXPORT std::string QB7LogServerKey(const char* server_url);

// The log file of `server_url` in the log folder: the value of the "GS List" key whose scheme,
// host and port are the URL's (an existing key is used as it is written), created as the key
// plus ".reg" with \ / : , ; * ? " < > | turned into '_' when there is none. False for a URL that
// is not HTTP or HTTPS, or when the settings file cannot be written.
QB7DB_EXPORT bool QB7LogFileOf(const char* server_url, std::string* log_file);

// Appends `line` (CR LF added or completed) to the server's log under the log file's
// cross-process write lock. No line: only finds (or creates) the log name. 1 done, 0 failure.
// CR, LF and NUL inside the line become blanks, so that one call is one line.
QB7DB_EXPORT int32_t OutPutLog(const char* server_url, const char* line);

// The line of an event without its line end, as written: the twelve fields, then the MD5 words
// of that text. Fills the event's time text (now plus `offset_seconds`) and digest. CR, LF and
// NUL in the texts become blanks; C and D are cut to kQB7LogTextMax bytes.
QB7DB_EXPORT std::string QB7FormatLogLine(QB7LogEvent* event, int64_t now_seconds,
                                          int64_t offset_seconds);

// Writes an event unless it is to be skipped (no text C, written already, or E 2 with F 0);
// clears text D and the written flag either way. 1 written, 0 skipped or failed.
QB7DB_EXPORT int32_t QB7WriteLogEvent(QB7LogEvent* event);

#endif  // OVALIN_DB_ONLINE_USAGE_LOG_H_
