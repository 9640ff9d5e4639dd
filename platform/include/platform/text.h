// Text encodings. The system's own text is code page 932 (Microsoft Shift_JIS) with lengths in
// bytes; item data from the server is EUC-JP; the Linux world outside (file names, Qt, the
// console) is UTF-8. Conversions happen at those edges only.
#ifndef OVALIN_PLATFORM_TEXT_H_
#define OVALIN_PLATFORM_TEXT_H_

#include <string>
#include <string_view>

namespace platform {

// Each answers false and clears *out when the input is not valid in its source encoding or a
// character has no equivalent in the target encoding.
bool Cp932ToUtf8(std::string_view cp932, std::string* out);
bool Utf8ToCp932(std::string_view utf8, std::string* out);
bool EucJpToUtf8(std::string_view euc, std::string* out);
bool Utf8ToEucJp(std::string_view utf8, std::string* out);
bool EucJpToCp932(std::string_view euc, std::string* out);
bool Cp932ToEucJp(std::string_view cp932, std::string* out);

// Lenient forms for display and file names: a byte that cannot be converted becomes '?'.
std::string Cp932ToUtf8Lossy(std::string_view cp932);
std::string Utf8ToCp932Lossy(std::string_view utf8);

// A UTF-8 source literal as CP932 text, for the system's own Japanese messages:
//   Cp932(u8"プラグイン") . Characters without a CP932 form become '?'.
std::string Cp932(std::u8string_view literal);

// True when `c` is a CP932 lead byte (0x81-0x9F, 0xE0-0xFC), for walking text byte by byte.
constexpr bool IsCp932LeadByte(unsigned char c) {
  return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}

}  // namespace platform

#endif  // OVALIN_PLATFORM_TEXT_H_
