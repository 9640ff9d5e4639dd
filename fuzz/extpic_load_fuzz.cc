// The external picture plug-in's loading from memory on untrusted bytes: our magic table picks
// the coder (or refuses), the header is read, the picture decoded into a packed bitmap. Nothing
// may crash, read outside the input or run away; what is decoded is a valid packed bitmap.
#include <magick/api.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dib.h"
#include "imaging.h"
#include "magic.h"
#include "magick_codec.h"

namespace {

// A smaller picture budget than the plug-in's own, so that every input decodes quickly; the
// limit checks themselves are the same code.
bool Start() {
  if (!extpic::StartImaging()) return false;
  SetMagickResourceLimit(PixelsResource, 4'000'000);
  SetMagickResourceLimit(MemoryResource, int64_t{256} << 20);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = Start();
  if (!started) std::abort();
  const extpic::Kind kind = extpic::Classify(data, size);
  if (!kind.coder) return 0;
  if (extpic::Ping(data, size, kind.coder) != extpic::kOk) return 0;
  std::vector<uint8_t> bitmap;
  if (extpic::Decode(data, size, kind.coder, &bitmap) != extpic::kOk) return 0;
  dib::DibView view;
  if (!dib::Parse(bitmap.data(), bitmap.size(), &view) || bitmap.size() != view.total_size) std::abort();
  // What the item store does next with a loaded picture: a thumbnail.
  std::vector<uint8_t> thumbnail;
  if (extpic::Resize(view, std::min(view.width, 16), std::min(view.height, 12), &thumbnail) != extpic::kOk) {
    std::abort();
  }
  return 0;
}
