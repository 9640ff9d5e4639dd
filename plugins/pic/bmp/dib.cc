/*
 * Checks and converts packed bitmaps that have a 40-byte information header, a colour table of
 * 4-byte entries and uncompressed pixels. Inspect validates a block and fills a DibView with
 * pointers into it. Parse accepts only bottom-up bitmaps (positive height), while Normalise also
 * takes top-down ones and copies them into the bottom-up form the BMP reader produces. ToPlanes,
 * ToRgb32 and Resize take a view, decode pixels through PixelColor or copy their bits, and write
 * into new vectors. FromPlanes builds a 24-bit bitmap without a colour table from three colour
 * planes.
 */
#include "dib.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/draw_target.h"

namespace dib {
namespace {

// Reads header fields common to Parse and Normalise; height may be negative (top-down).
// 0, -100000 or -2000.
int Inspect(const uint8_t* data, size_t size, DibView* view) {
  // A null block, one shorter than the header, or a header size field other than 40 is unreadable
  // (-100000).
  if (!data || size < kInfoHeaderSize || byte_order::LoadLE32(data) != kInfoHeaderSize) return -100000;
  const int32_t width = static_cast<int32_t>(byte_order::LoadLE32(data + 4));
  const int32_t height = static_cast<int32_t>(byte_order::LoadLE32(data + 8));
  const int bit_count = byte_order::LoadLE16(data + 14);
  const uint32_t compression = byte_order::LoadLE32(data + 16);
  const uint32_t used_colors = byte_order::LoadLE32(data + 32);
  if (compression != 0 || !IsSupportedBitCount(bit_count) || width <= 0 || height == 0) return -100000;
  // A width or height beyond the limit, in either direction for height, gives -2000 rather than
  // -100000.
  if (width > kMaxDimension || height > kMaxDimension || height < -kMaxDimension) return -2000;
  const uint32_t colors = ColorTableEntries(bit_count, used_colors);
  if (colors > kMaxColorTableEntries) return -100000;
  const size_t row_bytes = RowBytes(width, bit_count);
  const size_t rows = static_cast<size_t>(height < 0 ? -height : height);
  // The block must hold the header, the colour table and every row; extra bytes are allowed and
  // left out of total_size. For example, 256 entries and 10 rows of R bytes need 40 + 1024 + 10R.
  const size_t total = kInfoHeaderSize + colors * 4 + row_bytes * rows;
  if (size < total) return -100000;
  view->width = width;
  view->height = height;
  view->bit_count = bit_count;
  view->colors = colors;
  view->header = data;
  view->color_table = data + kInfoHeaderSize;
  view->bits = data + kInfoHeaderSize + colors * 4;
  view->row_bytes = row_bytes;
  view->total_size = total;
  return 0;
}

// The colour of pixel x of a row, as 0x00RRGGBB.
inline uint32_t PixelColor(const DibView& dib, const uint8_t* row, int32_t x) {
  uint32_t index;
  switch (dib.bit_count) {
    // Packed indices take the leftmost pixel from the high bits: at 1 bit, x = 10 reads byte 1
    // shifted right by 5; at 4 bits, an even x is the high nibble.
    case 1: index = (row[x >> 3] >> (7 - (x & 7))) & 1; break;
    case 4: index = (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 15; break;
    case 8: index = row[x]; break;
    case 16: {
      const uint32_t v = byte_order::LoadLE16(row + 2 * static_cast<size_t>(x));
      const uint32_t r = (v >> 10) & 31, g = (v >> 5) & 31, b = v & 31;
      // Five bits per colour are widened to eight by repeating the top bits: 31 becomes 248 | 7 =
      // 255, and 16 becomes 128 | 4 = 132.
      return (r << 3 | r >> 2) << 16 | (g << 3 | g >> 2) << 8 | (b << 3 | b >> 2);
    }
    case 24: {
      const uint8_t* p = row + 3 * static_cast<size_t>(x);
      // Bytes are blue, green, red; at 32 bits the fourth byte is ignored.
      return static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
    }
    default: {
      const uint8_t* p = row + 4 * static_cast<size_t>(x);
      return static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
    }
  }
  // An index past the table's entries reads as black instead of reading beyond the table.
  if (index >= dib.colors) return 0;
  const uint8_t* entry = dib.color_table + 4 * index;
  return static_cast<uint32_t>(entry[2]) << 16 | static_cast<uint32_t>(entry[1]) << 8 | entry[0];
}

}  // namespace

bool Parse(const uint8_t* data, size_t size, DibView* view) {
  DibView parsed;
  // A top-down bitmap passes Inspect but fails here, and *view is written only on success.
  if (Inspect(data, size, &parsed) != 0 || parsed.height < 0) return false;
  *view = parsed;
  return true;
}

int Normalise(const uint8_t* data, size_t size, std::vector<uint8_t>* out) {
  DibView view;
  const int code = Inspect(data, size, &view);
  if (code != 0) return code;
  try {
    // Only total_size bytes are copied, so trailing input bytes are dropped.
    out->assign(data, data + view.total_size);
  } catch (const std::bad_alloc&) {
    return -2000;
  }
  // The header as the BMP reader writes it, so that a bitmap set and one read from a file
  // look alike: one plane, the image size, no more important colours than entries, and the
  // reserved byte of every colour entry 0.
  uint8_t* header = out->data();
  const size_t rows_total = static_cast<size_t>(view.height < 0 ? -view.height : view.height);
  byte_order::StoreLE16(header + 12, 1);
  byte_order::StoreLE32(header + 20, static_cast<uint32_t>(view.row_bytes * rows_total));
  if (byte_order::LoadLE32(header + 36) > view.colors) byte_order::StoreLE32(header + 36, view.colors);
  for (uint32_t i = 0; i < view.colors; ++i) header[kInfoHeaderSize + 4 * i + 3] = 0;
  // Rows are copied from the input, not from out, so no row is overwritten before it is read; with
  // 4 rows, input row 0 goes to row 3.
  if (view.height < 0) {
    const int32_t rows = -view.height;
    byte_order::StoreLE32(out->data() + 8, static_cast<uint32_t>(rows));
    uint8_t* bits = out->data() + kInfoHeaderSize + view.colors * 4;
    for (int32_t y = 0; y < rows; ++y) {
      std::memcpy(bits + static_cast<size_t>(rows - 1 - y) * view.row_bytes,
                  view.bits + static_cast<size_t>(y) * view.row_bytes, view.row_bytes);
    }
  }
  return 0;
}

bool FromPlanes(const uint8_t* red, const uint8_t* green, const uint8_t* blue, int32_t width,
                int32_t height, size_t stride, std::vector<uint8_t>* out) {
  // Each plane row starts at y * stride. The bitmap has no colour table, its row padding stays
  // zero from assign, and the image size field is left 0.
  if (width <= 0 || height <= 0) return false;
  const size_t row_bytes = RowBytes(width, 24);
  const size_t image = row_bytes * static_cast<size_t>(height);
  try {
    out->assign(kInfoHeaderSize + image, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  uint8_t* header = out->data();
  byte_order::StoreLE32(header, kInfoHeaderSize);
  byte_order::StoreLE32(header + 4, static_cast<uint32_t>(width));
  byte_order::StoreLE32(header + 8, static_cast<uint32_t>(height));
  byte_order::StoreLE16(header + 12, 1);
  byte_order::StoreLE16(header + 14, 24);
  uint8_t* bits = header + kInfoHeaderSize;
  for (int32_t y = 0; y < height; ++y) {
    // The picture's first row is the bitmap's last.
    uint8_t* row = bits + static_cast<size_t>(height - 1 - y) * row_bytes;
    const size_t from = static_cast<size_t>(y) * stride;
    for (int32_t x = 0; x < width; ++x) {
      row[3 * x] = blue[from + static_cast<size_t>(x)];
      row[3 * x + 1] = green[from + static_cast<size_t>(x)];
      row[3 * x + 2] = red[from + static_cast<size_t>(x)];
    }
  }
  return true;
}

bool ToPlanes(const DibView& dib, std::vector<uint8_t>* red, std::vector<uint8_t>* green,
              std::vector<uint8_t>* blue) {
  // Each plane gets one byte per pixel, width times height entries.
  const size_t count = static_cast<size_t>(dib.width) * static_cast<size_t>(dib.height);
  try {
    red->resize(count);
    green->resize(count);
    blue->resize(count);
  } catch (const std::bad_alloc&) {
    return false;
  }
  size_t i = 0;
  for (int32_t y = 0; y < dib.height; ++y) {
    const uint8_t* row = dib.Row(y);
    // 24-bit rows are split directly; other depths decode each pixel through PixelColor.
    if (dib.bit_count == 24) {
      for (int32_t x = 0; x < dib.width; ++x, ++i) {
        (*blue)[i] = row[3 * x], (*green)[i] = row[3 * x + 1], (*red)[i] = row[3 * x + 2];
      }
      continue;
    }
    for (int32_t x = 0; x < dib.width; ++x, ++i) {
      const uint32_t color = PixelColor(dib, row, x);
      (*red)[i] = static_cast<uint8_t>(color >> 16);
      (*green)[i] = static_cast<uint8_t>(color >> 8);
      (*blue)[i] = static_cast<uint8_t>(color);
    }
  }
  return true;
}

bool ToRgb32(const DibView& dib, std::vector<uint32_t>* pixels) {
  try {
    pixels->resize(static_cast<size_t>(dib.width) * static_cast<size_t>(dib.height));
  } catch (const std::bad_alloc&) {
    return false;
  }
  size_t i = 0;
  for (int32_t y = 0; y < dib.height; ++y) {
    const uint8_t* row = dib.Row(y);
    // Each pixel becomes 0x00RRGGBB, with indexed depths looked up in the colour table.
    for (int32_t x = 0; x < dib.width; ++x) (*pixels)[i++] = PixelColor(dib, row, x);
  }
  return true;
}

bool Resize(const DibView& dib, int32_t width, int32_t height, std::vector<uint8_t>* out) {
  // The new size must be positive and within the limit. The header and colour table are copied
  // from the source, then given the new width, height and image size.
  if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension) return false;
  const size_t row_bytes = RowBytes(width, dib.bit_count);
  const size_t head = kInfoHeaderSize + dib.colors * 4;
  try {
    out->assign(head + row_bytes * static_cast<size_t>(height), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::memcpy(out->data(), dib.header, head);
  uint8_t* header = out->data();
  byte_order::StoreLE32(header + 4, static_cast<uint32_t>(width));
  byte_order::StoreLE32(header + 8, static_cast<uint32_t>(height));
  byte_order::StoreLE32(header + 20, static_cast<uint32_t>(row_bytes * static_cast<size_t>(height)));

  std::vector<int32_t> columns(static_cast<size_t>(width));
  // Source columns are looked up once and reused for every row; each output row picks its source
  // row the same way.
  for (int32_t x = 0; x < width; ++x) columns[static_cast<size_t>(x)] = platform::NearestSourceIndex(x, width, dib.width);
  // At 8, 16, 24 and 32 bits, bit_count / 8 bytes are copied per pixel; at 1 and 4 bits this is 0
  // and the packed branches run.
  const int bytes_per_pixel = dib.bit_count / 8;
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* source = dib.Row(platform::NearestSourceIndex(y, height, dib.height));
    // Output row y is stored at height - 1 - y, its bottom-up position.
    uint8_t* target = header + head + static_cast<size_t>(height - 1 - y) * row_bytes;
    for (int32_t x = 0; x < width; ++x) {
      const int32_t sx = columns[static_cast<size_t>(x)];
      if (bytes_per_pixel > 0) {
        std::memcpy(target + static_cast<size_t>(x) * static_cast<size_t>(bytes_per_pixel),
                    source + static_cast<size_t>(sx) * static_cast<size_t>(bytes_per_pixel),
                    static_cast<size_t>(bytes_per_pixel));
      } else if (dib.bit_count == 4) {
        const uint8_t value = (source[sx >> 1] >> ((sx & 1) ? 0 : 4)) & 15;
        // OR-ing into the zero-filled row works because each nibble is written once: x = 5 sets
        // the low nibble of byte 2.
        target[x >> 1] |= static_cast<uint8_t>(value << ((x & 1) ? 0 : 4));
      } else {
        const uint8_t value = (source[sx >> 3] >> (7 - (sx & 7))) & 1;
        // At 1 bit, x = 10 sets bit 5 of byte 1.
        target[x >> 3] |= static_cast<uint8_t>(value << (7 - (x & 7)));
      }
    }
  }
  return true;
}

}  // namespace dib
