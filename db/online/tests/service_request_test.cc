/*
 * Checks the pure helpers behind an item request to the online service: the header lines built
 * from a QB7ServiceItemRequest, the certificate chosen for a URL from the settings file, the plan
 * taken from a property record and a mode, and the verdict on an answer. Every test is a table of
 * Case entries run through one loop. The case name or the input goes into the failure message, so
 * a failing row can be told apart from the others.
 */
#include "online/qb7_service_request.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/profile.h"
#include "test_support/files.h"

namespace {

// Three 32-character identifiers joined into 96 characters. This is the shape the plan test builds
// from a record's three identifiers. Each third uses its own digit, so a wrong PICTUREID value
// shows which part moved.
const std::string kIds = std::string(32, '1') + std::string(32, '2') + std::string(32, '0');

// The command flag picks the O-prefixed verb, and non-empty identifiers turn GET into UPDATE and
// add a PICTUREID line. An empty client id is sent as "Invalid", not as an empty field, and every
// line ends in CR LF.
TEST(ServiceItemLines, CommandFormAndIdentifiers) {
  struct Case {
    const char* name;
    bool command;
    std::string identifiers;
    std::string client_id;
    std::string expected;
  } cases[] = {
      {"get", false, "", "C1", "CLIENTID: C1\r\nCOMMAND: GET /a.qb7\r\n"},
      {"oget", true, "", "C1", "CLIENTID: C1\r\nCOMMAND: OGET /a.qb7\r\n"},
      {"update", false, kIds, "C1",
       "CLIENTID: C1\r\nCOMMAND: UPDATE /a.qb7\r\nPICTUREID: " + kIds + "\r\n"},
      {"oupdate", true, kIds, "C1",
       "CLIENTID: C1\r\nCOMMAND: OUPDATE /a.qb7\r\nPICTUREID: " + kIds + "\r\n"},
      {"no client", false, "", "", "CLIENTID: Invalid\r\nCOMMAND: GET /a.qb7\r\n"},
  };
  for (const Case& c : cases) {
    QB7ServiceItemRequest request;
    request.client_id = c.client_id;
    request.command = c.command;
    request.path = "/a.qb7";
    request.identifiers = c.identifiers;
    EXPECT_EQ(QB7ServiceItemLines(request), c.expected) << c.name;
  }
}

// A Property line needs both identifiers and a blob whose size fits in 16 bits: 0xFFFF = 65535
// bytes still gives a line, while 0x10000 + 2 = 65538 bytes gives none.
TEST(ServiceItemLines, PropertyLineOnlyWithIdentifiersAndWhenItsLengthFits) {
  const std::vector<uint8_t> small = {0x3C, 0x00};
  const std::vector<uint8_t> largest(0xFFFF, 0x3C);
  const std::vector<uint8_t> too_large(0x10000 + 2, 0x3C);
  struct Case {
    const char* name;
    std::string identifiers;
    const std::vector<uint8_t>* blob;
    std::string property;  // the expected Property value; empty: no line
  } cases[] = {
      {"two bytes", kIds, &small, "MDAA"},
      {"largest", kIds, &largest, [] {
         std::string letters;
         // The expected value grows by "MD" for each blob byte, so 65535 bytes give 131070
         // characters.
         for (int i = 0; i < 0xFFFF; ++i) letters += "MD";
         return letters;
       }()},
      {"over 16 bits", kIds, &too_large, ""},
      {"no identifiers", "", &small, ""},
  };
  for (const Case& c : cases) {
    QB7ServiceItemRequest request;
    request.client_id = "C1";
    request.path = "/p";
    request.identifiers = c.identifiers;
    request.item_data = c.blob;
    const std::string lines = QB7ServiceItemLines(request);
    // Taking the rest of the text from "Property: " onward checks the value and also that this
    // line comes last.
    const size_t at = lines.find("Property: ");
    if (c.property.empty()) {
      EXPECT_EQ(at, std::string::npos) << c.name;
    } else {
      ASSERT_NE(at, std::string::npos) << c.name;
      EXPECT_EQ(lines.substr(at), "Property: " + c.property + "\r\n") << c.name;
    }
  }
}

// A referrer holding CR, LF or NUL is left out entirely rather than cut, and an empty one is not
// sent either.
TEST(ServiceItemLines, RefererDroppedWhenItCouldBreakTheHeader) {
  struct Case {
    std::string referrer;
    bool sent;
  } cases[] = {
      {"http://127.0.0.1/page.html", true},
      {"", false},
      {"http://a/\r\nCOMMAND: LOGOUT", false},
      {"http://a/\nX: y", false},
      {"http://a/\rX", false},
      {std::string("http://a/\0b", 11), false},
  };
  // The NUL row is built with an explicit length of 11 so the string keeps the byte after the NUL.
  // The failure message shows only the size, because these referrers would print unreadably.
  for (const Case& c : cases) {
    QB7ServiceItemRequest request;
    request.client_id = "C1";
    request.path = "/p";
    request.referrer = c.referrer;
    const std::string lines = QB7ServiceItemLines(request);
    const std::string base = "CLIENTID: C1\r\nCOMMAND: GET /p\r\n";
    EXPECT_EQ(lines, c.sent ? base + "Referer: " + c.referrer + "\r\n" : base)
        << c.referrer.size();
  }
}

// Under "DefAddress", "AS" names the service URL, and each URL key names a certificate path. For
// an https URL, its own entry wins when that file exists; otherwise the service's file is used.
// http URLs, including one with the service's host, port and path, and text that is no URL all get
// "".
TEST(ServiceCertificate, TlsOnlyForHttpsWithTheUrlsOwnCertificateElseTheServiceOne) {
  test_support::TempFolder folder("service-cert");
  ASSERT_FALSE(folder.path().empty());
  const std::string settings = folder.Child("qb7win.ini");
  const std::string own = folder.Child("own.pem");
  const std::string as_cert = folder.Child("as.pem");
  // The content "x" is no real certificate, yet it is returned, so only the file's existence
  // counts here, not what it holds.
  test_support::WriteTextFile(own, "x");
  test_support::WriteTextFile(as_cert, "x");
  const std::string as_url = "https://127.0.0.1:4433/qb7serv";
  ASSERT_TRUE(platform::WriteProfileString(settings, "DefAddress", "AS", as_url));
  ASSERT_TRUE(platform::WriteProfileString(settings, "DefAddress", as_url, as_cert));
  ASSERT_TRUE(
      platform::WriteProfileString(settings, "DefAddress", "https://127.0.0.1:5555/x", own));
  ASSERT_TRUE(platform::WriteProfileString(settings, "DefAddress", "https://127.0.0.1:6666/x",
                                           folder.Child("missing.pem")));
  ASSERT_TRUE(
      platform::WriteProfileString(settings, "DefAddress", "http://127.0.0.1:7777/x", own));
  struct Case {
    std::string url;
    std::string certificate;
  } cases[] = {
      {"https://127.0.0.1:5555/x", own},
      {"https://127.0.0.1:8888/x", as_cert},     // nothing configured: the service's
      {"https://127.0.0.1:6666/x", as_cert},     // configured file missing: the service's
      {"http://127.0.0.1:7777/x", ""},           // plain HTTP never starts TLS
      {"http://127.0.0.1:4433/qb7serv", ""},
      {"not a url", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(QB7ServiceCertificate(settings, c.url), c.certificate) << c.url;

  // With the service's file gone, a URL with no entry of its own has nothing to fall back on, and
  // the result is "".
  std::filesystem::remove(as_cert);
  EXPECT_EQ(QB7ServiceCertificate(settings, "https://127.0.0.1:8888/x"), "");
}

// With no record, modes 0 and 1 skip and modes 10 and 11 ask the item URL itself with no
// identifiers. A record whose three identifiers are all set is skipped. Otherwise the record's
// service URL is asked with the three joined, or with "" when none is set. A missing identifier
// flag, or a missing or empty service URL, fails.
TEST(ServicePlan, IdentifierRulesAndServiceModes) {
  using P = QB7ServicePlan;
  // e is kEmptyIdentifier, the value an unset position holds; it is kept in place in the joined
  // string, as in a + e + e.
  const std::string a(32, 'a'), b(32, 'b'), c(32, 'c'), e(qb7data::kEmptyIdentifier);
  const std::string service = "https://127.0.0.1:4433/item";
  const std::string url = "http://127.0.0.1:8000/pic.qb7";
  auto record = [&](std::string i0, std::string i1, std::string i2, bool ids, bool has_url,
                    std::string service_url) {
    qb7data::PropertyRecord r;
    r.identifiers = {i0, i1, i2};
    r.has_identifiers = ids;
    r.has_service_url = has_url;
    r.service_url = service_url;
    return r;
  };
  struct Case {
    const char* name;
    std::optional<qb7data::PropertyRecord> record;
    uint8_t mode;
    P::Kind kind;
    std::string service_url;
    std::string identifiers;
  } cases[] = {
      {"no record, mode 0", std::nullopt, 0, P::kSkip, "", ""},
      {"no record, mode 1", std::nullopt, 1, P::kSkip, "", ""},
      {"no record, mode 10", std::nullopt, 10, P::kAsk, url, ""},
      {"no record, mode 11", std::nullopt, 11, P::kAsk, url, ""},
      {"complete item", record(a, b, c, true, true, service), 11, P::kSkip, "", ""},
      {"first two", record(a, b, e, true, true, service), 0, P::kAsk, service, a + b + e},
      {"first only", record(a, e, e, true, true, service), 10, P::kAsk, service, a + e + e},
      {"second only", record(e, b, e, true, true, service), 0, P::kAsk, service, e + b + e},
      {"none set", record(e, e, e, true, true, service), 0, P::kAsk, service, ""},
      {"no identifiers", record(a, b, e, false, true, service), 0, P::kFail, "", ""},
      {"no service URL", record(a, b, e, true, false, ""), 0, P::kFail, "", ""},
      {"empty service URL", record(a, b, e, true, true, ""), 11, P::kFail, "", ""},
  };
  for (const Case& k : cases) {
    // The optional becomes a pointer, and nullptr stands for "no record".
    const P plan = QB7ServicePlanOf(k.record ? &*k.record : nullptr, url, k.mode);
    EXPECT_EQ(plan.kind, k.kind) << k.name;
    EXPECT_EQ(plan.service_url, k.service_url) << k.name;
    EXPECT_EQ(plan.identifiers, k.identifiers) << k.name;
  }
}

// Only status 200 can succeed. Trimmed and ignoring case, an "expired" status line wins over any
// content type, though "EXPIRING" does not count. Otherwise the trimmed type must equal one of
// three types exactly, so "image/qb7jpegx" and plain "image/jpeg" fail.
TEST(ServiceAnswer, ExpiredBeforeContentTypeAndOnlyWith200) {
  using A = QB7ServiceAnswer;
  struct Case {
    int32_t status;
    std::string status_line;
    std::string type;
    A answer;
  } cases[] = {
      {200, "", "image/qb7jpeg", A::kJpeg},
      {200, "", " Image/QB7Image ", A::kImage},
      {200, "", "IMAGE/QB7PROPERTY", A::kProperty},
      {200, "", "", A::kFailed},
      {200, "", "image/jpeg", A::kFailed},
      {200, "", "image/qb7jpegx", A::kFailed},
      {200, " expired ", "image/qb7jpeg", A::kExpired},
      {200, "EXPIRED", "", A::kExpired},
      {200, "EXPIRING", "image/qb7jpeg", A::kJpeg},
      {404, "EXPIRED", "image/qb7jpeg", A::kFailed},
      {500, "", "image/qb7jpeg", A::kFailed},
      {0, "", "image/qb7jpeg", A::kFailed},
  };
  for (const Case& c : cases)
    EXPECT_EQ(QB7ServiceAnswerOf(c.status, c.status_line, c.type), c.answer)
        << c.status << " [" << c.status_line << "] [" << c.type << "]";
}

}  // namespace
