/*
 * Holds the fixed table of picture types: each row pairs a format code with its name, and its
 * position in kRows is the type index. Each row also carries a SaveRecipe saying how the imaging
 * library writes that type, or kNoSave when the type is read-only or name-only. Row maps an index
 * to its row, and RowOfCode maps a code back to an index by scanning the table. The small
 * constexpr builders below fill in the recipe fields so that each table row stays on one line.
 */
#include "format_table.h"

#include <magick/api.h>

namespace extpic {
namespace {

// A recipe with a null coder, which marks a row that cannot be written.
constexpr SaveRecipe kNoSave{};
// JPEG rows differ only in chroma sampling. Compression 0 leaves the JPEG coder's default, and the
// last field set true keeps these rows from being written from a palette.
constexpr SaveRecipe Jpeg(const char* sampling) { return {"JPEG", 0, sampling, Colour::kAsHeld, true}; }
// JPEG inside TIFF carries the same sampling string and the same rule of no palette writing as
// plain JPEG, but names the TIFF coder with JPEG compression.
constexpr SaveRecipe TiffJpeg(const char* sampling) {
  return {"TIFF", JPEGCompression, sampling, Colour::kAsHeld, true};
}
// Plain TIFF rows choose a library compression and, for the CMYK and CCITT rows, a colour model.
// They carry no sampling string.
constexpr SaveRecipe Tiff(int compression, Colour colour = Colour::kAsHeld) {
  return {"TIFF", compression, nullptr, colour, false};
}
// For single-coder formats such as GIF, PNG or BMP3. The compression defaults to 0, which leaves
// the coder's own choice.
constexpr SaveRecipe Plain(const char* coder, Colour colour = Colour::kAsHeld, int compression = 0) {
  return {coder, compression, nullptr, colour, false};
}

// The rows in index order. Rows the library cannot write as named are read-only: its TIFF
// writer always subsamples JPEG 2x2 and never writes YCbCr, its BMP writer compresses only
// 8-bit pictures, and it writes no OS/2 2.x bitmaps, icons, cursors or CCITT variants other
// than group 3 (1-D) and group 4. Formats it has no reader for, or that are not on the reading
// allow-list (magic.h), are names only.
const FormatRow kRows[kRowCount] = {
    {5, "LEAD Proprietary Compression Format", kNoSave},
    {10, "JPEG File Interchange Format with YUV 4:4:4 color space and Lossless", Jpeg("1x1")},
    {23, "JPEG File Interchange Format with YUV 4:2:2 color space", Jpeg("2x1")},
    {21, "JPEG File Interchange Format with YUV 4:1:1 color space", Jpeg("2x2")},
    {11, "Tagged Image File with JPEG compression and YUV 4:4:4 color space and Lossless", kNoSave},
    {24, "Tagged Image File with JPEG compression and YUV 4:2:2 color space", kNoSave},
    {22, "Tagged Image File with JPEG compression and YUV 4:1:1 color space", TiffJpeg("2x2")},
    {2, "CompuServe GIF", Plain("GIF", Colour::kPalette)},
    {17, "Tagged Image File with LZW Compression and RGB color space", Tiff(LZWCompression)},
    {86, "Tagged Image File with LZW Compression and CMYK color space", Tiff(LZWCompression, Colour::kCmyk)},
    {94, "Tagged Image File with LZW Compression and YCbCr color space", kNoSave},
    {3, "Tagged Image File Format, with no compression and with RGB color space and 8-bit grayscale",
     Tiff(NoCompression)},
    {85, "Tagged Image File, with no compression and with CMYK color space", Tiff(NoCompression, Colour::kCmyk)},
    {93, "Tagged Image File, with no compression and with YCbCr color space", kNoSave},
    {87, "Tagged Image File with PackBits Compression and RGB color space", Tiff(RLECompression)},
    {88, "Tagged Image File with PackBits Compression and CMYK color space", Tiff(RLECompression, Colour::kCmyk)},
    {95, "Tagged Image File with PackBits Compression and color YCbCr space", kNoSave},
    {6, "Windows BMP, with no compression", Plain("BMP3")},
    {84, "Windows BMP, with RLE compression", kNoSave},
    {14, "OS/2 BMP version 1.x", Plain("BMP2")},
    {74, "OS/2 BMP version 2.x", kNoSave},
    {91, "Windows icon file", kNoSave},
    {92, "Windows cursor file", kNoSave},
    {57, "Kodak PhotoCD", kNoSave},
    {80, "(WIN32 only) FlashPix, with no compression", kNoSave},
    {81, "(WIN32 only) FlashPix, compressed with the single color method", kNoSave},
    {82, "(WIN32 only) FlashPix, compressed with JPEG, using the default Q factor", kNoSave},
    {83, "(WIN32 only) FlashPix, compressed with JPEG, using a specified Q factor", kNoSave},
    {96, "Exif file containing a TIFF image, with no compression and with RGB color space", kNoSave},
    {97, "Exif file containing a TIFF image, with no compression and with YCbCr color space", kNoSave},
    {98, "Exif file containing a JPEG compressed image and YUV 4:2:2 color spacing", kNoSave},
    {101, "Exif file containing a JPEG compressed image and YUV 4:1:1 color spacing", kNoSave},
    {89, "DICOM grayscale", kNoSave},
    {90, "DICOM color (RGB)", kNoSave},
    {59, "Windows AVI (video) file", kNoSave},
    {1, "[1] ZSoft PCX", Plain("PCX")},
    {15, "Windows Meta File", kNoSave},
    {116, "Windows Enhanced Meta File", kNoSave},
    {76, "Adobe Photoshop 3.0", kNoSave},
    {75, "Portable Network Graphics", Plain("PNG")},
    {4, "TARGA", Plain("TGA")},
    {16, "Encapsulated PostScript", kNoSave},
    {63, "Encapsulated PostScript with an embedded TIFF file", kNoSave},
    {64, "Encapsulated PostScript with an embedded WMF file", kNoSave},
    {55, "Sun Raster", Plain("SUN")},
    {54, "Word Perfect", kNoSave},
    {56, "MacPict", kNoSave},
    {115, "JBIG", kNoSave},
    {26, "LEAD Proprietary 1-bit Compression Format", kNoSave},
    {25, "TIFF, compressed using CCITT", kNoSave},
    {27, "TIFF, compressed using CCITT, group 3, 1 dimension", Tiff(FaxCompression, Colour::kBilevel)},
    {28, "TIFF, compressed using CCITT, group 3, 2 dimensions", kNoSave},
    {29, "TIFF, compressed using CCITT, group 4", Tiff(Group4Compression, Colour::kBilevel)},
    {66, "Raw FAX, compressed using CCITT group 3, 1 dimension", kNoSave},
    {67, "Raw FAX, compressed using CCITT group 3, 2 dimensions", kNoSave},
    {68, "Raw FAX, compressed using CCITT group 4", kNoSave},
    {69, "Winfax, compressed using CCITT group 3, 1 dimension", kNoSave},
    {70, "Winfax, compressed using CCITT group 4", kNoSave},
    {71, "IOCA, compressed using CCITT group 3, 1 dimension", kNoSave},
    {72, "IOCA, compressed using CCITT group 3, 2 dimensions", kNoSave},
    {73, "IOCA, compressed using CCITT group 4", kNoSave},
    {77, "IOCA, compressed using CCITT  group 3, 1 dimension, without the MO:DCA wrapper", kNoSave},
    {78, "IOCA, compressed using CCITT  group 3, 2 dimensions, without the MO:DCA wrapper", kNoSave},
    {79, "IOCA, compressed using CCITT group 4, without the MO:DCA wrapper", kNoSave},
    {50, "CALS Raster file", kNoSave},
    {99, "(WIN32 only) Microsoft FAX format", kNoSave},
    {51, "MacPaint", kNoSave},
    {53, "Microsoft Paint", kNoSave},
    {52, "GEM Image", kNoSave},
};

}  // namespace

// The index must lie in [0, kRowCount). The index is used directly into kRows, so the caller must
// keep it in range.
const FormatRow& Row(int32_t index) { return kRows[index]; }

// Each code appears once in kRows, so the first match is the only one. For example, code 2 (GIF)
// returns 7. Code 0, the default code of an unrecognised Kind, matches no row and gives -1.
int32_t RowOfCode(int32_t code) {
  // A linear scan over the 69 rows.
  for (int32_t i = 0; i < kRowCount; ++i) {
    if (kRows[i].code == code) return i;
  }
  // Not a known format code.
  return -1;
}

}  // namespace extpic
