// Movable global memory blocks: byte blocks reached through a handle, so that one library may
// allocate a block and hand it to another, which reads it, keeps it or frees it. The handles
// live in this (shared) library, so every module of the process sees the same blocks.
//
// Every handle is checked: a null, freed or made-up handle is refused (null, 0 or false), never
// a crash. A handle value is never given out twice in a process.
#ifndef OVALIN_PLATFORM_GLOBAL_MEMORY_H_
#define OVALIN_PLATFORM_GLOBAL_MEMORY_H_

#include <cstddef>
#include <cstdint>
#include <vector>

// The handle of one block. The plug-in interfaces declare the same type under the same guard.
#ifndef OVALIN_HGLOBAL_DEFINED
#define OVALIN_HGLOBAL_DEFINED
typedef struct OvalinGlobalBlock* HGLOBAL;
#endif

namespace platform {

enum GlobalMemoryFlags : uint32_t {
  kGlobalFixed = 0x0000,
  kGlobalMoveable = 0x0002,
  kGlobalZeroInit = 0x0040,
};

// A new block of `size` bytes (zero-filled with kGlobalZeroInit), or null when memory runs out.
// A block of 0 bytes is a valid block whose lock answers a non-null pointer.
HGLOBAL GlobalAlloc(uint32_t flags, size_t size);

// The block's bytes, valid until the matching GlobalUnlock (and, for a block that nobody has
// locked, until the next GlobalReAlloc or GlobalFree); null for a bad handle. Locks nest.
void* GlobalLock(HGLOBAL block);
// Gives up one lock. False for a bad handle or a block that is not locked.
bool GlobalUnlock(HGLOBAL block);

// The block's size in bytes; 0 for a bad handle.
size_t GlobalSize(HGLOBAL block);

// Resizes the block keeping its contents up to the smaller size (new bytes are zero with
// kGlobalZeroInit). The handle stays the same. Null when the handle is bad, the block is locked
// (its bytes may not move under a reader) or memory runs out; the block is then unchanged.
HGLOBAL GlobalReAlloc(HGLOBAL block, size_t size, uint32_t flags);

// Frees the block, locked or not. Null on success; the handle itself when it is bad.
HGLOBAL GlobalFree(HGLOBAL block);

// Owns one block and frees it when destroyed.
class GlobalMemory {
 public:
  GlobalMemory() = default;
  explicit GlobalMemory(HGLOBAL block) : block_(block) {}
  ~GlobalMemory() { reset(); }
  GlobalMemory(GlobalMemory&& other) noexcept : block_(other.release()) {}
  GlobalMemory& operator=(GlobalMemory&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  GlobalMemory(const GlobalMemory&) = delete;
  GlobalMemory& operator=(const GlobalMemory&) = delete;

  HGLOBAL get() const { return block_; }
  explicit operator bool() const { return block_ != nullptr; }
  void reset(HGLOBAL block = nullptr) {
    HGLOBAL old = block_;
    block_ = block;
    if (old) GlobalFree(old);
  }
  HGLOBAL release() {
    HGLOBAL block = block_;
    block_ = nullptr;
    return block;
  }

 private:
  HGLOBAL block_ = nullptr;
};

// Holds one lock on a block for a scope.
class GlobalLockGuard {
 public:
  explicit GlobalLockGuard(HGLOBAL block) : block_(block), data_(GlobalLock(block)) {}
  ~GlobalLockGuard() {
    if (data_) GlobalUnlock(block_);
  }
  GlobalLockGuard(const GlobalLockGuard&) = delete;
  GlobalLockGuard& operator=(const GlobalLockGuard&) = delete;

  // Null when the handle was bad.
  void* data() const { return data_; }
  uint8_t* bytes() const { return static_cast<uint8_t*>(data_); }
  size_t size() const { return data_ ? GlobalSize(block_) : 0; }

 private:
  HGLOBAL block_;
  void* data_;
};

// A new movable block holding a copy of `bytes`, or null when memory runs out.
HGLOBAL GlobalAllocCopy(const std::vector<uint8_t>& bytes);

// A copy of the block's bytes; empty for a bad handle.
std::vector<uint8_t> GlobalBlockBytes(HGLOBAL block);

}  // namespace platform

#endif  // OVALIN_PLATFORM_GLOBAL_MEMORY_H_
