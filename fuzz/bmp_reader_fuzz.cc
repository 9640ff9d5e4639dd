// The BMP reader and the packed-bitmap helpers on untrusted bytes: a damaged file is a result
// code, never a crash, a read past the input or an unbounded allocation.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bmp.h"
#include "dib.h"

namespace {

// Everything the plug-in does with a bitmap it holds.
void UseBitmap(const std::vector<uint8_t>& packed) {
  dib::DibView view;
  if (!dib::Parse(packed.data(), packed.size(), &view)) std::abort();  // the reader's output is always valid
  std::vector<uint32_t> pixels;
  if (!dib::ToRgb32(view, &pixels) || pixels.size() != static_cast<size_t>(view.width) * view.height) std::abort();
  std::vector<uint8_t> red, green, blue;
  dib::ToPlanes(view, &red, &green, &blue);
  std::vector<uint8_t> resized;
  dib::Resize(view, std::min(view.width, 37) + 1, std::min(view.height, 29) + 1, &resized);
  std::vector<uint8_t> file;
  if (bmp::Write(packed.data(), packed.size(), &file) != bmp::kOk) std::abort();
  // What was written reads back to the same bitmap.
  std::vector<uint8_t> again;
  bmp::MemorySource source(file.data(), file.size());
  if (bmp::Read(source, &again) != bmp::kOk || again != packed) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bmp::IsBmpMemory(data, size);
  // As a file, whatever the type test says.
  std::vector<uint8_t> packed;
  bmp::MemorySource source(data, size);
  if (bmp::Read(source, &packed) == bmp::kOk) UseBitmap(packed);
  // As a packed bitmap handed to SetDIB.
  std::vector<uint8_t> held;
  if (dib::Normalise(data, size, &held) == 0) UseBitmap(held);
  return 0;
}
