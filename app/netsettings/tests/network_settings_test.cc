/*
 * Tests the order and bounds of CheckNetworkSettings with a table of cases, then saves and reloads
 * settings in a temporary ini. Proxy and Dialup build settings with only one section switched on.
 * The plug-in core is started around the saves and loads that must reach the protected password.
 * It is left stopped for the save that must keep the old password.
 */
#include "netsettings/network_settings.h"

#include <gtest/gtest.h>

#include "plugin/qb7_plugin.h"
#include "test_support/files.h"

namespace ovalin {
namespace {

using P = NetworkSettingsProblem;

NetworkSettings Proxy(const char* address, const char* port) {
  NetworkSettings s;
  s.proxy = true;
  s.address = address;
  s.port = port;
  return s;
}

NetworkSettings Dialup(const char* entry, const char* user, const char* password) {
  NetworkSettings s;
  s.dialup = true;
  s.entry = entry;
  s.user = user;
  s.password = password;
  return s;
}

TEST(NetworkSettingsTest, ChecksInOrder) {
  // Both switches are off here, and the empty texts must pass.
  NetworkSettings off;
  off.address = "";
  off.port = "";
  NetworkSettings both = Proxy("", "8080");
  both.dialup = true;  // the proxy message comes first
  NetworkSettings wide_and_dialup = Dialup("", "u", "p");
  // This pairs an address with high bytes and an incomplete dial-up. The dial-up problem must win,
  // showing that the address byte check comes last.
  wide_and_dialup.address = "\x82\x60";  // the dial-up message comes before the address one
  struct Case {
    const char* what;
    NetworkSettings settings;
    P problem;
  };
  // "blanks around" shows that trimming applies to both the address and the port. 4294967297 is
  // 2^32 + 1, which would wrap to 1 in 32-bit arithmetic. It is refused because the length limit
  // comes before any arithmetic.
  const Case kCases[] = {
      {"proxy off, nothing typed", off, P::kNone},
      {"proxy", Proxy("proxy.example.jp", "8080"), P::kNone},
      {"blanks around", Proxy("  127.0.0.1 ", " 3128 "), P::kNone},
      {"port 1", Proxy("p", "1"), P::kNone},
      {"port 65535", Proxy("p", "65535"), P::kNone},
      {"port 65536", Proxy("p", "65536"), P::kAddressAndPort},
      {"port 4294967297", Proxy("p", "4294967297"), P::kAddressAndPort},
      {"port 0", Proxy("p", "0"), P::kAddressAndPort},
      {"port empty", Proxy("p", ""), P::kAddressAndPort},
      {"port not a number", Proxy("p", "80a"), P::kAddressAndPort},
      {"address blank", Proxy("   ", "80"), P::kAddressAndPort},
      {"full-width address", Proxy("\x82\x60\x82\x61", "80"), P::kAddressNotAscii},
      {"proxy before dial-up", both, P::kAddressAndPort},
      {"dial-up", Dialup("office", "u", "p"), P::kNone},
      {"dial-up without entry", Dialup("", "u", "p"), P::kDialupIncomplete},
      {"dial-up without user", Dialup("office", "", "p"), P::kDialupIncomplete},
      {"dial-up without password", Dialup("office", "u", ""), P::kDialupIncomplete},
      {"dial-up before address", wide_and_dialup, P::kDialupIncomplete},
  };
  // The case name is streamed, so a failure says which row broke.
  for (const Case& c : kCases) EXPECT_EQ(CheckNetworkSettings(c.settings), c.problem) << c.what;
  EXPECT_STREQ(NetworkSettingsMessage(P::kAddressAndPort), "アドレスとポート番号を設定してください");
}

TEST(NetworkSettingsTest, SavedSettingsReadBack) {
  test_support::TempFolder temp("network-settings");
  const std::string ini = temp.Child("qb7win.ini");
  // The blanks around the address are saved trimmed, which the read-back check expects.
  NetworkSettings s = Proxy(" proxy.example.jp ", "8080");
  s.no_cache = true;
  s.dialup = true;
  s.entry = "office";
  s.user = "taro";
  s.password = "secret";
  // The plug-in core is started so the password can be protected and read back. It is stopped
  // again before the checks.
  ASSERT_TRUE(QB7Initialize());
  ASSERT_TRUE(SaveNetworkSettings(ini, s));
  const NetworkSettings back = LoadNetworkSettings(ini);
  QB7Uninitialize();
  EXPECT_TRUE(back.proxy);
  EXPECT_EQ(back.address, "proxy.example.jp");
  EXPECT_EQ(back.port, "8080");
  EXPECT_TRUE(back.no_cache);
  EXPECT_TRUE(back.dialup);
  EXPECT_EQ(back.entry, "office");
  EXPECT_EQ(back.user, "taro");
  EXPECT_EQ(back.password, "secret");
  // The password is not in the file in the clear.
  EXPECT_EQ(test_support::ReadTextFile(ini).find("secret"), std::string::npos);
}

TEST(NetworkSettingsTest, WithoutTheCipherThePasswordKeepsItsOldValue) {
  test_support::TempFolder temp("network-settings");
  const std::string ini = temp.Child("qb7win.ini");
  NetworkSettings s = Dialup("office", "taro", "first");
  ASSERT_TRUE(QB7Initialize());
  ASSERT_TRUE(SaveNetworkSettings(ini, s));
  QB7Uninitialize();
  s.user = "hanako";
  s.password = "second";
  // Save still returns true: the plain keys are written, but the new password does not replace the
  // old one.
  EXPECT_TRUE(SaveNetworkSettings(ini, s));  // no plug-in core: the cipher cannot be made
  ASSERT_TRUE(QB7Initialize());
  // The core is started again only for the read. The user changed, but the password reads back as
  // the first one.
  const NetworkSettings back = LoadNetworkSettings(ini);
  QB7Uninitialize();
  EXPECT_EQ(back.user, "hanako");
  EXPECT_EQ(back.password, "first");
}

}  // namespace
}  // namespace ovalin
