/*
 * Reads and writes HTTP/1.x message heads. FindHeadEnd scans a growing receive buffer for the
 * blank line that ends a head. ParseRequestHead then checks the request line and each header line,
 * decodes the path, keeps the headers, and works out the content length and whether to keep the
 * connection open. It returns 0 on success or the HTTP status to answer with. FormatResponseHead
 * builds a response head that always ends with Content-Length and Connection lines.
 * IsSafeHeaderValue checks that a value contains no CR, LF or NUL.
 */
#include "http_head.h"

#include <charconv>

namespace qb7serv {
namespace {

// These are the HTTP token characters. OR-ing with 0x20 folds upper case onto lower case;
// non-letters such as '@' become '`', which falls outside a..z.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

// Works on ASCII only and does not depend on the locale.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of an origin-form or absolute-form target, %xx decoded; false when malformed.
bool DecodePath(std::string_view target, std::string* path) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() > scheme.size() && EqualsNoCase(target.substr(0, scheme.size()), scheme)) {
      size_t slash = target.find('/', scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  if (target.empty() || target[0] != '/') return false;
  // The query and fragment are cut off before decoding. For example, "/a%20b?x=1" gives "/a b",
  // and an encoded %3F stays in the path as '?'.
  target = target.substr(0, target.find_first_of("?#"));
  path->clear();
  for (size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if (c == '%') {
      // A truncated escape such as "/x%4" is rejected.
      if (i + 2 >= target.size()) return false;
      int hi = HexValue(target[i + 1]), lo = HexValue(target[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // A NUL is refused whether it was raw or came from %00.
    if (c == '\0') return false;
    path->push_back(c);
  }
  return true;
}

// Calls `fn` with each comma-separated element of a list value, blanks trimmed.
template <typename Fn>
void ForEachListElement(std::string_view value, Fn fn) {
  // Empty elements are passed on as empty views. For example, "a,,b" calls fn with "a", then "",
  // then "b".
  while (!value.empty()) {
    size_t comma = value.find(',');
    fn(TrimBlanks(value.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    // Codes not listed get the generic phrase "Status".
    default: return "Status";
  }
}

}  // namespace

size_t FindHeadEnd(std::string_view buffer, size_t from) {
  // The blank line is LF (CR) LF; start one or two bytes back so that a split end is found.
  size_t i = from > 2 ? from - 2 : 0;
  while ((i = buffer.find('\n', i)) != std::string_view::npos) {
    if (i + 1 < buffer.size() && buffer[i + 1] == '\n') return i + 2;
    if (i + 2 < buffer.size() && buffer[i + 1] == '\r' && buffer[i + 2] == '\n') return i + 3;
    ++i;
  }
  return std::string_view::npos;
}

int ParseRequestHead(std::string_view head, RequestHead* out) {
  *out = RequestHead{};
  // Split into lines; each ends in LF, with an optional CR before it. The last line is blank.
  auto next_line = [&head](std::string_view* line) {
    size_t lf = head.find('\n');
    if (lf == std::string_view::npos) return false;
    *line = head.substr(0, lf);
    if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
    head.remove_prefix(lf + 1);
    return true;
  };

  std::string_view line;
  // A head with no LF at all is malformed.
  if (!next_line(&line)) return 400;
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // The request line must contain exactly two spaces.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return 400;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method) || target.empty()) return 400;
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7F) return 400;
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9')
    return 400;
  // The version must look exactly like "HTTP/d.d". A well-formed major version other than 1, such
  // as "HTTP/2.0", gets 505 rather than 400.
  if (version[5] != '1') return 505;
  out->method.assign(method);
  out->target.assign(target);
  out->minor_version = version[7] - '0';
  if (!DecodePath(target, &out->path)) return 400;

  bool close = false, keep_alive = false, has_length = false;
  while (next_line(&line)) {
    if (line.empty()) break;
    // A line that continues the previous one (obsolete folding) is refused.
    if (line[0] == ' ' || line[0] == '\t') return 400;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return 400;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    // Only one leading blank is removed, and trailing blanks are kept. Content-Length is trimmed
    // on its own below.
    if (!value.empty() && (value[0] == ' ' || value[0] == '\t')) value.remove_prefix(1);
    if (value.find('\0') != std::string_view::npos) return 400;
    // Up to kMaxHeaderLines headers are accepted; one more line gives 431.
    if (out->headers.size() == kMaxHeaderLines) return 431;

    // Any Transfer-Encoding is refused with 501, so a body can only be sized by Content-Length.
    if (EqualsNoCase(name, "Transfer-Encoding")) return 501;
    if (EqualsNoCase(name, "Content-Length")) {
      std::string_view digits = TrimBlanks(value);
      size_t length = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
      // Values such as "+5", "5x" or an empty value are rejected, and so is an overflow reported
      // by from_chars. A repeated Content-Length is allowed only with the same value.
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
          (has_length && length != out->content_length))
        return 400;
      out->content_length = length;
      has_length = true;
    } else if (EqualsNoCase(name, "Connection")) {
      ForEachListElement(value, [&](std::string_view option) {
        if (EqualsNoCase(option, "close")) close = true;
        if (EqualsNoCase(option, "keep-alive")) keep_alive = true;
      });
    }
    out->headers.emplace_back(name, value);
  }
  if (!line.empty()) return 400;  // the head did not end with a blank line
  // HTTP/1.1 keeps the connection open by default, while 1.0 does so only with "keep-alive".
  // "close" overrides both. For example, HTTP/1.0 with "Connection: keep-alive, close" gives
  // false.
  out->keep_alive = !close && (out->minor_version >= 1 || keep_alive);
  return 0;
}

// Values are written as given, with no checks; IsSafeHeaderValue exists for callers.
// Content-Length and Connection are always added, so callers' headers should not include them.
std::string FormatResponseHead(int status,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               size_t content_length, bool keep_alive) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "Content-Length: " + std::to_string(content_length) + "\r\n";
  head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return head;
}

bool IsSafeHeaderValue(std::string_view value) {
  // The explicit length of 3 is what puts the NUL into the set of characters searched for.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace qb7serv
