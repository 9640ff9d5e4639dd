#include "platform/kana_width.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/text.h"

namespace platform {
namespace {

// Cases are written in UTF-8 and compared in CP932 and EUC-JP.
std::string Sjis(std::u8string_view utf8) { return Cp932(utf8); }

std::string Euc(std::u8string_view utf8) {
  std::string out;
  EXPECT_TRUE(Utf8ToEucJp(std::string(utf8.begin(), utf8.end()), &out));
  return out;
}

TEST(KanaWidthTest, WidensHalfWidthKana) {
  const struct {
    std::u8string_view in;
    std::u8string_view out;
  } cases[] = {
      {u8"ｱｲｳｴｵ", u8"アイウエオ"},
      {u8"ｶﾞｷﾞｸﾞｹﾞｺﾞ", u8"ガギグゲゴ"},
      {u8"ﾀﾞﾁﾞﾂﾞﾃﾞﾄﾞ", u8"ダヂヅデド"},
      {u8"ﾊﾞﾋﾟﾌﾞﾍﾟﾎﾞ", u8"バピブペボ"},
      {u8"ｳﾞｧｲｵﾘﾝ", u8"ヴァイオリン"},
      // Marks that join nothing become full-width marks of their own.
      {u8"ﾞｱﾞﾏﾟﾟ", u8"゛ア゛マ゜゜"},
      {u8"ｶﾟ", u8"カ゜"},
      {u8"ﾜｦﾝｯｬｭｮｰ", u8"ワヲンッャュョー"},
      {u8"｡｢｣､･", u8"。「」、・"},
      {u8"ｺﾝﾋﾟｭｰﾀ･ｲﾝﾀｰﾈｯﾄ", u8"コンピュータ・インターネット"},
      // Everything else is kept, double-byte characters whose second byte lies in the
      // half-width range included (い is 82 A2, う 82 A4, ぞ 82 BC).
      {u8"ABC 123\r\n", u8"ABC 123\r\n"},
      {u8"いうぞガ", u8"いうぞガ"},
      {u8"ぞｶﾞ\r\nｲ", u8"ぞガ\r\nイ"},
      {u8"", u8""},
  };
  for (const auto& c : cases) {
    const std::string in = Sjis(c.in);
    EXPECT_EQ(WidenHalfWidthKana(in), Sjis(c.out))
        << std::string(c.in.begin(), c.in.end());
  }
  // A voiced mark cut off at the end of the text.
  EXPECT_EQ(WidenHalfWidthKana("\xB6"), Sjis(u8"カ"));
}

TEST(KanaWidthTest, EucJpWidenedSubstitutesPerCharacter) {
  const struct {
    std::string cp932;
    std::string euc;
  } cases[] = {
      {Sjis(u8"ﾕｰｻﾞｰ^東京都^ｶﾞｲﾄﾞ\r\n"), Euc(u8"ユーザー^東京都^ガイド\r\n")},
      {"mail@example.com", "mail@example.com"},
      // ① (87 40) and 髙 (FB FC) have no EUC-JP form; each becomes one substitute.
      {Sjis(u8"①ｱ") + "\xFB\xFC" + "x", "?" + Euc(u8"ア") + "?x"},
      // Bytes that are no CP932 character: a lone lead byte at the end, an unused byte.
      {"a\x81", "a?"},
      {"a\xA0z", "a?z"},
  };
  for (const auto& c : cases) EXPECT_EQ(Cp932ToEucJpWidened(c.cp932), c.euc) << c.cp932;
}

}  // namespace
}  // namespace platform
