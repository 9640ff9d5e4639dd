#include "platform/text.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

// "日本語" in each encoding.
const std::string kUtf8 = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";
const std::string kCp932 = "\x93\xFA\x96\x7B\x8C\xEA";
const std::string kEuc = "\xC6\xFC\xCB\xDC\xB8\xEC";

TEST(TextTest, ConvertsBetweenAllThreeEncodings) {
  std::string out;
  ASSERT_TRUE(Cp932ToUtf8(kCp932, &out));
  EXPECT_EQ(out, kUtf8);
  ASSERT_TRUE(Utf8ToCp932(kUtf8, &out));
  EXPECT_EQ(out, kCp932);
  ASSERT_TRUE(EucJpToUtf8(kEuc, &out));
  EXPECT_EQ(out, kUtf8);
  ASSERT_TRUE(Utf8ToEucJp(kUtf8, &out));
  EXPECT_EQ(out, kEuc);
  ASSERT_TRUE(EucJpToCp932(kEuc, &out));
  EXPECT_EQ(out, kCp932);
  ASSERT_TRUE(Cp932ToEucJp(kCp932, &out));
  EXPECT_EQ(out, kEuc);
}

TEST(TextTest, MicrosoftVariantCharacters) {
  // NEC special "①" (0x8740) and the wave dash / full-width tilde mapping (0x8160 -> U+FF5E).
  std::string out;
  ASSERT_TRUE(Cp932ToUtf8("\x87\x40", &out));
  EXPECT_EQ(out, "\xE2\x91\xA0");
  ASSERT_TRUE(Cp932ToUtf8("\x81\x60", &out));
  EXPECT_EQ(out, "\xEF\xBD\x9E");
  // Half-width katakana "ｱ" is one byte.
  ASSERT_TRUE(Utf8ToCp932("\xEF\xBD\xB1", &out));
  EXPECT_EQ(out, "\xB1");
}

TEST(TextTest, InvalidInputFailsStrictAndIsReplacedLossy) {
  std::string out = "unchanged";
  EXPECT_FALSE(Cp932ToUtf8("a\x81", &out));  // lead byte without its trail byte
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(Utf8ToCp932("\xF0\x9F\x98\x80", &out));  // an emoji has no CP932 form
  EXPECT_FALSE(EucJpToUtf8("\xFF\xFF", &out));
  EXPECT_EQ(Utf8ToCp932Lossy("a\xF0\x9F\x98\x80" "b"), "a?b");
  EXPECT_EQ(Cp932ToUtf8Lossy("x\x81"), "x?");
}

TEST(TextTest, AsciiAndEmptyPassUnchanged) {
  std::string out;
  ASSERT_TRUE(Cp932ToUtf8("", &out));
  EXPECT_EQ(out, "");
  ASSERT_TRUE(EucJpToCp932("plain text", &out));
  EXPECT_EQ(out, "plain text");
}

TEST(TextTest, SourceLiteralBecomesCp932) {
  EXPECT_EQ(Cp932(u8"日本語"), kCp932);
  EXPECT_EQ(Cp932(u8"QB7 プラグインを初期化できません").substr(0, 4), "QB7 ");
  EXPECT_TRUE(IsCp932LeadByte(0x93));
  EXPECT_FALSE(IsCp932LeadByte(0xB1));
}

}  // namespace
}  // namespace platform
