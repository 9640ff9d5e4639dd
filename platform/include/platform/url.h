// Splitting a URL into the parts a transport needs: scheme, user, password, host, port and the
// path with its query. Text is system text (CP932); only file URLs are %-decoded, since their
// path names a file here, while the other parts go on the wire as they were written.
#ifndef OVALIN_PLATFORM_URL_H_
#define OVALIN_PLATFORM_URL_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

enum class UrlScheme { kFtp, kHttp, kHttps, kFile };

struct UrlParts {
  UrlScheme scheme = UrlScheme::kHttp;
  std::string user;      // empty when the URL names none
  std::string password;  // the text after the user's first ':'
  std::string host;      // an IPv6 address without its brackets; may be empty for file URLs
  uint16_t port = 0;     // the URL's port, else 21, 80 or 443; 0 for file URLs
  // From the first '/' or '?' after the host up to any '#'. For FTP, HTTP and HTTPS it always
  // begins with '/' ("http://h?q" gives "/?q"). For file URLs it is the %-decoded local path.
  std::string path;

  // The host as it stands in a URL: an IPv6 address in brackets, any other host as it is.
  std::string HostForUrl() const;
};

// Splits `url` ("scheme://[user[:password]@]host[:port][/path][?query][#fragment]"). The scheme
// compares without regard to case and must be ftp, http, https or file. False (and *out reset)
// for another scheme, a missing "//", an empty host (file URLs excepted), a port that is not a
// number from 1 to 65535, a bracketed host that is no IPv6 address, a control character
// anywhere, or a file path that decodes to a zero byte. A fragment is dropped.
//
// File URLs: "file:///path" and "file://host/path". A run of %xx escapes that spells UTF-8 (what
// file managers and browsers write) becomes the same characters in CP932 when they have a CP932
// form; other escapes give their bytes as they are; a '%' not followed by two hexadecimal
// digits stays a '%'.
bool SplitUrl(std::string_view url, UrlParts* out);

}  // namespace platform

#endif  // OVALIN_PLATFORM_URL_H_
