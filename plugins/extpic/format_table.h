// The picture types of the external picture plug-in: 69 rows, each a format code and a name,
// whose position is the type index of QB7EnumPicType. A row that this build can read or write
// says how; every other row answers -9000.
#ifndef OVALIN_PLUGINS_EXTPIC_FORMAT_TABLE_H_
#define OVALIN_PLUGINS_EXTPIC_FORMAT_TABLE_H_

#include <cstdint>

namespace extpic {

// How a row is written with the imaging library. coder null: the row cannot be written.
enum class Colour { kAsHeld, kCmyk, kBilevel, kPalette };
struct SaveRecipe {
  const char* coder = nullptr;    // the library's format name
  int compression = 0;            // the library's CompressionType; 0 leaves the coder's default
  const char* sampling = nullptr;  // JPEG chroma sampling, e.g. "2x2"
  Colour colour = Colour::kAsHeld;
  bool at_least_24_bits = false;  // true-colour formats: never written from a palette
};

struct FormatRow {
  int32_t code;
  const char* name;
  SaveRecipe save;
};

constexpr int32_t kRowCount = 69;
const FormatRow& Row(int32_t index);  // 0 <= index < kRowCount

// The row whose code is `code`, or -1.
int32_t RowOfCode(int32_t code);

// Rows by code, for the readers that pick one.
namespace code {
constexpr int32_t kJpeg444 = 10, kJpeg422 = 23, kJpeg411 = 21;
constexpr int32_t kTiffJpeg444 = 11, kTiffJpeg422 = 24, kTiffJpeg411 = 22;
constexpr int32_t kGif = 2;
constexpr int32_t kTiffLzwRgb = 17, kTiffLzwCmyk = 86, kTiffLzwYcc = 94;
constexpr int32_t kTiffRgb = 3, kTiffCmyk = 85, kTiffYcc = 93;
constexpr int32_t kTiffPackBitsRgb = 87, kTiffPackBitsCmyk = 88, kTiffPackBitsYcc = 95;
constexpr int32_t kBmp = 6, kBmpRle = 84, kOs2Bmp1 = 14, kOs2Bmp2 = 74;
constexpr int32_t kIcon = 91, kCursor = 92;
constexpr int32_t kExifTiffRgb = 96, kExifTiffYcc = 97, kExifJpeg422 = 98, kExifJpeg411 = 101;
constexpr int32_t kPcx = 1, kPng = 75, kTarga = 4, kSunRaster = 55, kJbig = 115;
constexpr int32_t kTiffCcitt = 25, kTiffG3 = 27, kTiffG3TwoD = 28, kTiffG4 = 29;
constexpr int32_t kCals = 50;
}  // namespace code

// The fixed JPEG quality of every JPEG the plug-in writes (see docs/extpic.md).
constexpr int kJpegQuality = 95;

}  // namespace extpic

#endif  // OVALIN_PLUGINS_EXTPIC_FORMAT_TABLE_H_
