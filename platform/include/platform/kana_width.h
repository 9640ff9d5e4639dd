// Half-width katakana (the single bytes 0xA1-0xDF of CP932) and their full-width forms. Text
// sent to the content service as EUC-JP carries full-width kana only.
#ifndef OVALIN_PLATFORM_KANA_WIDTH_H_
#define OVALIN_PLATFORM_KANA_WIDTH_H_

#include <string>
#include <string_view>

namespace platform {

// CP932 text with every half-width katakana replaced by its full-width form. A voiced or
// semi-voiced sound mark (0xDE, 0xDF) after a kana that takes it joins it (ｶﾞ gives ガ, ﾊﾟ パ,
// ｳﾞ ヴ); any other mark becomes the full-width mark ゛ or ゜. Everything else stays as it is.
std::string WidenHalfWidthKana(std::string_view cp932);

// The character that stands in for one without an EUC-JP form.
inline constexpr char kEucJpSubstitute = '?';

// CP932 text, half-width kana widened, as EUC-JP. Each character without an EUC-JP form (a byte
// that is no CP932 character included) becomes kEucJpSubstitute; all others, line ends included,
// are kept. Never fails.
std::string Cp932ToEucJpWidened(std::string_view cp932);

}  // namespace platform

#endif  // OVALIN_PLATFORM_KANA_WIDTH_H_
