// HTTP/1.x request heads and response heads, as the service reads and writes them.
//
// The client's protocol carries data in header values: a log line travels as "LOGn: <line>", an
// item's data as "Property: <letters>". A header value is therefore kept exactly as sent: every
// byte after the colon and the one blank that follows it, up to the line end (CR LF or LF).
// Leading and trailing blanks and '%' signs arrive unchanged; nothing is decoded.
#ifndef OVALIN_SERVICE_HTTP_HEAD_H_
#define OVALIN_SERVICE_HTTP_HEAD_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb7serv {

struct RequestHead {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target without its query, %xx decoded
  int minor_version = 1;  // HTTP/1.<minor>
  std::vector<std::pair<std::string, std::string>> headers;  // names and values as sent
  bool keep_alive = true;       // what the request asks for
  size_t content_length = 0;    // a request body's length (bodies are read and dropped)
};

inline constexpr size_t kMaxHeaderLines = 10100;

// Where the head that starts `buffer` ends (just past its blank line), searching from `from`
// (a position where an earlier search stopped); npos when the blank line has not arrived.
size_t FindHeadEnd(std::string_view buffer, size_t from);

// Parses a complete head (request line, header lines, blank line). 0 on success, otherwise the
// HTTP status to answer with: 400 (malformed), 431 (too many header lines), 501 (a transfer
// coding, which the service does not take), 505 (not HTTP/1.x).
int ParseRequestHead(std::string_view head, RequestHead* out);

// "HTTP/1.1 <status> <reason>" and the header lines, then the blank line. Content-Length is
// always written (for a HEAD answer too, with the length the body would have).
std::string FormatResponseHead(int status,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               size_t content_length, bool keep_alive);

// Whether `value` can be written as a header value (no CR, LF or NUL).
bool IsSafeHeaderValue(std::string_view value);

}  // namespace qb7serv

#endif  // OVALIN_SERVICE_HTTP_HEAD_H_
