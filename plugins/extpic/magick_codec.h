// Pictures between packed bitmaps and the imaging library: decoding outside bytes in a format
// named by the caller (never guessed by the library), encoding a format-table row, resizing and
// reducing colours. Callers route progress with a ProgressRoute around these calls.
#ifndef OVALIN_PLUGINS_EXTPIC_MAGICK_CODEC_H_
#define OVALIN_PLUGINS_EXTPIC_MAGICK_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dib.h"
#include "format_table.h"

namespace extpic {

// Result and error codes of the plug-in. A failure of the library itself answers its exception
// number negated (-400 a resource limit, -425 damaged data, ...).
constexpr int32_t kOk = 0;
constexpr int32_t kErrorCancelled = -100;  // the progress callback answered stop
constexpr int32_t kErrorMemory = -2000;
constexpr int32_t kErrorNoPicture = -3000;
constexpr int32_t kErrorTypeIndex = -5001;
constexpr int32_t kErrorNoBuffer = -5002;
constexpr int32_t kErrorZeroSize = -5003;
constexpr int32_t kErrorShortRead = -7001;
constexpr int32_t kErrorOpen = -7003;      // also: the file could not be written
constexpr int32_t kErrorTooLarge = -7004;  // the file or block is beyond the input limit
constexpr int32_t kErrorNotSupported = -9000;
constexpr int32_t kErrorBitmap = -100000;  // a packed bitmap that is not acceptable

// Decodes the first picture of `data` with the library's coder `coder` into a packed bitmap in
// the held form: 1, 4 or 8 bits with a full colour table for palette pictures, 24 otherwise;
// alpha is dropped. A picture the library reads only with an error is refused.
int32_t Decode(const uint8_t* data, size_t size, const char* coder, std::vector<uint8_t>* bitmap);

// Whether the library reads the header of `data` as `coder`: kOk or a code, as Decode would.
// *height (may be null) receives the picture's height.
int32_t Ping(const uint8_t* data, size_t size, const char* coder, int32_t* height = nullptr);

// The file image of `held` as format-table row `row`; -9000 when the row cannot be written.
int32_t Encode(const dib::DibView& held, const FormatRow& row, std::vector<uint8_t>* file);

// `held` resized to width x height (1 ... 16384): palette pictures keep their colours (nearest
// pixel), others are filtered. 16 and 32-bit pictures come back as 24 bits.
int32_t Resize(const dib::DibView& held, int32_t width, int32_t height, std::vector<uint8_t>* bitmap);

// `held` brought to `bit_count` bits (1, 4, 8 or 24; else -9000): a palette of at most
// `colours` colours (0: as many as the bit count holds), without dithering.
int32_t ChangeBitCount(const dib::DibView& held, int32_t bit_count, int32_t colours, std::vector<uint8_t>* bitmap);

}  // namespace extpic

#endif  // OVALIN_PLUGINS_EXTPIC_MAGICK_CODEC_H_
