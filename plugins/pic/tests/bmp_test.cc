/*
 * Tests the BMP reader and writer and the packed-bitmap helpers in dib, using files built by
 * pictest::BuildBmp from a BmpSpec. Files are read from memory into the held packed form, parsed
 * with dib::Parse and expanded by dib::ToRgb32. Each test therefore checks both the header fields
 * and the exact colour of every pixel. Damaged or truncated files must give an error code with
 * empty output, and written files must read back to the same packed bytes.
 */
#include "bmp.h"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "dib.h"
#include "test_bmp.h"

namespace bmp {
namespace {

using pictest::BmpSpec;
using pictest::BuildBmp;

// Reads a file image from memory so each test can feed a built byte vector straight to Read.
int ReadMemory(const std::vector<uint8_t>& file, std::vector<uint8_t>* out) {
  MemorySource source(file.data(), file.size());
  return Read(source, out);
}

// Labels each spec for SCOPED_TRACE so a failing pixel names its format. Only options that are set
// appear, and used_colors of 0 is left out.
std::string Describe(const BmpSpec& s) {
  return std::to_string(s.bit_count) + " bits" + (s.core ? " core" : "") + (s.top_down ? " top-down" : "") +
         (s.used_colors ? " used " + std::to_string(s.used_colors) : "") + (s.gap ? " gap" : "") +
         (s.zero_offset ? " zero offset" : "");
}

TEST(BmpReader, ReadsEveryUncompressedFormatIntoTheHeldForm) {
  std::vector<BmpSpec> specs;
  // Each bit count is read both bottom-up and top-down, and core headers are built only up to 24
  // bits.
  for (int bits : {1, 4, 8, 16, 24, 32}) {
    specs.push_back({.bit_count = bits});
    specs.push_back({.bit_count = bits, .top_down = true});
    if (bits <= 24) specs.push_back({.bit_count = bits, .core = true});
  }
  // Odd widths make row padding matter. 9 pixels at 8 bits is 9 bytes padded to 12, 17 pixels at 4
  // bits is 9 bytes padded to 12, and 33 pixels at 1 bit is 5 bytes padded to 8.
  specs.push_back({.width = 9, .height = 4, .bit_count = 8, .used_colors = 5});
  specs.push_back({.width = 17, .height = 2, .bit_count = 4, .used_colors = 3, .gap = 6});
  specs.push_back({.bit_count = 24, .used_colors = 2});  // an optional table before true-colour pixels
  specs.push_back({.width = 33, .height = 2, .bit_count = 1, .zero_offset = true});
  specs.push_back({.width = 1, .height = 1, .bit_count = 24});

  for (const BmpSpec& s : specs) {
    SCOPED_TRACE(Describe(s));
    std::vector<uint8_t> packed;
    ASSERT_EQ(ReadMemory(BuildBmp(s), &packed), kOk);
    dib::DibView view;
    ASSERT_TRUE(dib::Parse(packed.data(), packed.size(), &view));
    EXPECT_EQ(view.width, s.width);
    EXPECT_EQ(view.height, s.height);
    EXPECT_EQ(view.bit_count, s.bit_count);
    EXPECT_EQ(view.colors, pictest::PaletteSize(s));
    // The held form has no bytes beyond the size its header describes.
    EXPECT_EQ(packed.size(), view.total_size);
    std::vector<uint32_t> pixels;
    ASSERT_TRUE(dib::ToRgb32(view, &pixels));
    for (int y = 0; y < s.height; ++y)
      for (int x = 0; x < s.width; ++x)
        ASSERT_EQ(pixels[static_cast<size_t>(y * s.width + x)],
                  pictest::SpecColor(s, x, y, std::max(pictest::PaletteSize(s), 1u)))
            << x << "," << y;
  }
}

// Each case patches one field of a good 7 by 5, 8-bit file. Dimensions past the limit must answer
// kErrorMemory, and every other kind of damage kErrorRead.
TEST(BmpReader, DamagedFilesAnswerACodeNeverACrash) {
  const std::vector<uint8_t> good = BuildBmp({.width = 7, .height = 5, .bit_count = 8});
  struct Case {
    const char* name;
    size_t offset;
    std::vector<uint8_t> bytes;
    int expected;
  };
  // Offsets follow the standard file layout: 0 signature, 10 pixel offset, 14 information header
  // size, 18 width, 22 height, 28 bits per pixel, 30 compression and 46 colours used. The smallest
  // height is the most negative 32-bit value, whose magnitude does not fit an int32_t, and it must
  // still be refused as too large.
  const Case cases[] = {
      {"not BM", 0, {'B', 'A'}, kErrorRead},
      {"information header of 56 bytes", 14, {56, 0, 0, 0}, kErrorRead},
      {"run-length compressed", 30, {1, 0, 0, 0}, kErrorRead},
      {"2 bits a pixel", 28, {2, 0}, kErrorRead},
      {"zero width", 18, {0, 0, 0, 0}, kErrorRead},
      {"negative width", 18, {0xFF, 0xFF, 0xFF, 0xFF}, kErrorRead},
      {"zero height", 22, {0, 0, 0, 0}, kErrorRead},
      {"257 colours", 46, {1, 1, 0, 0}, kErrorRead},
      {"width 16385", 18, {0x01, 0x40, 0, 0}, kErrorMemory},
      {"height 16385", 22, {0x01, 0x40, 0, 0}, kErrorMemory},
      {"height -16385", 22, {0xFF, 0xBF, 0xFF, 0xFF}, kErrorMemory},
      {"smallest height", 22, {0, 0, 0, 0x80}, kErrorMemory},
      {"pixels past the end", 10, {0xF0, 0xFF, 0, 0}, kErrorRead},
      {"too many rows for the data", 22, {9, 0, 0, 0}, kErrorRead},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> file = good;
    std::copy(c.bytes.begin(), c.bytes.end(), file.begin() + static_cast<long>(c.offset));
    // The output starts non-empty so the test can see the reader empty it on failure.
    std::vector<uint8_t> out = {1};
    EXPECT_EQ(ReadMemory(file, &out), c.expected) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
  // Every cut of the file is refused.
  for (size_t length = 0; length < good.size(); ++length) {
    std::vector<uint8_t> out;
    const std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(length));
    EXPECT_EQ(ReadMemory(cut, &out), kErrorRead) << length;
  }
}

// IsBmpMemory needs the 14-byte file header plus a 40-byte information header, so 54 bytes pass
// and 53 fail. Null is refused whatever the length.
TEST(BmpReader, MemoryTypeTest) {
  std::vector<uint8_t> file = BuildBmp({.width = 2, .height = 2, .bit_count = 24});
  ASSERT_GT(file.size(), 53u);
  EXPECT_TRUE(IsBmpMemory(file.data(), file.size()));
  EXPECT_TRUE(IsBmpMemory(file.data(), 54));
  EXPECT_FALSE(IsBmpMemory(file.data(), 53));
  EXPECT_FALSE(IsBmpMemory(nullptr, 100));
  std::vector<uint8_t> core = BuildBmp({.width = 8, .height = 4, .bit_count = 24, .core = true});
  EXPECT_TRUE(IsBmpMemory(core.data(), core.size()));
  std::vector<uint8_t> size14 = file;
  // A file-size field of 14 claims a file with no information header and is refused. An
  // information header size of 124 is refused as well.
  size14[2] = 14, size14[3] = size14[4] = size14[5] = 0;
  EXPECT_FALSE(IsBmpMemory(size14.data(), size14.size()));
  std::vector<uint8_t> v5 = file;
  v5[14] = 124;
  EXPECT_FALSE(IsBmpMemory(v5.data(), v5.size()));
}

// Write prefixes the packed bitmap with the 14-byte file header and changes nothing else, and
// reading that file back gives the same packed bytes.
TEST(BmpWriter, FileHeaderAndPackedBitmapRoundTrip) {
  for (int bits : {1, 8, 24, 32}) {
    const std::vector<uint8_t> source = BuildBmp({.width = 6, .height = 3, .bit_count = bits});
    std::vector<uint8_t> packed;
    ASSERT_EQ(ReadMemory(source, &packed), kOk);
    std::vector<uint8_t> file;
    ASSERT_EQ(Write(packed.data(), packed.size(), &file), kOk);
    ASSERT_EQ(file.size(), packed.size() + 14);
    EXPECT_EQ(file[0], 'B');
    EXPECT_EQ(file[1], 'M');
    EXPECT_EQ(byte_order::LoadLE32(&file[2]), packed.size() + 14);
    EXPECT_EQ(byte_order::LoadLE32(&file[6]), 0u);
    // The pixel offset counts the file header, the 40-byte information header and 4 bytes for each
    // palette entry.
    EXPECT_EQ(byte_order::LoadLE32(&file[10]), 14 + 40 + 4 * pictest::PaletteSize({.bit_count = bits}));
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 14, file.end()), packed);
    std::vector<uint8_t> again;
    ASSERT_EQ(ReadMemory(file, &again), kOk);
    EXPECT_EQ(again, packed) << bits;
  }
  std::vector<uint8_t> file;
  const std::vector<uint8_t> not_a_bitmap(30, 0);
  // Thirty zero bytes do not form a packed bitmap and are refused with kErrorRead.
  EXPECT_EQ(Write(not_a_bitmap.data(), not_a_bitmap.size(), &file), kErrorRead);
}

// --- packed bitmaps ---

TEST(PackedBitmap, NormaliseAcceptsOnlyCompleteUncompressedBitmaps) {
  // Normalise returns a complete packed bitmap unchanged and drops any bytes past the last row.
  const std::vector<uint8_t> good = pictest::PackedOf(BuildBmp({.width = 5, .height = 3, .bit_count = 8}));
  std::vector<uint8_t> out;
  ASSERT_EQ(dib::Normalise(good.data(), good.size(), &out), 0);
  EXPECT_EQ(out, good);
  // Extra bytes after the rows are not kept.
  std::vector<uint8_t> longer = good;
  longer.resize(good.size() + 10, 0x77);
  ASSERT_EQ(dib::Normalise(longer.data(), longer.size(), &out), 0);
  EXPECT_EQ(out, good);

  struct Case {
    const char* name;
    size_t offset;
    std::vector<uint8_t> bytes;
    size_t size;
    int expected;
  };
  // Offsets here are into the packed bitmap, which has no file header: 0 header size, 4 width, 14
  // bits per pixel and 16 compression. The size field shortens the input. Truncated, core-header,
  // compressed and 3-bit input all give one code, while an oversized width gives a different one.
  const Case cases[] = {
      {"one byte short", 0, {}, good.size() - 1, -100000},
      {"header only", 0, {}, 40, -100000},
      {"less than a header", 0, {}, 39, -100000},
      {"core header", 0, {12, 0, 0, 0}, good.size(), -100000},
      {"compressed", 16, {1}, good.size(), -100000},
      {"3 bits", 14, {3}, good.size(), -100000},
      {"width 20000", 4, {0x20, 0x4E}, good.size(), -2000},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + static_cast<long>(c.offset));
    EXPECT_EQ(dib::Normalise(bad.data(), c.size, &out), c.expected) << c.name;
  }
}

// Normalise flips a top-down bitmap, so its bytes equal what the reader holds for the same picture
// stored bottom-up.
TEST(PackedBitmap, TopDownBitmapsAreHeldBottomUp) {
  std::vector<uint8_t> bottom_up;
  ASSERT_EQ(ReadMemory(BuildBmp({.width = 4, .height = 3, .bit_count = 24}), &bottom_up), kOk);
  const std::vector<uint8_t> top_down_file = BuildBmp({.width = 4, .height = 3, .bit_count = 24, .top_down = true});
  const std::vector<uint8_t> top_down = pictest::PackedOf(top_down_file);
  std::vector<uint8_t> out;
  ASSERT_EQ(dib::Normalise(top_down.data(), top_down.size(), &out), 0);
  EXPECT_EQ(out, bottom_up);
}

// Three pixels of 3 bytes make 9, padded to 12 per row, so two rows after the 40-byte header make
// 64 bytes. Rows come bottom-up and each pixel is blue, green, red, so the first row holds the
// second image row, pixels 4 to 6.
TEST(PackedBitmap, FromPlanesWritesPaddedBottomUpBgrRows) {
  const uint8_t red[] = {1, 2, 3, 4, 5, 6};
  const uint8_t green[] = {11, 12, 13, 14, 15, 16};
  const uint8_t blue[] = {21, 22, 23, 24, 25, 26};
  std::vector<uint8_t> out;
  ASSERT_TRUE(dib::FromPlanes(red, green, blue, 3, 2, 3, &out));
  ASSERT_EQ(out.size(), 40u + 2 * 12);
  const uint8_t header[40] = {40, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 24, 0};
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 40), std::vector<uint8_t>(header, header + 40));
  const std::vector<uint8_t> rows = {24, 14, 4, 25, 15, 5, 26, 16, 6, 0, 0, 0,   // the image's last row
                                     21, 11, 1, 22, 12, 2, 23, 13, 3, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 40, out.end()), rows);
}

// Resize must keep the bit count and the colour table, and take for each target pixel the source
// pixel under its centre.
TEST(PackedBitmap, ResizeKeepsBitCountAndColourTable) {
  for (int bits : {1, 4, 8, 16, 24, 32}) {
    SCOPED_TRACE(bits);
    std::vector<uint8_t> packed;
    ASSERT_EQ(ReadMemory(BuildBmp({.width = 5, .height = 3, .bit_count = bits}), &packed), kOk);
    dib::DibView view;
    ASSERT_TRUE(dib::Parse(packed.data(), packed.size(), &view));
    std::vector<uint32_t> before;
    ASSERT_TRUE(dib::ToRgb32(view, &before));

    std::vector<uint8_t> resized;
    ASSERT_TRUE(dib::Resize(view, 11, 7, &resized));
    dib::DibView big;
    ASSERT_TRUE(dib::Parse(resized.data(), resized.size(), &big));
    EXPECT_EQ(big.width, 11);
    EXPECT_EQ(big.height, 7);
    EXPECT_EQ(big.bit_count, bits);
    EXPECT_EQ(big.colors, view.colors);
    EXPECT_EQ(0, std::memcmp(big.color_table, view.color_table, view.colors * 4));
    std::vector<uint32_t> after;
    ASSERT_TRUE(dib::ToRgb32(big, &after));
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 11; ++x) {
        // Target column x maps to source floor((x + 0.5) * 5 / 11). For example, x = 10 gives 105
        // / 22 = 4, the last source column, and y = 6 gives 39 / 14 = 2, the last source row.
        const int nx = static_cast<int>((2 * x + 1) * 5 / 22), ny = static_cast<int>((2 * y + 1) * 3 / 14);
        ASSERT_EQ(after[static_cast<size_t>(y * 11 + x)], before[static_cast<size_t>(ny * 5 + nx)]) << x << "," << y;
      }
  }
}

}  // namespace
}  // namespace bmp
