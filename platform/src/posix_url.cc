/*
 * Splits a URL string into a UrlParts record for the ftp, http, https and file schemes. SplitUrl
 * rejects control characters, matches the text before the first "://" against kSchemes without
 * regard to ASCII case, drops any fragment and ends the authority at the first '/' or '?'. File
 * URLs keep the raw authority as host and get a %-decoded path without its query. Network URLs
 * take user and password from before the last '@', then host and port through SplitHostPort, with
 * the scheme's port as the default. On any failure `out` is left as a default UrlParts.
 */
#include "platform/url.h"

#include <arpa/inet.h>

#include <string>

#include "cp932_names.h"
#include "platform/text.h"

namespace platform {
namespace {

using internal::EqualsIgnoringAsciiCase;

// One row of kSchemes: the text matched before "://", the value stored in UrlParts::scheme, and
// the port kept when the authority names none; the file row's 0 is never read.
struct SchemeInfo {
  std::string_view name;
  UrlScheme scheme;
  uint16_t default_port;
};

constexpr SchemeInfo kSchemes[] = {
    {"ftp", UrlScheme::kFtp, 21},
    {"http", UrlScheme::kHttp, 80},
    {"https", UrlScheme::kHttps, 443},
    {"file", UrlScheme::kFile, 0},
};

bool HasControlCharacter(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of the escape at `i`, or -1 when there is no complete escape there.
int EscapeAt(std::string_view text, size_t i) {
  // `i` must be below text.size(). A "%4" at the end or a "%zz" yields -1, so that '%' is copied
  // as a plain byte.
  if (text[i] != '%' || text.size() - i < 3) return -1;
  const int high = HexValue(text[i + 1]);
  const int low = HexValue(text[i + 2]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// The %-decoded form of a file URL's path; false for a decoded zero byte.
bool DecodeFilePath(std::string_view text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size();) {
    if (EscapeAt(text, i) < 0) {
      out->push_back(text[i++]);
      continue;
    }
    // Back-to-back escapes form one run, so a multi-byte sequence is converted as a whole;
    // "/a%41%42b" gives the run 0x41 0x42 between 'a' and 'b'. When Utf8ToCp932 refuses the run,
    // its raw bytes are appended.
    std::string run;
    for (int byte; i < text.size() && (byte = EscapeAt(text, i)) >= 0; i += 3) {
      if (byte == 0) return false;
      run.push_back(static_cast<char>(byte));
    }
    std::string converted;
    out->append(Utf8ToCp932(run, &converted) ? converted : run);
  }
  return true;
}

// Where the last '@' of `authority` is (CP932-aware: 0x40 may be a trail byte), or npos.
size_t FindUserEnd(std::string_view authority) {
  size_t found = std::string_view::npos;
  // A lead byte consumes the byte after it, so a 0x40 in second place never counts as '@'.
  // Otherwise the last '@' wins, so "a@b@h" gives user info "a@b".
  for (size_t i = 0; i < authority.size(); ++i) {
    if (IsCp932LeadByte(static_cast<unsigned char>(authority[i]))) {
      ++i;
    } else if (authority[i] == '@') {
      found = i;
    }
  }
  return found;
}

bool ParsePort(std::string_view digits, uint16_t* port) {
  // At most five digits keeps the sum within uint32_t (99999) before the range check. "080" reads
  // as 80, while "0" and "65536" fail.
  if (digits.empty() || digits.size() > 5) return false;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// Host and port of a network URL's authority (after any user part).
bool SplitHostPort(std::string_view host_port, UrlParts* parts) {
  std::string_view port_text;
  bool has_port = false;
  // A bracketed host must be an IPv6 literal that inet_pton accepts, and the brackets are dropped.
  // "[::1]:8080" stores host "::1" and port 8080; anything after ']' other than ':' fails.
  if (!host_port.empty() && host_port.front() == '[') {
    const size_t close = host_port.find(']');
    if (close == std::string_view::npos) return false;
    const std::string address(host_port.substr(1, close - 1));
    unsigned char bytes[16];
    if (inet_pton(AF_INET6, address.c_str(), bytes) != 1) return false;
    parts->host = address;
    const std::string_view rest = host_port.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      has_port = true;
      port_text = rest.substr(1);
    }
  } else {
    // Without brackets the first ':' ends the host. "h:1:2" leaves the port text "1:2", which
    // ParsePort refuses; an empty host, as in ":80", fails below.
    const size_t colon = host_port.find(':');
    parts->host = std::string(host_port.substr(0, colon));
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = host_port.substr(colon + 1);
    }
    if (parts->host.find_first_of(" []") != std::string::npos) return false;
  }
  if (parts->host.empty()) return false;
  // "host:" with nothing after the colon means the scheme's port, as browsers read it.
  if (has_port && !port_text.empty() && !ParsePort(port_text, &parts->port)) return false;
  return true;
}

}  // namespace

std::string UrlParts::HostForUrl() const {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

bool SplitUrl(std::string_view url, UrlParts* out) {
  *out = UrlParts();
  if (HasControlCharacter(url)) return false;
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  const SchemeInfo* info = nullptr;
  for (const SchemeInfo& each : kSchemes) {
    if (EqualsIgnoringAsciiCase(url.substr(0, colon), each.name)) info = &each;
  }
  if (info == nullptr) return false;

  std::string_view rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find('#'));
  const size_t authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view path =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  UrlParts parts;
  parts.scheme = info->scheme;
  if (info->scheme == UrlScheme::kFile) {
    const std::string_view file_path = path.substr(0, path.find('?'));
    if (file_path.empty() || !DecodeFilePath(file_path, &parts.path)) return false;
    parts.host = std::string(authority);
    *out = std::move(parts);
    return true;
  }

  // The password starts after the first ':' of the user info, so "u:p:q@h" gives user "u" and
  // password "p:q".
  const size_t user_end = FindUserEnd(authority);
  std::string_view host_port = authority;
  if (user_end != std::string_view::npos) {
    const std::string_view user_info = authority.substr(0, user_end);
    const size_t password_start = user_info.find(':');
    parts.user = std::string(user_info.substr(0, password_start));
    if (password_start != std::string_view::npos) {
      parts.password = std::string(user_info.substr(password_start + 1));
    }
    host_port = authority.substr(user_end + 1);
  }
  parts.port = info->default_port;
  if (!SplitHostPort(host_port, &parts)) return false;
  // Network paths keep their query and always start with '/': "" becomes "/" and "?q" becomes
  // "/?q".
  parts.path = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  *out = std::move(parts);
  return true;
}

}  // namespace platform
