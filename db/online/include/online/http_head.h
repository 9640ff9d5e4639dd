// HTTP response heads and the dates in them.
#ifndef OVALIN_DB_ONLINE_HTTP_HEAD_H_
#define OVALIN_DB_ONLINE_HTTP_HEAD_H_

#include <cstdint>
#include <map>
#include <string>

#include "qb7db/qb7db_export.h"

// A parsed response head. Keys are upper case and trimmed; values are as sent (leading blanks
// kept).
struct QB7DB_EXPORT QB7HttpResponse {
  int32_t status = -1;
  std::string status_line;
  std::map<std::string, std::string> fields;
  // The trimmed value of `key`, or empty.
  std::string Field(const std::string& key) const;
  bool Has(const std::string& key) const { return fields.count(key) != 0; }
};

// Splits a response head into status, status line and fields. Answers the status.
QB7DB_EXPORT int32_t QB7ParseHttpHeader(const char* text, QB7HttpResponse* response);

// Parses "Sun, 06 Nov 1994 08:49:37 GMT" and its relatives into seconds since 1970; false
// when any piece is missing or out of range (years 1970 .. 2038).
QB7DB_EXPORT bool QB7ParseHttpDate(const char* text, int64_t* seconds);

// "Sun, 06 Nov 1994 08:49:37 GMT" for a time in seconds since 1970.
QB7DB_EXPORT std::string QB7FormatHttpDate(int64_t seconds);

#endif  // OVALIN_DB_ONLINE_HTTP_HEAD_H_
