// Internal to platform/: walking and comparing CP932 names byte by byte. A trail byte may look
// like an ASCII letter, '[', ']' or '\', so it must never be folded or taken for a delimiter.
#ifndef OVALIN_PLATFORM_SRC_CP932_NAMES_H_
#define OVALIN_PLATFORM_SRC_CP932_NAMES_H_

#include <cstddef>
#include <string_view>

#include "platform/text.h"

namespace platform::internal {

constexpr bool IsCp932TrailByte(unsigned char c) {
  return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC);
}

// 2 for a lead byte followed by a trail byte, else 1.
inline size_t Cp932CharLength(std::string_view s, size_t i) {
  if (i + 1 < s.size() && IsCp932LeadByte(static_cast<unsigned char>(s[i])) &&
      IsCp932TrailByte(static_cast<unsigned char>(s[i + 1]))) {
    return 2;
  }
  return 1;
}

// The first single-byte character `c` at or after `from`, skipping double-byte characters.
inline size_t FindCp932Char(std::string_view s, char c, size_t from = 0) {
  for (size_t i = from; i < s.size(); i += Cp932CharLength(s, i)) {
    if (s[i] == c) return i;
  }
  return std::string_view::npos;
}

constexpr char FoldAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// ASCII letters compare without regard to case; double-byte characters compare exactly.
inline bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size();) {
    size_t n = Cp932CharLength(a, i);
    if (n == 2) {
      if (a[i] != b[i] || a[i + 1] != b[i + 1]) return false;
    } else if (FoldAscii(a[i]) != FoldAscii(b[i])) {
      return false;
    }
    i += n;
  }
  return true;
}

}  // namespace platform::internal

#endif  // OVALIN_PLATFORM_SRC_CP932_NAMES_H_
