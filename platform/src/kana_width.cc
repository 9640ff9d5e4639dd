#include "platform/kana_width.h"

#include <cstdint>

#include "cp932_names.h"
#include "platform/text.h"

namespace platform {
namespace {

constexpr unsigned char kFirstHalfWidth = 0xA1;
constexpr unsigned char kLastHalfWidth = 0xDF;
constexpr unsigned char kVoicedMark = 0xDE;
constexpr unsigned char kSemiVoicedMark = 0xDF;

// The full-width CP932 form of each half-width byte from 0xA1 on.
constexpr uint16_t kFullWidth[] = {
    0x8142, 0x8175, 0x8176, 0x8141, 0x8145, 0x8392, 0x8340, 0x8342,
    0x8344, 0x8346, 0x8348, 0x8383, 0x8385, 0x8387, 0x8362, 0x815B,
    0x8341, 0x8343, 0x8345, 0x8347, 0x8349, 0x834A, 0x834C, 0x834E,
    0x8350, 0x8352, 0x8354, 0x8356, 0x8358, 0x835A, 0x835C, 0x835E,
    0x8360, 0x8363, 0x8365, 0x8367, 0x8369, 0x836A, 0x836B, 0x836C,
    0x836D, 0x836E, 0x8371, 0x8374, 0x8377, 0x837A, 0x837D, 0x837E,
    0x8380, 0x8381, 0x8382, 0x8384, 0x8386, 0x8388, 0x8389, 0x838A,
    0x838B, 0x838C, 0x838D, 0x838F, 0x8393, 0x814A, 0x814B,
};
static_assert(sizeof kFullWidth / sizeof kFullWidth[0] == kLastHalfWidth - kFirstHalfWidth + 1);

constexpr bool IsHalfWidthKana(unsigned char b) {
  return b >= kFirstHalfWidth && b <= kLastHalfWidth;
}

// The full-width form of kana `base` joined with `mark`, or 0 when they do not join. In the
// full-width table the voiced form follows its kana, and the semi-voiced one the voiced one.
uint16_t Joined(unsigned char base, unsigned char mark) {
  if (base == 0xB3 && mark == kVoicedMark) return 0x8394;  // ｳﾞ: ヴ stands apart
  const uint16_t full = kFullWidth[base - kFirstHalfWidth];
  const bool voices = (base >= 0xB6 && base <= 0xC4) || (base >= 0xCA && base <= 0xCE);
  if (mark == kVoicedMark && voices) return static_cast<uint16_t>(full + 1);
  if (mark == kSemiVoicedMark && base >= 0xCA && base <= 0xCE) {
    return static_cast<uint16_t>(full + 2);
  }
  return 0;
}

void AppendDoubleByte(uint16_t code, std::string* out) {
  out->push_back(static_cast<char>(code >> 8));
  out->push_back(static_cast<char>(code & 0xFF));
}

}  // namespace

std::string WidenHalfWidthKana(std::string_view cp932) {
  std::string out;
  out.reserve(cp932.size() * 2);
  for (size_t i = 0; i < cp932.size();) {
    const auto b = static_cast<unsigned char>(cp932[i]);
    if (!IsHalfWidthKana(b)) {
      const size_t n = internal::Cp932CharLength(cp932, i);
      out.append(cp932.substr(i, n));
      i += n;
      continue;
    }
    const uint16_t joined =
        i + 1 < cp932.size() ? Joined(b, static_cast<unsigned char>(cp932[i + 1])) : 0;
    AppendDoubleByte(joined != 0 ? joined : kFullWidth[b - kFirstHalfWidth], &out);
    i += joined != 0 ? 2 : 1;
  }
  return out;
}

std::string Cp932ToEucJpWidened(std::string_view cp932) {
  const std::string wide = WidenHalfWidthKana(cp932);
  std::string out;
  if (Cp932ToEucJp(wide, &out)) return out;
  // Some character has no EUC-JP form: convert one character at a time.
  out.clear();
  std::string one;
  for (size_t i = 0; i < wide.size();) {
    const size_t n = internal::Cp932CharLength(wide, i);
    if (Cp932ToEucJp(std::string_view(wide).substr(i, n), &one)) {
      out += one;
    } else {
      out += kEucJpSubstitute;
    }
    i += n;
  }
  return out;
}

}  // namespace platform
