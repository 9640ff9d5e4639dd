// Builds BMP files and packed bitmaps for tests, byte by byte.
#ifndef OVALIN_PLUGINS_PIC_TESTS_TEST_BMP_H_
#define OVALIN_PLUGINS_PIC_TESTS_TEST_BMP_H_

#include <cstdint>
#include <string>
#include <vector>

namespace pictest {

inline void Append16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x)), v.push_back(static_cast<uint8_t>(x >> 8));
}
inline void Append32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// A small picture: pixel (x, y) of the image (top row 0) has the colour `colors[y][x]`
// (0x00RRGGBB); for up to 8 bits it is stored as an index into `palette`.
struct BmpSpec {
  int width = 5;
  int height = 3;
  int bit_count = 24;
  bool core = false;       // 12-byte information header
  bool top_down = false;   // negative height (40-byte header only)
  uint32_t used_colors = 0;
  uint32_t compression = 0;
  uint32_t gap = 0;        // bytes between the colour table and the pixels
  bool zero_offset = false;  // pixel offset field 0
};

// The colour of image pixel (x, y) in the test pictures.
inline uint32_t SpecColor(const BmpSpec& s, int x, int y, uint32_t palette_size) {
  if (s.bit_count <= 8) {
    const uint32_t index = static_cast<uint32_t>(x * 3 + y * 7) % palette_size;
    return (index * 40 % 256) << 16 | (255 - index * 13 % 256) << 8 | (index * 91 % 256);
  }
  uint32_t c = static_cast<uint32_t>((x * 50 + 7) % 256) << 16 | static_cast<uint32_t>((y * 80 + 30) % 256) << 8 |
               static_cast<uint32_t>((x * y * 33 + 99) % 256);
  if (s.bit_count == 16) {
    // Five bits a channel, read back with the top bits repeated below.
    c &= 0xF8F8F8;
    c |= (c >> 5) & 0x070707;
  }
  return c;
}

inline uint32_t PaletteSize(const BmpSpec& s) {
  if (s.bit_count > 8) return s.used_colors;
  return s.used_colors ? s.used_colors : 1u << s.bit_count;
}

inline std::vector<uint8_t> BuildBmp(const BmpSpec& s) {
  const uint32_t palette = PaletteSize(s);
  const uint32_t entry = s.core ? 3 : 4;
  const uint32_t info = s.core ? 12 : 40;
  const uint32_t row = static_cast<uint32_t>((s.width * s.bit_count + 31) / 32 * 4);
  const uint32_t offset = 14 + info + palette * entry + s.gap;
  std::vector<uint8_t> v;
  v.push_back('B'), v.push_back('M');
  Append32(v, offset + row * static_cast<uint32_t>(s.height));
  Append32(v, 0);
  Append32(v, s.zero_offset ? 0 : offset);
  Append32(v, info);
  if (s.core) {
    Append16(v, static_cast<uint32_t>(s.width)), Append16(v, static_cast<uint32_t>(s.height));
    Append16(v, 1), Append16(v, static_cast<uint32_t>(s.bit_count));
  } else {
    Append32(v, static_cast<uint32_t>(s.width));
    Append32(v, static_cast<uint32_t>(s.top_down ? -s.height : s.height));
    Append16(v, 1), Append16(v, static_cast<uint32_t>(s.bit_count));
    Append32(v, s.compression), Append32(v, row * static_cast<uint32_t>(s.height));
    Append32(v, 2835), Append32(v, 2835), Append32(v, s.used_colors), Append32(v, 0);
  }
  // Palette entry i is the colour SpecColor gives to index i.
  for (uint32_t i = 0; i < palette; ++i) {
    const uint32_t c = (i * 40 % 256) << 16 | (255 - i * 13 % 256) << 8 | (i * 91 % 256);
    v.push_back(static_cast<uint8_t>(c)), v.push_back(static_cast<uint8_t>(c >> 8));
    v.push_back(static_cast<uint8_t>(c >> 16));
    if (!s.core) v.push_back(0);
  }
  v.insert(v.end(), s.gap, 0xEE);
  for (int r = 0; r < s.height; ++r) {
    const int y = s.top_down ? r : s.height - 1 - r;
    std::vector<uint8_t> bytes(row, 0);
    for (int x = 0; x < s.width; ++x) {
      const uint32_t c = SpecColor(s, x, y, palette ? palette : 1);
      const uint32_t index = static_cast<uint32_t>(x * 3 + y * 7) % (palette ? palette : 1);
      switch (s.bit_count) {
        case 1: bytes[static_cast<size_t>(x / 8)] |= static_cast<uint8_t>(index << (7 - x % 8)); break;
        case 4: bytes[static_cast<size_t>(x / 2)] |= static_cast<uint8_t>(index << (x % 2 ? 0 : 4)); break;
        case 8: bytes[static_cast<size_t>(x)] = static_cast<uint8_t>(index); break;
        case 16: {
          const uint32_t v16 = ((c >> 19) & 31) << 10 | ((c >> 11) & 31) << 5 | ((c >> 3) & 31);
          bytes[static_cast<size_t>(2 * x)] = static_cast<uint8_t>(v16);
          bytes[static_cast<size_t>(2 * x + 1)] = static_cast<uint8_t>(v16 >> 8);
          break;
        }
        default: {
          const size_t p = static_cast<size_t>(x * (s.bit_count / 8));
          bytes[p] = static_cast<uint8_t>(c), bytes[p + 1] = static_cast<uint8_t>(c >> 8);
          bytes[p + 2] = static_cast<uint8_t>(c >> 16);
          break;
        }
      }
    }
    v.insert(v.end(), bytes.begin(), bytes.end());
  }
  return v;
}

// The packed bitmap of a BMP file built above (everything after the 14-byte file header).
inline std::vector<uint8_t> PackedOf(const std::vector<uint8_t>& file) {
  return std::vector<uint8_t>(file.begin() + 14, file.end());
}

}  // namespace pictest

#endif  // OVALIN_PLUGINS_PIC_TESTS_TEST_BMP_H_
