// Finding the item data at the end of a picture file, two ways: Load, which looks for the blob
// after the end-of-image marker first, against the walk of the compressed image alone. Wherever
// the walk finds a blob, Load finds the same one; Load may find one that the walk does not only
// when the walk fails or ends past the blob's start, and then the blob is whole and an end
// marker comes before it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "jpegscan/jpeg_scan.h"
#include "memory_file.h"
#include "plugin/qb7_interfaces.h"
#include "store/qb7_data.h"

namespace {

using Bytes = std::vector<uint8_t>;

using fuzz_support::MemoryFile;

bool IsBlobAt(const Bytes& file, size_t at) {
  return CQB7Data::IsQB7Data(reinterpret_cast<const char*>(file.data() + at), file.size() - at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const Bytes file(data, data + size);

  // The walk's answer: the first whole blob at or after the end of the compressed image.
  const size_t image_end = jpegscan::CompressedImageLength(file.data(), file.size());
  std::optional<size_t> walked;
  for (size_t at = image_end; image_end != 0 && at < file.size(); ++at) {
    if (IsBlobAt(file, at)) {
      walked = at;
      break;
    }
  }

  MemoryFile stream(file);
  CQB7Data loaded;
  std::optional<size_t> found;
  if (loaded.Load(&stream)) {
    if (loaded.GetLength() == 0 || loaded.GetLength() > file.size()) __builtin_trap();
    found = file.size() - loaded.GetLength();
    if (std::memcmp(loaded.GetQB7Data(), file.data() + *found, loaded.GetLength()) != 0)
      __builtin_trap();
  }

  if (walked) {
    if (found != walked) __builtin_trap();
  } else if (found) {
    if (!IsBlobAt(file, *found)) __builtin_trap();
    if (image_end != 0 && image_end <= *found) __builtin_trap();
    const size_t marked = jpegscan::MarkedImageLength(file.data(), file.size());
    if (marked == 0 || marked > *found) __builtin_trap();
  }
  return 0;
}
