/*
 * Converts pictures between packed bitmaps and GraphicsMagick images. Decode and Ping read the
 * caller's bytes through an ImageInfo that fixes the coder by name. Decode then passes the first
 * frame to ToDib, which writes the info header, the colour table and bottom-up rows. Encode,
 * Resize and ChangeBitCount go the other way first: FromDib builds a true-colour Image from the
 * held bitmap, and each then recolours, scales or re-packs it. Library objects are owned by
 * unique_ptr deleters and a scoped ExceptionInfo, so every early return frees them. Each public
 * function calls StartImaging before it touches the library, and a library failure comes back as a
 * negative code through Failure.
 */
#include "magick_codec.h"

#include <magick/api.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "imaging.h"

namespace extpic {
namespace {

// Scoped ExceptionInfo: it is set up on construction and destroyed on exit. Copying is deleted
// because two copies would destroy the same info twice.
struct Exception {
  Exception() { GetExceptionInfo(&info); }
  ~Exception() { DestroyExceptionInfo(&info); }
  Exception(const Exception&) = delete;
  Exception& operator=(const Exception&) = delete;
  ExceptionInfo info;
};

// Frees the whole list, so an ImagePtr that holds a list head also releases any frames linked
// after it.
struct ImageListDeleter {
  void operator()(Image* image) const { DestroyImageList(image); }
};
using ImagePtr = std::unique_ptr<Image, ImageListDeleter>;

struct ImageInfoDeleter {
  void operator()(ImageInfo* info) const { DestroyImageInfo(info); }
};
using ImageInfoPtr = std::unique_ptr<ImageInfo, ImageInfoDeleter>;

// The library's failure as our code: its exception number negated, or -9000 when it gave none.
int32_t Failure(const ExceptionInfo& exception) {
  // Only severities at or above ErrorException count. A warning, or no exception at all, maps to
  // kErrorNotSupported, so a failed call that recorded no error still returns a negative code.
  return exception.severity >= ErrorException ? -static_cast<int32_t>(exception.severity) : kErrorNotSupported;
}

// Image information that names the coder explicitly ("PNG:"), so that the library never
// decides the format from the bytes.
ImageInfoPtr InfoFor(const char* coder) {
  // A null result from the clone (no memory) is returned as it is, and callers turn it into
  // kErrorMemory.
  ImageInfoPtr info(CloneImageInfo(nullptr));
  if (!info) return info;
  std::snprintf(info->filename, sizeof info->filename, "%s:", coder);
  std::snprintf(info->magick, sizeof info->magick, "%s", coder);
  // With affirm set, the library keeps the coder named in magick rather than one it would detect,
  // so PNG bytes told "GIF" fail instead of decoding.
  info->affirm = MagickTrue;
  return info;
}

// Bit count for a decoded frame: a palette of 2 colours gives 1, 3 to 16 give 4, and 17 to 256
// give 8. DirectClass, an empty colormap or more than 256 colours give 24.
int BitCountOf(const Image& image) {
  if (image.storage_class != PseudoClass || image.colors == 0 || image.colors > 256) return 24;
  return image.colors <= 2 ? 1 : image.colors <= 16 ? 4 : 8;
}

// Brings `image` to a palette of at most `colours` entries (exact when it has no more).
int32_t ToPalette(Image* image, unsigned long colours) {
  // A palette that already fits is kept unchanged, so its colours stay exact. Otherwise the image
  // is quantized in RGB without dithering. A quantize that reports success but leaves the image
  // DirectClass also fails, because ToDib reads colormap indexes.
  if (image->storage_class == PseudoClass && image->colors > 0 && image->colors <= colours) return kOk;
  QuantizeInfo quantize;
  GetQuantizeInfo(&quantize);
  quantize.number_colors = colours;
  quantize.dither = MagickFalse;
  quantize.colorspace = RGBColorspace;
  if (QuantizeImage(&quantize, image) != MagickPass || image->storage_class != PseudoClass) {
    return Failure(image->exception);
  }
  return kOk;
}

// The packed bitmap of `image` at 1, 4, 8 (a palette of at most `colours`, 0: all the bit count
// holds) or 24 bits.
int32_t ToDib(Image* image, int bit_count, unsigned long colours, std::vector<uint8_t>* out) {
  const unsigned long columns = image->columns, rows = image->rows;
  // The dimension limit also makes the int32_t casts further down lossless. A zero or oversized
  // side is reported as kErrorMemory.
  if (columns == 0 || rows == 0 || columns > dib::kMaxDimension || rows > dib::kMaxDimension) return kErrorMemory;
  // Pixel channels are read below as red, green and blue, so a CMYK frame, for example from a CMYK
  // TIFF, must be converted first.
  if (image->colorspace != RGBColorspace && TransformColorspace(image, RGBColorspace) != MagickPass) {
    return Failure(image->exception);
  }
  // Table entries: 2, 16 or 256 for 1, 4 or 8 bits. For 24 bits it is 0, which means no colour
  // table and no quantizing.
  const uint32_t entries = bit_count <= 8 ? 1u << bit_count : 0;
  if (bit_count <= 8) {
    // colours 0 means the full table. For example, bit_count 4 with colours 5 quantizes to at most
    // 5 colours, while the table still has 16 slots and the unused ones stay zero.
    const int32_t code = ToPalette(image, colours == 0 ? entries : std::min<unsigned long>(colours, entries));
    if (code != kOk) return code;
  }
  const int32_t width = static_cast<int32_t>(columns), height = static_cast<int32_t>(rows);
  const size_t row_bytes = dib::RowBytes(width, bit_count);
  // For example, 8 bits gives the header plus 256 * 4 = 1024 table bytes before the first row.
  const size_t head = dib::kInfoHeaderSize + 4 * size_t{entries};
  try {
    // The zero fill matters: unused table slots, the fourth byte of each entry, row padding, the
    // header fields not written below, and the OR packing of index bits all rely on starting from
    // zero.
    out->assign(head + row_bytes * rows, 0);
  } catch (const std::bad_alloc&) {
    return kErrorMemory;
  }
  uint8_t* header = out->data();
  byte_order::StoreLE32(header, dib::kInfoHeaderSize);
  byte_order::StoreLE32(header + 4, static_cast<uint32_t>(width));
  byte_order::StoreLE32(header + 8, static_cast<uint32_t>(height));
  byte_order::StoreLE16(header + 12, 1);
  byte_order::StoreLE16(header + 14, static_cast<uint16_t>(bit_count));
  byte_order::StoreLE32(header + 20, static_cast<uint32_t>(row_bytes * rows));
  // Writes only as many entries as the image has colours, capped at the table size. Each entry is
  // in blue, green, red order.
  for (unsigned long i = 0; i < std::min<unsigned long>(image->colors, entries); ++i) {
    uint8_t* entry = header + dib::kInfoHeaderSize + 4 * i;
    entry[0] = ScaleQuantumToChar(image->colormap[i].blue);
    entry[1] = ScaleQuantumToChar(image->colormap[i].green);
    entry[2] = ScaleQuantumToChar(image->colormap[i].red);
  }
  Exception exception;
  for (int32_t y = 0; y < height; ++y) {
    // Reads one row at a time. A row the library cannot give ends the conversion with its error;
    // `out` has already been resized by then.
    const PixelPacket* pixels = AcquireImagePixels(image, 0, y, columns, 1, &exception.info);
    if (!pixels) return Failure(exception.info);
    // Rows are stored bottom-up. With height 7, image row 0 goes to bitmap row 6 and row 6 goes to
    // bitmap row 0.
    uint8_t* row = header + head + static_cast<size_t>(height - 1 - y) * row_bytes;
    if (bit_count > 8) {
      for (int32_t x = 0; x < width; ++x, row += 3) {
        row[0] = ScaleQuantumToChar(pixels[x].blue);
        row[1] = ScaleQuantumToChar(pixels[x].green);
        row[2] = ScaleQuantumToChar(pixels[x].red);
      }
      continue;
    }
    // The indexes belong to the row fetched just above, so they must be read after each
    // AcquireImagePixels and not once before the loop.
    const IndexPacket* indexes = AccessImmutableIndexes(image);
    if (!indexes) return kErrorMemory;
    const int per_byte = 8 / bit_count;
    for (int32_t x = 0; x < width; ++x) {
      // Clamping keeps an out-of-range index inside the table and inside its bit field.
      const uint32_t index = std::min<uint32_t>(indexes[x], entries - 1);
      // Pixels fill each byte from the high bits down. At 4 bits, per_byte is 2: x 0 shifts by 4
      // and x 1 by 0. At 1 bit, x 0 shifts by 7 and x 7 by 0, and both land in byte x / per_byte.
      const int shift = 8 - bit_count * (x % per_byte + 1);
      row[x / per_byte] |= static_cast<uint8_t>(index << shift);
    }
  }
  return kOk;
}

// A true-colour image of a held bitmap.
int32_t FromDib(const dib::DibView& held, ImagePtr* image) {
  // Any palette in the held bitmap is lost here; callers that want one quantize again through
  // ToPalette.
  std::vector<uint32_t> pixels;
  std::vector<uint8_t> bgr;
  try {
    if (!dib::ToRgb32(held, &pixels)) return kErrorMemory;
    bgr.resize(pixels.size() * 3);
  } catch (const std::bad_alloc&) {
    return kErrorMemory;
  }
  for (size_t i = 0; i < pixels.size(); ++i) {
    // Each 32-bit value is split lowest byte first into three bytes, which the "BGR" map given to
    // ConstituteImage reads as blue, green and red. The top byte is dropped.
    bgr[3 * i] = static_cast<uint8_t>(pixels[i]);
    bgr[3 * i + 1] = static_cast<uint8_t>(pixels[i] >> 8);
    bgr[3 * i + 2] = static_cast<uint8_t>(pixels[i] >> 16);
  }
  Exception exception;
  image->reset(ConstituteImage(static_cast<unsigned long>(held.width), static_cast<unsigned long>(held.height), "BGR",
                               CharPixel, bgr.data(), &exception.info));
  return *image ? kOk : Failure(exception.info);
}

}  // namespace

int32_t Decode(const uint8_t* data, size_t size, const char* coder, std::vector<uint8_t>* bitmap) {
  // The coder check comes before the input checks, so an unlisted coder answers kErrorNotSupported
  // even for empty data. Null or empty data also gives kErrorNotSupported, and data over
  // kMaxInputBytes gives kErrorTooLarge.
  if (!StartImaging() || !CanRead(coder)) return kErrorNotSupported;
  if (!data || size == 0) return kErrorNotSupported;
  if (size > kMaxInputBytes) return kErrorTooLarge;
  ImageInfoPtr info = InfoFor(coder);
  if (!info) return kErrorMemory;
  info->subimage = 0;  // the first picture of a file that holds several
  info->subrange = 1;
  Exception exception;
  Image* list = BlobToImage(info.get(), data, size, &exception.info);
  // The first frame is detached and the rest of the list is freed at once, so only one frame
  // outlives this step.
  ImagePtr image(list ? RemoveFirstImageFromList(&list) : nullptr);
  if (list) DestroyImageList(list);
  // Warnings are accepted. An error refuses the picture even when the library still returned an
  // image.
  if (!image || exception.info.severity >= ErrorException) return Failure(exception.info);
  // Errors can also be recorded on the image itself rather than on the call's ExceptionInfo.
  if (image->exception.severity >= ErrorException) return Failure(image->exception);
  // Passing colours 0 asks for the full table of whatever bit count BitCountOf picks.
  return ToDib(image.get(), BitCountOf(*image), 0, bitmap);
}

int32_t Ping(const uint8_t* data, size_t size, const char* coder, int32_t* height) {
  if (!StartImaging() || !CanRead(coder)) return kErrorNotSupported;
  if (!data || size == 0) return kErrorNotSupported;
  if (size > kMaxInputBytes) return kErrorTooLarge;
  ImageInfoPtr info = InfoFor(coder);
  if (!info) return kErrorMemory;
  info->subimage = 0;
  info->subrange = 1;
  Exception exception;
  // Reads only what the coder needs for the header, so rows is known without decoding the pixels.
  ImagePtr image(PingBlob(info.get(), data, size, &exception.info));
  if (!image || exception.info.severity >= ErrorException) return Failure(exception.info);
  // The row count is clamped so that it fits the int32_t out-parameter.
  if (height) *height = static_cast<int32_t>(std::min<unsigned long>(image->rows, INT32_MAX));
  return kOk;
}

int32_t Encode(const dib::DibView& held, const FormatRow& row, std::vector<uint8_t>* file) {
  const SaveRecipe& recipe = row.save;
  // A row whose recipe names no coder, or one the library cannot write, answers kErrorNotSupported
  // before any conversion.
  if (!StartImaging() || !recipe.coder || !CanWrite(recipe.coder)) return kErrorNotSupported;
  ImagePtr image;
  int32_t code = FromDib(held, &image);
  if (code != kOk) return code;
  // Colour mode of the row. kPalette uses the held bit count's table size, for example 16 for a
  // 4-bit picture, or 256 for deeper ones. kAsHeld re-palettes only palette pictures, and only
  // when the row does not require 24 bits.
  switch (recipe.colour) {
    case Colour::kCmyk:
      if (TransformColorspace(image.get(), CMYKColorspace) != MagickPass) return Failure(image->exception);
      break;
    case Colour::kBilevel:
      if (SetImageType(image.get(), BilevelType) != MagickPass) return Failure(image->exception);
      break;
    case Colour::kPalette:
      code = ToPalette(image.get(), held.bit_count <= 8 ? 1u << held.bit_count : 256);
      break;
    case Colour::kAsHeld:
      if (!recipe.at_least_24_bits && held.bit_count <= 8) code = ToPalette(image.get(), 1u << held.bit_count);
      break;
  }
  if (code != kOk) return code;
  ImageInfoPtr info = InfoFor(recipe.coder);
  if (!info) return kErrorMemory;
  // The quality is set for every coder, whatever the format.
  info->quality = kJpegQuality;
  // A compression of 0 leaves the library's default. Any other value is set on both the info and
  // the image.
  if (recipe.compression != 0) {
    info->compression = static_cast<CompressionType>(recipe.compression);
    image->compression = info->compression;
  }
  if (recipe.sampling) CloneString(&info->sampling_factor, recipe.sampling);
  // The image is renamed to the recipe's coder so the blob is written in that format, not in the
  // one the image came from.
  std::snprintf(image->filename, sizeof image->filename, "%s:", recipe.coder);
  std::snprintf(image->magick, sizeof image->magick, "%s", recipe.coder);
  Exception exception;
  size_t length = 0;
  void* blob = ImageToBlob(info.get(), image.get(), &length, &exception.info);
  // With no blob, the call's error is preferred; otherwise the image's own error is used. If
  // neither holds one, Failure still gives -9000.
  if (!blob) return exception.info.severity >= ErrorException ? Failure(exception.info) : Failure(image->exception);
  // From here on every return frees the blob with MagickFree.
  std::unique_ptr<void, void (*)(void*)> owned(blob, MagickFree);
  if (exception.info.severity >= ErrorException) return Failure(exception.info);
  try {
    file->assign(static_cast<const uint8_t*>(blob), static_cast<const uint8_t*>(blob) + length);
  } catch (const std::bad_alloc&) {
    return kErrorMemory;
  }
  return kOk;
}

int32_t Resize(const dib::DibView& held, int32_t width, int32_t height, std::vector<uint8_t>* bitmap) {
  // Sizes are checked before StartImaging, so bad sizes never reach the library. A zero or
  // negative side gives kErrorZeroSize, and an oversized one gives kErrorMemory.
  if (width <= 0 || height <= 0) return kErrorZeroSize;
  if (width > dib::kMaxDimension || height > dib::kMaxDimension) return kErrorMemory;
  if (!StartImaging()) return kErrorNotSupported;
  ImagePtr image;
  const int32_t code = FromDib(held, &image);
  if (code != kOk) return code;
  // Palette pictures use nearest-pixel sampling, which adds no colours, so ToPalette in ToDib
  // keeps them exact at the held bit count. 16 and 32-bit pictures are filtered and come back as
  // 24 bits.
  const bool palette = held.bit_count <= 8;
  Exception exception;
  ImagePtr resized(palette ? SampleImage(image.get(), static_cast<unsigned long>(width),
                                         static_cast<unsigned long>(height), &exception.info)
                           : ResizeImage(image.get(), static_cast<unsigned long>(width),
                                         static_cast<unsigned long>(height), TriangleFilter, 1.0, &exception.info));
  if (!resized) return Failure(exception.info);
  return ToDib(resized.get(), palette ? held.bit_count : 24, 0, bitmap);
}

int32_t ChangeBitCount(const dib::DibView& held, int32_t bit_count, int32_t colours, std::vector<uint8_t>* bitmap) {
  // Only 1, 4, 8 and 24 are accepted. For 24 bits, `colours` is passed on but not used, because
  // ToDib quantizes only at 8 bits or fewer.
  if (bit_count != 1 && bit_count != 4 && bit_count != 8 && bit_count != 24) return kErrorNotSupported;
  if (colours < 0) return kErrorNotSupported;
  if (!StartImaging()) return kErrorNotSupported;
  ImagePtr image;
  const int32_t code = FromDib(held, &image);
  if (code != kOk) return code;
  return ToDib(image.get(), bit_count, static_cast<unsigned long>(colours), bitmap);
}

}  // namespace extpic
