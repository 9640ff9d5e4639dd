// Our own table of magic bytes: which picture a block of outside bytes is, decided before the
// imaging library sees a byte of it. Only formats on the allow-list below are recognised;
// everything else (PostScript and PDF, vector and script formats, formats without a reliable
// signature, coders that read through temporary files, such as CALS, and JBIG, whose reader in
// the library crashes on a header without data) is "not a supported picture". Pure computation; reads only inside the block.
#ifndef OVALIN_PLUGINS_EXTPIC_MAGIC_H_
#define OVALIN_PLUGINS_EXTPIC_MAGIC_H_

#include <cstddef>
#include <cstdint>

namespace extpic {

struct Kind {
  const char* coder = nullptr;  // the imaging library's format name; null: not a supported picture
  int32_t code = 0;             // the format code of the picture's row (format_table.h)
};

// The kind of picture the bytes hold, from their signature and, where the row depends on it,
// their header (JPEG sampling and Exif, TIFF compression and colour space, BMP header kind).
Kind Classify(const uint8_t* data, size_t size);

// The library's format names that Classify can answer: the reading allow-list.
extern const char* const kReadableCoders[];
extern const size_t kReadableCoderCount;

}  // namespace extpic

#endif  // OVALIN_PLUGINS_EXTPIC_MAGIC_H_
