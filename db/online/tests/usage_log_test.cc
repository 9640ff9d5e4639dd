// The usage-log writer: the log server keys, the log names it creates, the lines it stores and
// the events it skips, against a program folder of the test's own.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "online/usage_log.h"
#include "platform/local_time.h"
#include "platform/profile.h"
#include "test_support/files.h"

namespace {

// Set during static initialisation, before any test runs, to a value carrying this process's id,
// so two test processes running at once get different values; SetUp fails every fixture test if
// setting it failed.
const bool kOwnNamespace =
    ::setenv("OVALIN_KOBJ_NAMESPACE", ("usage-log-" + std::to_string(::getpid())).c_str(), 1) ==
    0;

// Gives each test a fresh home folder with a "logs" folder inside, points the writer at it, and
// keeps the path of the profile file where the tests read and write the "GS List" section.
class UsageLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kOwnNamespace);
    ASSERT_FALSE(home_.path().empty());
    // The writer is expected to find its profile file under this home, which is why ini_ is built
    // from the same folder.
    ASSERT_EQ(::setenv("OVALIN_HOME", home_.path().c_str(), 1), 0);
    logs_ = home_.Child("logs");
    // The home folder is new for each test, so this must create "logs" rather than find it already
    // there.
    ASSERT_EQ(::mkdir(logs_.c_str(), 0700), 0);
    // SetLogFilePath answers 1 when it accepted the folder.
    ASSERT_EQ(SetLogFilePath(logs_.c_str()), 1);
    ini_ = home_.Child("qb7win.ini");
  }
  void TearDown() override {
    // Clears the writer's log folder so a later test does not inherit this test's folder.
    SetLogFilePath("");
    ::unsetenv("OVALIN_HOME");
  }

  std::string Log(const std::string& name) {
    return test_support::ReadTextFile(logs_ + "/" + name);
  }

  test_support::TempFolder home_{"usage-log"};
  std::string logs_;
  std::string ini_;
};

TEST(UsageLogKeyTest, KeysNameSchemeHostAndAnyPortThatIsNotTheDefault) {
  struct Case {
    const char* url;
    const char* key;
  } cases[] = {
      {"http://logs.example/qb7serv", "http://logs.example"},
      {"https://logs.example:443/a/b?c", "https://logs.example"},
      {"https://logs.example:47443/qb7serv", "https://logs.example:47443"},
      {"http://logs.example:443/", "http://logs.example:443"},
      {"https://logs.example:80", "https://logs.example:80"},
      {"HTTP://user:pw@logs.example:8080/x#frag", "http://logs.example:8080"},
      {"https://[::1]:47443/qb7serv", "https://[::1]:47443"},
      {"http://[fe80::1]/", "http://[fe80::1]"},
      {"ftp://logs.example/", ""},
      {"file:///tmp/log", ""},
      {"logs.example", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(QB7LogServerKey(c.url), c.key) << c.url;
}

TEST_F(UsageLogTest, AMissingNameIsCreatedFromTheKeyAndWrittenBack) {
  struct Case {
    const char* url;
    const char* key;
    const char* name;
  } cases[] = {
      {"https://logs.example:47443/qb7serv", "https://logs.example:47443",
       "https___logs.example_47443.reg"},
      {"http://logs.example/x", "http://logs.example", "http___logs.example.reg"},
      {"https://[::1]:8443/", "https://[::1]:8443", "https___[__1]_8443.reg"},
  };
  for (const Case& c : cases) {
    std::string file;
    ASSERT_TRUE(QB7LogFileOf(c.url, &file)) << c.url;
    EXPECT_EQ(file, logs_ + "/" + c.name) << c.url;
    EXPECT_EQ(platform::GetProfileString(ini_, "GS List", c.key, ""), c.name) << c.url;
  }
  // A server on another port of the same host has a log of its own.
  std::string a, b;
  ASSERT_TRUE(QB7LogFileOf("https://h.example:1000/", &a));
  ASSERT_TRUE(QB7LogFileOf("https://h.example:2000/", &b));
  EXPECT_NE(a, b);
}

TEST_F(UsageLogTest, AnExistingKeyOfTheSameServerIsUsedAsItIsWritten) {
  // As the service writes it: with port and path.
  ASSERT_TRUE(platform::WriteProfileString(ini_, "GS List", "https://127.0.0.1:47443/qb7serv",
                                           "service.log"));
  ASSERT_TRUE(platform::WriteProfileString(ini_, "GS List", "http://Other.Example:80", "o.log"));
  std::string file;
  ASSERT_TRUE(QB7LogFileOf("https://127.0.0.1:47443/elsewhere", &file));
  EXPECT_EQ(file, logs_ + "/service.log");
  ASSERT_TRUE(QB7LogFileOf("http://other.example/", &file));
  EXPECT_EQ(file, logs_ + "/o.log");
  // Port 443 is not port 47443.
  ASSERT_TRUE(QB7LogFileOf("https://127.0.0.1/qb7serv", &file));
  EXPECT_EQ(file, logs_ + "/https___127.0.0.1.reg");
  // Existing keys are kept exactly as written, and a key created for an unmatched server is
  // appended after them.
  EXPECT_EQ(platform::GetProfileKeys(ini_, "GS List"),
            (std::vector<std::string>{"https://127.0.0.1:47443/qb7serv", "http://Other.Example:80",
                                      "https://127.0.0.1"}));
}

// A trailing CR, LF or CRLF is replaced by exactly one CRLF. Any other CR or LF becomes a blank,
// so "a\nb\rc\r\n" is stored as "a b c\r\n".
TEST_F(UsageLogTest, EveryLineIsStoredWithOneCrLf) {
  ASSERT_TRUE(platform::WriteProfileString(ini_, "GS List", "http://l.example", "l.log"));
  struct Case {
    const char* line;
    const char* stored;
  } cases[] = {
      {"abc", "abc\r\n"},     {"abc\r", "abc\r\n"},         {"abc\n", "abc\r\n"},
      {"abc\r\n", "abc\r\n"}, {"a\nb\rc\r\n", "a b c\r\n"}, {"", "\r\n"},
  };
  std::string expected;
  for (const Case& c : cases) {
    ASSERT_EQ(OutPutLog("http://l.example/", c.line), 1) << c.line;
    expected += c.stored;
    EXPECT_EQ(Log("l.log"), expected) << c.line;
  }
}

// A rejected URL answers 0 and adds no key.
TEST_F(UsageLogTest, OnlyWebServersGetLogs) {
  EXPECT_EQ(OutPutLog("ftp://l.example/", "abc"), 0);
  EXPECT_EQ(OutPutLog("l.example", "abc"), 0);
  EXPECT_EQ(OutPutLog(nullptr, "abc"), 0);
  EXPECT_TRUE(platform::GetProfileKeys(ini_, "GS List").empty());
  // No line: only the name is made.
  EXPECT_EQ(OutPutLog("http://l.example/", nullptr), 1);
  EXPECT_EQ(platform::GetProfileString(ini_, "GS List", "http://l.example", ""),
            "http___l.example.reg");
  EXPECT_FALSE(::access((logs_ + "/http___l.example.reg").c_str(), F_OK) == 0);
}

// The MD5 words, worked out here from OpenSSL's digest without the writer's code.
std::string Words(const std::string& text) {
  unsigned char digest[16];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  std::string out;
  for (int w = 0; w < 4; ++w) {
    unsigned long word = 0;
    // Each group of 4 digest bytes is read little-endian into one word and printed in hex without
    // leading zeros, so the words vary in length. For example, bytes 01 00 00 00 give "1".
    for (int n = 3; n >= 0; --n) word = word << 8 | digest[4 * w + n];
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%lx", word);
    out += buffer;
  }
  return out;
}

TEST(UsageLogLineTest, TheLineCarriesTheFieldsTheOffsetTimeAndTheDigestWords) {
  ::setenv("TZ", "Asia/Tokyo", 1);
  QB7LogEvent event;
  event.a = 7;
  event.b = 0;
  event.c = "item-id";
  event.d = "page";
  event.e = 1;
  event.f = 2;
  event.g = -3;
  event.h = 4;
  event.i = "http://x/a.qb7";
  event.j = 5;
  event.k = 6;
  // 2026-12-11 00:00:00 UTC is 09:00 in Tokyo; the offset adds 90 s.
  const std::string line = QB7FormatLogLine(&event, 1796947200, 90);
  // The digest covers the whole text up to and including its last comma, and its words are
  // appended directly after that comma.
  const std::string text = "7,1,item-id,page,1,2,-3,4,http://x/a.qb7,5,20261211,090130,6,";
  EXPECT_EQ(line, text + Words(text));
  EXPECT_EQ(event.time_text, "20261211,090130");
  // A b of 0 is written as 1, and the event itself is changed to 1; time_text is filled in as
  // well.
  EXPECT_EQ(event.b, 1);
  ::unsetenv("TZ");
}

TEST(UsageLogLineTest, LineBreaksInTextsBecomeBlanksAndLongTextsAreCut) {
  QB7LogEvent event;
  event.c = "a\r\nb";
  event.d = std::string(200, 'd');
  event.i = std::string("x\0y\nz", 5);
  const std::string line = QB7FormatLogLine(&event, 0, 0);
  EXPECT_EQ(line.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
  // Here each of CR and LF becomes its own blank, so "a\r\nb" gives two blanks. Text d is cut to
  // 96 characters.
  EXPECT_NE(line.find(",a  b," + std::string(96, 'd') + ","), std::string::npos) << line;
  EXPECT_NE(line.find(",x y z,"), std::string::npos) << line;
}

TEST_F(UsageLogTest, EventsAreSkippedByTheirRules) {
  ASSERT_TRUE(platform::WriteProfileString(ini_, "GS List", "http://l.example", "l.log"));
  // The writer adds this offset, in seconds, from the "Log" section to local time.
  ASSERT_TRUE(platform::WriteProfileInt(ini_, "Log", "offset", 3600));
  struct Case {
    const char* name;
    const char* c;
    uint8_t written;
    int16_t e, f;
    bool stored;
  } cases[] = {
      {"written", "id", 0, 1, 0, true},
      {"no text C", "", 0, 1, 0, false},
      {"written already", "id", 1, 1, 0, false},
      {"E 2 with F 0", "id", 0, 2, 0, false},
      {"E 2 with F 1", "id", 0, 2, 1, true},
  };
  for (const Case& c : cases) {
    const std::string before = Log("l.log");
    QB7LogEvent event;
    event.server_url = "http://l.example/";
    event.c = c.c;
    event.d = "detail";
    event.written = c.written;
    event.e = c.e;
    event.f = c.f;
    const int64_t now = ::time(nullptr);
    // An empty c, a non-zero written, or an e of 2 with an f of 0 each cause the event to be
    // skipped.
    EXPECT_EQ(QB7WriteLogEvent(&event), c.stored ? 1 : 0) << c.name;
    // Whether or not the event is stored, d is cleared and written is reset to 0.
    EXPECT_TRUE(event.d.empty()) << c.name;
    EXPECT_EQ(event.written, 0) << c.name;
    const std::string added = Log("l.log").substr(before.size());
    if (!c.stored) {
      EXPECT_TRUE(added.empty()) << c.name;
      continue;
    }
    ASSERT_GE(added.size(), 2u) << c.name;
    EXPECT_EQ(added.substr(added.size() - 2), "\r\n");
    EXPECT_NE(added.find(",detail,"), std::string::npos) << added;
    // The time text is local time plus the offset written by the session.
    platform::LocalTime local;
    // Only the date and hour are compared, since the clock moves on between taking now and the
    // write.
    ASSERT_TRUE(platform::UnixToLocalTime(now + 3600, &local));
    char date[16];
    std::snprintf(date, sizeof date, "%04d%02d%02d,%02d", local.year, local.month, local.day,
                  local.hour);
    EXPECT_NE(added.find(date), std::string::npos) << added << " " << date;
  }
}

}  // namespace
