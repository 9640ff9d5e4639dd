/*
 * Decides from raw bytes which readable picture kind a block holds and, where the format table has
 * several rows for one format, which row it is. Classify tests signatures in a fixed order. It
 * hands JPEG, TIFF and BMP to helpers that walk the markers, the first directory or the info
 * header. Icon, PCX and TARGA are recognised by the shape of their headers alone. JPEG and TIFF
 * fall back to a default row when their header is short or unusual. kReadableCoders names the
 * coders Classify can answer, and imaging.cc keeps exactly those as readers.
 */
#include "magic.h"

#include <cstring>

#include "byteorder/byte_order.h"
#include "format_table.h"

namespace extpic {
namespace {

// The length is checked first, so a block shorter than the signature never matches.
bool StartsWith(const uint8_t* data, size_t size, const char* magic, size_t length) {
  return size >= length && std::memcmp(data, magic, length) == 0;
}

// JPEG: the row follows the luminance sampling of the first frame header and whether an Exif
// block comes before it.
int32_t JpegCode(const uint8_t* data, size_t size) {
  // An Exif block counts only if it comes before the frame header, because the walk stops at the
  // first frame.
  bool exif = false;
  // If no usable frame header is read, these defaults select the 4:1:1 row.
  int h = 2, v = 2;
  // Skips the two-byte start-of-image marker that Classify has already matched.
  size_t at = 2;
  while (at + 4 <= size) {
    // Any byte that is not a marker, such as entropy-coded data, ends the walk.
    if (data[at] != 0xFF) break;
    const uint8_t marker = data[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    // The segment length counts its own two bytes, so the next marker sits at at + 2 + length. A
    // length below 2 would not move forward, so the walk stops.
    const size_t length = byte_order::LoadBE16(data + at + 2);
    if (length < 2) break;
    if (marker == 0xE1 && length >= 8 && at + 10 <= size && std::memcmp(data + at + 4, "Exif\0\0", 6) == 0) {
      exif = true;
    }
    // C4, C8 and CC fall in the C0–CF range but are not frame headers in JPEG.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // Byte at+9 is the component count and at+11 is the first component's sampling byte. For
      // example, 0x21 gives h=2 and v=1, which selects the 4:2:2 row. A count of 0 keeps the
      // defaults.
      if (length >= 11 && at + 12 <= size && data[at + 9] >= 1) {
        h = data[at + 11] >> 4;
        v = data[at + 11] & 15;
        if (data[at + 9] == 1) h = v = 1;  // one component: nothing is subsampled
      }
      // The walk stops at the first frame header whether or not it was read.
      break;
    }
    at += 2 + length;
  }
  if (h == 1 && v == 1) return code::kJpeg444;
  if (h == 2 && v == 1) return exif ? code::kExifJpeg422 : code::kJpeg422;
  // Every other sampling, such as 2x2 or 1x2, falls here. The 4:4:4 row has no Exif variant.
  return exif ? code::kExifJpeg411 : code::kJpeg411;
}

// TIFF: the row follows the first directory's compression, colour space and, for JPEG in TIFF,
// chroma subsampling.
int32_t TiffCode(const uint8_t* data, size_t size) {
  // Classify only calls this after matching "II" or "MM" with size >= 8, so the reads at offsets 0
  // to 7 stay in bounds.
  const bool little = data[0] == 'I';
  auto u16 = [&](size_t at) { return little ? byte_order::LoadLE16(data + at) : byte_order::LoadBE16(data + at); };
  auto u32 = [&](size_t at) { return little ? byte_order::LoadLE32(data + at) : byte_order::LoadBE32(data + at); };
  // When a tag is absent, these defaults stand: uncompressed RGB, and 2x2 subsampling for JPEG.
  uint32_t compression = 1, photometric = 2, t4_options = 0, sub_h = 2, sub_v = 2;
  const uint32_t directory = u32(4);
  // The directory must leave room for its two-byte entry count.
  if (directory <= size - 2 && size >= 8) {
    const size_t count = u16(directory);
    // The count comes from the file, so the loop stops at the first 12-byte entry that would pass
    // the end of the block.
    for (size_t i = 0; i < count; ++i) {
      const size_t entry = directory + 2 + 12 * i;
      if (entry + 12 > size) break;
      const uint16_t tag = u16(entry);
      const uint16_t type = u16(entry + 2);
      // SHORT values sit in the first half of the value field, LONG values fill it.
      const uint32_t value = type == 3 ? u16(entry + 8) : u32(entry + 8);
      switch (tag) {
        case 259: compression = value; break;
        case 262: photometric = value; break;
        case 292: t4_options = value; break;
        case 530:
          // The subsampling pair is two SHORTs packed into the four-byte value field.
          if (type == 3) sub_h = u16(entry + 8), sub_v = u16(entry + 10);
          break;
        default: break;
      }
    }
  }
  // Photometric 5 picks the CMYK rows and 6 picks the YCbCr rows. Any other value gives the RGB
  // rows.
  const bool cmyk = photometric == 5, ycc = photometric == 6;
  switch (compression) {
    case 1: return cmyk ? code::kTiffCmyk : ycc ? code::kTiffYcc : code::kTiffRgb;
    case 5: return cmyk ? code::kTiffLzwCmyk : ycc ? code::kTiffLzwYcc : code::kTiffLzwRgb;
    case 32773: return cmyk ? code::kTiffPackBitsCmyk : ycc ? code::kTiffPackBitsYcc : code::kTiffPackBitsRgb;
    case 6:
    case 7:
      // Only YCbCr pictures are taken as subsampled. For example, YCbCr with 2,1 gives
      // kTiffJpeg422, and RGB JPEG gives kTiffJpeg444.
      if (!ycc || (sub_h == 1 && sub_v == 1)) return code::kTiffJpeg444;
      return sub_h == 2 && sub_v == 1 ? code::kTiffJpeg422 : code::kTiffJpeg411;
    case 2: return code::kTiffCcitt;
    // Bit 0 of the T4 options selects the two-dimensional group 3 row.
    case 3: return (t4_options & 1) ? code::kTiffG3TwoD : code::kTiffG3;
    case 4: return code::kTiffG4;
    // An unknown compression still classifies as TIFF, using the uncompressed RGB row.
    default: return code::kTiffRgb;
  }
}

Kind Bmp(const uint8_t* data, size_t size) {
  // A block that starts with "BM" but is too short or has an unknown header size returns an empty
  // Kind. Classify returns that directly, so the block is not tested as any other format.
  if (size < 26) return {};
  const uint32_t header = byte_order::LoadLE32(data + 14);
  if (header == 12) return {"BMP", code::kOs2Bmp1};
  if (header == 16 || header == 64) return {"BMP", code::kOs2Bmp2};
  if (header != 40 && header != 52 && header != 56 && header != 108 && header != 124) return {};
  if (size < 34) return {};
  const uint32_t compression = byte_order::LoadLE32(data + 30);
  // For example, header size 40 with compression 1 gives kBmpRle, a read-only row.
  return {"BMP", compression == 1 || compression == 2 ? code::kBmpRle : code::kBmp};
}

// An icon or cursor directory: a count, and a first entry whose picture lies inside the block.
bool IconDirectory(const uint8_t* data, size_t size) {
  // 22 bytes is the 6-byte directory header plus one 16-byte entry.
  if (size < 22) return false;
  const uint16_t count = byte_order::LoadLE16(data + 4);
  if (count == 0) return false;
  const uint32_t length = byte_order::LoadLE32(data + 6 + 8);
  const uint32_t offset = byte_order::LoadLE32(data + 6 + 12);
  // The picture must start after every directory entry: with count 2, the offset must be at least
  // 38. It must also start before the end of the block.
  return data[6 + 3] == 0 && length > 0 && offset >= 6u + 16u * count && offset < size;
}

bool Pcx(const uint8_t* data, size_t size) {
  // A full 128-byte header is required, and byte 2 must be 1.
  if (size < 128 || data[0] != 0x0A || data[2] != 1) return false;
  const uint8_t version = data[1], bits = data[3];
  return (version == 0 || version == 2 || version == 3 || version == 4 || version == 5) &&
         (bits == 1 || bits == 2 || bits == 4 || bits == 8);
}

// TARGA has no signature; its 18-byte header must have the shape of an uncompressed or RLE
// colour-mapped, true-colour or grey picture.
bool Targa(const uint8_t* data, size_t size) {
  // Because TARGA has no signature it is tested last, so a block claimed by any earlier check
  // never reaches here.
  if (size < 18) return false;
  const uint8_t map_type = data[1], image_type = data[2], depth = data[16], descriptor = data[17];
  const uint8_t map_depth = data[7];
  const bool mapped = image_type == 1 || image_type == 9;
  const bool known = mapped || image_type == 2 || image_type == 3 || image_type == 10 || image_type == 11;
  if (!known || map_type > 1 || mapped != (map_type == 1)) return false;
  if (mapped && map_depth != 15 && map_depth != 16 && map_depth != 24 && map_depth != 32) return false;
  // An unmapped picture must have a zero colour-map length and entry size.
  if (!mapped && (byte_order::LoadLE16(data + 5) != 0 || map_depth != 0)) return false;  // no colour map fields
  if (depth != 8 && depth != 15 && depth != 16 && depth != 24 && depth != 32) return false;
  // Grey and colour-mapped pictures store 8- or 16-bit indices or values only.
  if ((image_type == 3 || image_type == 11 || mapped) && depth != 8 && depth != 16) return false;
  // Both width and height must be nonzero, and the two top descriptor bits must be clear.
  return byte_order::LoadLE16(data + 12) != 0 && byte_order::LoadLE16(data + 14) != 0 && (descriptor & 0xC0) == 0;
}

}  // namespace

const char* const kReadableCoders[] = {"JPEG", "PNG", "GIF", "TIFF", "BMP", "ICO", "CUR", "PCX", "SUN", "TGA"};
// Computed from the array, so adding a coder name updates the count.
const size_t kReadableCoderCount = sizeof kReadableCoders / sizeof kReadableCoders[0];

Kind Classify(const uint8_t* data, size_t size) {
  // A null block is answered as not a supported picture.
  if (!data) return {};
  if (StartsWith(data, size, "\xFF\xD8\xFF", 3)) return {"JPEG", JpegCode(data, size)};
  if (StartsWith(data, size, "\x89PNG\r\n\x1A\n", 8)) return {"PNG", code::kPng};
  if (StartsWith(data, size, "GIF87a", 6) || StartsWith(data, size, "GIF89a", 6)) return {"GIF", code::kGif};
  // TiffCode reads the directory offset at byte 4, so this size check must come first.
  if (size >= 8 && (StartsWith(data, size, "II*\0", 4) || StartsWith(data, size, "MM\0*", 4))) {
    return {"TIFF", TiffCode(data, size)};
  }
  if (StartsWith(data, size, "BM", 2)) return Bmp(data, size);
  if (StartsWith(data, size, "\0\0\1\0", 4) && IconDirectory(data, size)) return {"ICO", code::kIcon};
  if (StartsWith(data, size, "\0\0\2\0", 4) && IconDirectory(data, size)) return {"CUR", code::kCursor};
  if (StartsWith(data, size, "\x59\xA6\x6A\x95", 4)) return {"SUN", code::kSunRaster};
  // PCX and TARGA are tested last because their checks rest on header shape rather than a
  // distinctive signature.
  if (Pcx(data, size)) return {"PCX", code::kPcx};
  if (Targa(data, size)) return {"TGA", code::kTarga};
  return {};
}

}  // namespace extpic
