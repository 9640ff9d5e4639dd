// The picture plug-in's loading, type tests and saving, between files or memory and the held
// packed bitmap. Internal to qb7pic.
#ifndef OVALIN_PLUGINS_PIC_PICTURE_CODEC_H_
#define OVALIN_PLUGINS_PIC_PICTURE_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <vector>

class QB7ProgressCall;
namespace platform {
class File;
}

namespace qb7pic {

// Picture type indices.
constexpr int32_t kTypeBmp = 0;
constexpr int32_t kTypeJpeg = 1;
constexpr int32_t kTypeCount = 2;

// Result and error codes.
constexpr int32_t kOk = 0;
constexpr int32_t kErrorMemory = -2000;       // out of memory, or the bitmap could not be built
constexpr int32_t kErrorNoPicture = -3000;
constexpr int32_t kErrorTypeIndex = -5001;
constexpr int32_t kErrorNoBuffer = -5002;
constexpr int32_t kErrorZeroSize = -5003;
constexpr int32_t kErrorShortRead = -7001;
constexpr int32_t kErrorSeek = -7002;
constexpr int32_t kErrorOpen = -7003;         // also: the file could not be written
constexpr int32_t kErrorTooLarge = -7004;
constexpr int32_t kErrorNotSupported = -9000;
constexpr int32_t kErrorBmp = -100000;

// The type of an open file read from its start: kTypeBmp, kTypeJpeg or a negative code.
int32_t FileType(platform::File& file);
int32_t MemoryType(const uint8_t* data, size_t length);

// Loads a picture into a packed bitmap in the held form and tells its type index.
int32_t LoadFile(const char* path, QB7ProgressCall* progress, std::vector<uint8_t>* dib, int32_t* type);
int32_t LoadMemory(const uint8_t* data, size_t length, QB7ProgressCall* progress,
                   std::vector<uint8_t>* dib, int32_t* type);

// The file image of a held bitmap as BMP (type 0) or JPEG (1 or negative). Other types are not
// written: *written is false and the answer 0.
int32_t Save(const uint8_t* dib, size_t size, int32_t type, std::vector<uint8_t>* file, bool* written);

// The JPEG side, over the decoder.
int32_t JpegFileType(platform::File& file);                      // kTypeJpeg or a negative code
int32_t JpegMemoryType(const uint8_t* data, size_t length);      // kTypeJpeg or a negative code
int32_t DecodeJpeg(const uint8_t* data, size_t length, QB7ProgressCall* progress, std::vector<uint8_t>* dib);

}  // namespace qb7pic

#endif  // OVALIN_PLUGINS_PIC_PICTURE_CODEC_H_
