// Internal to the request layer: the small text helpers its pieces share.
#ifndef OVALIN_DB_ONLINE_SRC_REQUEST_TEXT_H_
#define OVALIN_DB_ONLINE_SRC_REQUEST_TEXT_H_

#include <string>
#include <string_view>

namespace qb7online {

bool StartsWithNoCase(std::string_view text, std::string_view prefix);
bool EndsWithNoCase(std::string_view text, std::string_view suffix);
// Without leading blanks and tabs, and without trailing blanks, tabs and CR.
std::string_view Trim(std::string_view text);
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A whole decimal number in `text` (leading blanks already skipped), within [low, high].
bool ParseNumber(std::string_view text, int low, int high, int* value);

// `text` with every CR, LF and NUL turned into a blank: a value that becomes one header line or
// one log line may not break it.
std::string OneLine(std::string_view text);

}  // namespace qb7online

#endif  // OVALIN_DB_ONLINE_SRC_REQUEST_TEXT_H_
