#include "platform/url.h"

#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

struct Case {
  const char* url;
  bool ok;
  UrlScheme scheme;
  const char* user;
  const char* password;
  const char* host;
  uint16_t port;
  const char* path;
};

TEST(UrlTest, SplitsTheParts) {
  using enum UrlScheme;
  const Case cases[] = {
      {"http://example.com/a/b.jpg", true, kHttp, "", "", "example.com", 80, "/a/b.jpg"},
      {"HTTPS://Example.com/", true, kHttps, "", "", "Example.com", 443, "/"},
      {"ftp://files.example.com/pub/x.qb7", true, kFtp, "", "", "files.example.com", 21,
       "/pub/x.qb7"},
      // Host alone, and a query straight after the host: the path still starts with '/'.
      {"http://h", true, kHttp, "", "", "h", 80, "/"},
      {"http://h?x=1&y=2", true, kHttp, "", "", "h", 80, "/?x=1&y=2"},
      {"http://h/cgi?x=1#part", true, kHttp, "", "", "h", 80, "/cgi?x=1"},
      {"http://h:8080/p", true, kHttp, "", "", "h", 8080, "/p"},
      {"http://h:/p", true, kHttp, "", "", "h", 80, "/p"},
      {"ftp://anna:se:cret@h:2121/f", true, kFtp, "anna", "se:cret", "h", 2121, "/f"},
      {"ftp://anna@h/f", true, kFtp, "anna", "", "h", 21, "/f"},
      // The last '@' ends the user part; '@' after the host belongs to the path.
      {"ftp://a@b:p@w@h/x@y", true, kFtp, "a@b", "p@w", "h", 21, "/x@y"},
      // Escapes outside file URLs go on the wire unchanged.
      {"http://h/a%20b?q=%41", true, kHttp, "", "", "h", 80, "/a%20b?q=%41"},
      {"http://[::1]:47443/qb7serv", true, kHttp, "", "", "::1", 47443, "/qb7serv"},
      {"https://[2001:db8::7]/", true, kHttps, "", "", "2001:db8::7", 443, "/"},
      {"http://u:p@[::1]/", true, kHttp, "u", "p", "::1", 80, "/"},
      {"file:///home/anna/a.jpg", true, kFile, "", "", "", 0, "/home/anna/a.jpg"},
      {"File://localhost/tmp/x", true, kFile, "", "", "localhost", 0, "/tmp/x"},
      // File paths are decoded; UTF-8 escapes become CP932 ("日本" 93FA 967B).
      {"file:///tmp/a%20b%2Fc", true, kFile, "", "", "", 0, "/tmp/a b/c"},
      {"file:///tmp/%E6%97%A5%E6%9C%AC.jpg", true, kFile, "", "", "", 0,
       "/tmp/\x93\xFA\x96\x7B.jpg"},
      // An escape that is no UTF-8 gives its byte; a lone '%' stays.
      {"file:///tmp/%93%FA", true, kFile, "", "", "", 0, "/tmp/\x93\xFA"},
      {"file:///tmp/100%/%4", true, kFile, "", "", "", 0, "/tmp/100%/%4"},
      {"file:///tmp/a.jpg?x=1#y", true, kFile, "", "", "", 0, "/tmp/a.jpg"},
      // Refused.
      {"gopher://h/", false, kHttp, "", "", "", 0, ""},
      {"http:/h/", false, kHttp, "", "", "", 0, ""},
      {"h/p", false, kHttp, "", "", "", 0, ""},
      {"http:///p", false, kHttp, "", "", "", 0, ""},
      {"http://u@/p", false, kHttp, "", "", "", 0, ""},
      {"http://h:0/", false, kHttp, "", "", "", 0, ""},
      {"http://h:65536/", false, kHttp, "", "", "", 0, ""},
      {"http://h:80x/", false, kHttp, "", "", "", 0, ""},
      {"http://h:-1/", false, kHttp, "", "", "", 0, ""},
      {"http://[::1/", false, kHttp, "", "", "", 0, ""},
      {"http://[example.com]/", false, kHttp, "", "", "", 0, ""},
      {"http://[::1]x/", false, kHttp, "", "", "", 0, ""},
      {"http://a b/", false, kHttp, "", "", "", 0, ""},
      // A line break would split a request line into two.
      {"http://h/a\r\nX-Evil: 1", false, kHttp, "", "", "", 0, ""},
      {"http://h/\x7F", false, kHttp, "", "", "", 0, ""},
      {"file:///tmp/a%00b", false, kHttp, "", "", "", 0, ""},
      {"file://", false, kHttp, "", "", "", 0, ""},
  };
  for (const Case& c : cases) {
    UrlParts parts;
    parts.host = "stale";
    EXPECT_EQ(SplitUrl(c.url, &parts), c.ok) << c.url;
    EXPECT_EQ(parts.scheme, c.scheme) << c.url;
    EXPECT_EQ(parts.user, c.user) << c.url;
    EXPECT_EQ(parts.password, c.password) << c.url;
    EXPECT_EQ(parts.host, c.host) << c.url;
    EXPECT_EQ(parts.port, c.port) << c.url;
    EXPECT_EQ(parts.path, c.path) << c.url;
  }
}

// A CP932 user name whose second byte is '@' (0x40) does not end the user part.
TEST(UrlTest, DoubleByteUserKeepsItsTrailByte) {
  UrlParts parts;
  ASSERT_TRUE(SplitUrl("ftp://\x83\x40:pw@h/f", &parts));
  EXPECT_EQ(parts.user, "\x83\x40");
  EXPECT_EQ(parts.host, "h");
}

TEST(UrlTest, HostForUrlBracketsIpv6) {
  const struct {
    const char* url;
    const char* host;
  } cases[] = {
      {"http://[::1]:8080/", "[::1]"},
      {"https://example.com:8443/x", "example.com"},
      {"http://127.0.0.1/", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    UrlParts parts;
    ASSERT_TRUE(SplitUrl(c.url, &parts)) << c.url;
    EXPECT_EQ(parts.HostForUrl(), c.host) << c.url;
  }
}

}  // namespace
}  // namespace platform
