// Packed device-independent bitmaps: the 40-byte information header, the colour table and the
// pixel rows, each row padded to 4 bytes. The picture plug-in holds its picture this way.
// Pure computation; every size is checked before it is used.
#ifndef OVALIN_PLUGINS_PIC_BMP_DIB_H_
#define OVALIN_PLUGINS_PIC_BMP_DIB_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "byteorder/byte_order.h"

namespace dib {

constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kCoreHeaderSize = 12;
// Pictures wider or higher than this are refused before anything is allocated.
constexpr int32_t kMaxDimension = 16384;

// Bytes of one row of `width` pixels at `bit_count` bits, padded to 4 bytes.
inline size_t RowBytes(int32_t width, int bit_count) {
  return (static_cast<size_t>(width) * static_cast<size_t>(bit_count) + 31) / 32 * 4;
}

// Whether the bit count is one that uncompressed bitmaps use.
inline bool IsSupportedBitCount(int bit_count) {
  return bit_count == 1 || bit_count == 4 || bit_count == 8 || bit_count == 16 || bit_count == 24 ||
         bit_count == 32;
}

// Colour table entries: the used-colour count when given, else 2, 16 or 256 for 1, 4 or 8 bits
// and none above.
inline uint32_t ColorTableEntries(int bit_count, uint32_t used_colors) {
  if (used_colors != 0) return used_colors;
  return bit_count <= 8 ? 1u << bit_count : 0;
}
// The most colour table entries accepted.
constexpr uint32_t kMaxColorTableEntries = 256;

// A validated view of a packed bitmap (pointers into the caller's bytes).
struct DibView {
  int32_t width = 0;
  int32_t height = 0;  // rows; the rows are stored bottom-up
  int bit_count = 0;
  uint32_t colors = 0;            // colour table entries (blue, green, red, 0)
  const uint8_t* header = nullptr;
  const uint8_t* color_table = nullptr;
  const uint8_t* bits = nullptr;  // the bottom row first
  size_t row_bytes = 0;
  size_t total_size = 0;  // header + colour table + rows

  // The first byte of image row `y` (0 = top row).
  const uint8_t* Row(int32_t y) const {
    return bits + static_cast<size_t>(height - 1 - y) * row_bytes;
  }
};

// Validates a packed bitmap of `size` bytes held in the plug-in's form: a 40-byte header of
// size 40, no compression, 1/4/8/16/24/32 bits, width 1 ... 16384, height 1 ... 16384 (rows
// bottom-up), at most 256 colour table entries, and `size` at least header + colour table +
// rows. False otherwise.
bool Parse(const uint8_t* data, size_t size, DibView* view);

// Like Parse, but also accepts a top-down bitmap (negative height) and copies it into *out
// in the held form, as the BMP reader makes it: rows bottom-up, positive height, one plane, the
// image size filled in, at most `colors` important colours, colour entries' fourth byte 0. 0, -100000 for a bitmap
// that is not acceptable, -2000 beyond the size limit or when memory runs out.
int Normalise(const uint8_t* data, size_t size, std::vector<uint8_t>* out);

// A 24-bit bitmap of three planes (width x height, rows `stride` bytes apart, top row first).
// False when memory runs out.
bool FromPlanes(const uint8_t* red, const uint8_t* green, const uint8_t* blue, int32_t width,
                int32_t height, size_t stride, std::vector<uint8_t>* out);

// The pixels as three planes of width x height bytes, top row first. Indices past the colour
// table read as black. False when memory runs out.
bool ToPlanes(const DibView& dib, std::vector<uint8_t>* red, std::vector<uint8_t>* green,
              std::vector<uint8_t>* blue);

// The pixels as 0x00RRGGBB, top row first. False when memory runs out.
bool ToRgb32(const DibView& dib, std::vector<uint32_t>* pixels);

// A bitmap of width x height with the same bit count, header fields and colour table, each
// pixel the nearest source pixel. Width and height 1 ... 16384. False when memory runs out.
bool Resize(const DibView& dib, int32_t width, int32_t height, std::vector<uint8_t>* out);

}  // namespace dib

#endif  // OVALIN_PLUGINS_PIC_BMP_DIB_H_
