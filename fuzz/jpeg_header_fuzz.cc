// The quick JPEG header reader of the picture plug-in's type test, over a real file holding
// the untrusted bytes.
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "jpeg_decoder.h"
#include "platform/file.h"

namespace {

const std::string& FilePath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/jpeg_header_fuzz_" +
           std::to_string(std::random_device()()) + ".jpg";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One file, rewritten for every input (created anew, so without old bytes at its end).
  platform::File file;
  if (!file.Open(FilePath(), platform::kModeReadWrite | platform::kModeCreate |
                                 platform::kShareDenyNone | platform::kTypeBinary) ||
      !file.Write(data, static_cast<uint32_t>(size)) ||
      file.Seek(0, static_cast<uint32_t>(platform::SeekOrigin::kBegin)) != 0) {
    std::abort();
  }
  jpegdec::JpegInfo info;
  const int32_t code = jpegdec::ReadJpegFileHeader(file, &info);
  switch (code) {
    case jpegdec::kJpegOk:
      if (info.components != 1 && info.components != 3) std::abort();
      break;
    case jpegdec::kJpegNotSupported:
    case jpegdec::kJpegShortRead:
    case jpegdec::kJpegSeekFailed:
      break;
    default:
      std::abort();
  }
  return 0;
}
