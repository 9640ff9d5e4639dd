/*
 * Tests FinalRecord storage: a full write and read back, the defaults and kept values when keys
 * are missing, the cutting of over-long values, and the splitting of the tab order.
 */
#include "startup/final_record.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support/files.h"

namespace ovalin {
namespace {

TEST(FinalRecordTest, RoundTripInTableOrder) {
  test_support::TempFolder temp("final-record");
  const std::string ini = temp.Child("User.ini");
  FinalRecord record;
  record.skin = "Default";
  record.ipf = "ニュース";
  record.layout = "[LAYOUT_M]";
  record.window_x = 120;
  record.window_y = -5;
  record.top_most = 0;
  record.minimize = 1;
  record.disable_category = 1;
  // The Japanese names check that multi-byte text is stored and read back as it is.
  record.tab_order = {"ニュース", std::string(32, 't'), "x"};  // a 32-byte name stays whole
  record.first_tab = 2;
  ASSERT_TRUE(WriteFinalRecord(ini, record));
  // The written file shows the key order of WriteFinalRecord and the ';' after every tab name, the
  // last one included.
  EXPECT_EQ(test_support::ReadTextFile(ini),
            "[FinalRecord]\nSkin=Default\nIpf=ニュース\nLayout=[LAYOUT_M]\nWindowPosX=120\n"
            "WindowPosY=-5\nTopMost=0\nMinimize=1\nDisableCategory=1\nTabOrder=ニュース;" +
                std::string(32, 't') + ";x;\nFirstTab=2\n");
  FinalRecord back;
  ReadFinalRecord(ini, &back);
  EXPECT_EQ(back.skin, record.skin);
  EXPECT_EQ(back.ipf, record.ipf);
  EXPECT_EQ(back.layout, record.layout);
  EXPECT_EQ(back.window_x, 120);
  EXPECT_EQ(back.window_y, -5);
  EXPECT_EQ(back.top_most, 0);
  EXPECT_EQ(back.minimize, 1);
  EXPECT_EQ(back.disable_category, 1);
  EXPECT_EQ(back.tab_order, record.tab_order);
  EXPECT_EQ(back.first_tab, 2);
}

TEST(FinalRecordTest, DefaultsAndKeptValuesWhenKeysAreMissing) {
  test_support::TempFolder temp("final-record");
  const std::string ini = temp.Child("User.ini");
  // A CRLF file holding only Skin, so every other key falls back.
  ASSERT_TRUE(test_support::WriteTextFile(ini, "[FinalRecord]\r\nSkin=Old\r\n"));
  FinalRecord record;
  record.ipf = "stale";
  record.window_x = 7;
  record.top_most = 0;
  record.minimize = 1;          // kept
  record.disable_category = 1;  // kept
  record.first_tab = 3;         // kept
  record.tab_order = {"stale"};
  ReadFinalRecord(ini, &record);
  EXPECT_EQ(record.skin, "Old");
  // Texts are overwritten with "" when missing, not kept.
  EXPECT_EQ(record.ipf, "");
  EXPECT_EQ(record.window_x, -1);
  EXPECT_EQ(record.window_y, -1);
  EXPECT_EQ(record.top_most, 1);
  EXPECT_EQ(record.minimize, 1);
  EXPECT_EQ(record.disable_category, 1);
  EXPECT_EQ(record.first_tab, 3);
  // The tab order is replaced even when the key is missing, so stale names do not survive.
  EXPECT_TRUE(record.tab_order.empty());
}

TEST(FinalRecordTest, LongValuesAreCut) {
  test_support::TempFolder temp("final-record");
  const std::string ini = temp.Child("User.ini");
  // 40 names of 29 bytes each followed by ";": 1200 bytes, the 40th name crosses 1151.
  std::string order;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    char name[40];
    // "tab" and 26 zero-padded digits make 29 bytes, or 30 with the ';' after the name.
    std::snprintf(name, sizeof name, "tab%026d", i);
    names.push_back(name);
    order += std::string(name) + ";";
  }
  ASSERT_TRUE(test_support::WriteTextFile(
      ini, "[FinalRecord]\nSkin=" + std::string(300, 's') + "\nTabOrder=" + order + "\n"));
  FinalRecord record;
  ReadFinalRecord(ini, &record);
  // The 300-byte Skin value comes back cut to 259 bytes.
  EXPECT_EQ(record.skin, std::string(259, 's'));
  // Whole names only: the name split by the cut and every name after it are dropped, not read as a
  // shortened name.
  ASSERT_EQ(record.tab_order.size(), 38u);  // 38 * 30 = 1140; the 39th is split by the cut
  EXPECT_EQ(record.tab_order.back(), names[37]);
}

TEST(FinalRecordTest, TabOrderSplitting) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
  };
  const Case kCases[] = {
      {"", {}}, {"a;", {"a"}}, {"a;b;", {"a", "b"}}, {"a;b", {"a", "b"}}, {";;a;;", {"a"}},
  };
  for (const Case& c : kCases) EXPECT_EQ(SplitTabOrder(c.text), c.names) << c.text;
  EXPECT_EQ(JoinTabOrder({"a", "b"}), "a;b;");
}

}  // namespace
}  // namespace ovalin
