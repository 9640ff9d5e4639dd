// TEMPORARY: stands in for jpeg_load.cc until the decoder is merged.
#include "picture_codec.h"

namespace qb7pic {
int32_t JpegFileType(platform::File&) { return kErrorNotSupported; }
int32_t JpegMemoryType(const uint8_t*, size_t) { return kErrorNotSupported; }
int32_t DecodeJpeg(const uint8_t*, size_t, QB7ProgressCall*, std::vector<uint8_t>*) { return kErrorNotSupported; }
}  // namespace qb7pic
