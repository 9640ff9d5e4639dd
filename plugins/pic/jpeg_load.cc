// The plug-in's JPEG loading over the decoder: type tests and decoding into a held bitmap.
#include "dib.h"
#include "jpeg_decoder.h"
#include "picture_codec.h"

namespace qb7pic {

// Only the header is read. A failing code from the reader is returned as it is, and success
// becomes kTypeJpeg.
int32_t JpegFileType(platform::File& file) {
  jpegdec::JpegInfo info{};
  const int32_t code = jpegdec::ReadJpegFileHeader(file, &info);
  return code == jpegdec::kJpegOk ? kTypeJpeg : code;
}

// A null pointer is replaced by a one-byte buffer with length 0, so the analyser gets a valid
// address and sees no data.
int32_t JpegMemoryType(const uint8_t* data, size_t length) {
  static const uint8_t kNothing = 0;
  jpegdec::JpegDecoder decoder;
  const int32_t code = decoder.AnalyzeHeader(data ? data : &kNothing, data ? length : 0);
  return code == jpegdec::kJpegOk ? kTypeJpeg : code;
}

// Decode runs only after header analysis succeeds. The three planes, with the width as their
// stride, are copied into a bitmap. A non-positive size or a failed copy is reported as
// kErrorMemory.
int32_t DecodeJpeg(const uint8_t* data, size_t length, QB7ProgressCall* progress, std::vector<uint8_t>* dib) {
  static const uint8_t kNothing = 0;
  jpegdec::JpegDecoder decoder;
  decoder.SetProgressCall(progress);
  int32_t code = decoder.AnalyzeHeader(data ? data : &kNothing, data ? length : 0);
  if (code == jpegdec::kJpegOk) code = decoder.Decode();
  if (code != jpegdec::kJpegOk) return code;
  const int32_t width = static_cast<int32_t>(decoder.width());
  const int32_t height = static_cast<int32_t>(decoder.height());
  if (width <= 0 || height <= 0) return kErrorMemory;
  if (!dib::FromPlanes(decoder.plane(0), decoder.plane(1), decoder.plane(2), width, height,
                       static_cast<size_t>(width), dib)) {
    return kErrorMemory;
  }
  return kOk;
}

}  // namespace qb7pic
