// The quick JPEG header reader of the picture plug-in's type test, over a real file holding
// the untrusted bytes.
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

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
  const std::string& path = FilePath();
  if (!platform::WriteFileAtomically(path, std::string_view(reinterpret_cast<const char*>(data), size))) {
    std::abort();
  }
  platform::File file;
  if (!file.Open(path, platform::kModeRead | platform::kShareDenyNone | platform::kTypeBinary)) {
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
