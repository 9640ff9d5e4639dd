// Arbitrary bytes as a part container file: the reader must answer with a container code or a
// file error, never read outside a buffer, crash or allocate without bound. Whatever it can open
// is then changed at every level, and the result must open again and fill the file exactly.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cache/divide_part_devices.h"
#include "cache/divide_part_file.h"

namespace {

class Unlocked : public DividePartLock {
 public:
  bool CanRead() const override { return true; }
  bool CanWrite() const override { return true; }
};

constexpr int kMaxDepth = 64;

void Check(bool condition) {
  if (!condition) std::abort();
}

bool IsContainerCode(int code) {
  return code == CDividePartException::kShortRead || code == CDividePartException::kBadHeaderSize;
}

// Reads every part through a stream and opens every body that may hold a container. With `change`
// set, also grows, shrinks, inserts and removes parts at every level.
void Walk(CDividePartFile* container, int depth, bool change) {
  const int count = container->GetCount();
  uint32_t sum = 0;
  for (int i = 0; i < count; ++i) {
    const uint32_t length = container->GetPartLength(i);
    CDividePart part;
    part.Attach(container, i);
    uint8_t buffer[64];
    while (part.GetPosition() < length) {
      const uint32_t n = part.Read(buffer, sizeof buffer);
      Check(n > 0 && n <= sizeof buffer);
      for (uint32_t k = 0; k < n; ++k) sum += buffer[k];
    }
    part.Detach();
    if (length >= kDividePartContainerHeaderSize && depth < kMaxDepth) {
      CDividePartFile nested;
      nested.Attach(container, i);
      try {
        nested.Open();
      } catch (const CDividePartException& e) {
        Check(IsContainerCode(e.code()));
        continue;
      }
      Check(uint64_t{nested.GetDataLength()} + kDividePartContainerHeaderSize == length);
      Walk(&nested, depth + 1, change);
      Check(uint64_t{nested.GetDataLength()} + kDividePartContainerHeaderSize ==
            container->GetPartLength(i));
    }
  }
  if (!change) return;
  const int n = container->GetCount();
  if (n > 0) {
    container->SetPartLength(n - 1, container->GetPartLength(n - 1) / 2 + (sum & 7));
    container->Remove(static_cast<int>(sum % static_cast<uint32_t>(n)));
  }
  const DividePartHeader headers[] = {MakeDividePartHeader(DividePartTag("FUZZ"), sum & 31),
                                      MakeDividePartHeader(DividePartTag("ZZUF"), 0)};
  if (container->GetCount() + 2 <= kDividePartMaxCount) {
    container->Insert(container->GetCount() / 2, headers, 2);
  }
}

// Opens the root afresh; true when it opened (and then it fills the file exactly when `exact`).
bool OpenAndWalk(DividePartMemory* device, bool change, bool exact) {
  Unlocked lock;
  CDividePartFile root;
  root.Attach(device, &lock);
  try {
    root.Open();
  } catch (const CDividePartException& e) {
    Check(IsContainerCode(e.code()));
    return false;
  }
  Check(uint64_t{root.GetDataLength()} + kDividePartContainerHeaderSize <= device->bytes().size());
  if (exact) {
    Check(uint64_t{root.GetDataLength()} + kDividePartContainerHeaderSize ==
          device->bytes().size());
  }
  Walk(&root, 0, change);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DividePartMemory device(std::string(reinterpret_cast<const char*>(data), size));
  if (!OpenAndWalk(&device, false, false)) return 0;
  OpenAndWalk(&device, true, false);
  // What the writers left is a valid file with nothing after the root.
  Check(OpenAndWalk(&device, false, true));
  return 0;
}
