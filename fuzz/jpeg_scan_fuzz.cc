// The item store's JPEG scan walker on untrusted bytes: the length it answers lies within the
// data, and the walker answers it again when asked twice.
#include <cstdint>
#include <cstdlib>

#include "jpegscan/jpeg_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  jpegscan::CJpegDecoder walker;
  if (walker.AnalysisHeader(data, size) == 0) {
    if (walker.error_message().empty()) std::abort();
    return 0;
  }
  const size_t length = walker.WalkScan();
  if (length > size) std::abort();
  if (length == 0 && walker.error_message().empty()) std::abort();
  if (walker.WalkScan() != length) std::abort();
  if (jpegscan::CompressedImageLength(data, size) != length) std::abort();
  return 0;
}
