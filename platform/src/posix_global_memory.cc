/*
 * Emulates movable global memory on POSIX: each block is a heap buffer registered in one
 * process-wide table under a numeric handle, and every lock, unlock, size, resize and free call
 * looks the handle up under that table's mutex. Lock counts nest, and a block with any outstanding
 * lock refuses to be resized. GlobalAllocCopy and GlobalBlockBytes build on these calls through
 * the GlobalMemory and GlobalLockGuard wrappers.
 */
#include "platform/global_memory.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace platform {
namespace {

struct Block {
  void* data = nullptr;
  size_t size = 0;
  // Lock calls not yet matched by Unlock; Unlock refuses at zero, so the count never goes
  // negative.
  int locks = 0;
};

// Handles are numbers counted up from 1 and never reused, so a stale handle cannot reach a
// newer block. Nothing ever dereferences a handle.
class BlockTable {
 public:
  HGLOBAL Add(void* data, size_t size) {
    std::lock_guard hold(mutex_);
    // The id is taken before the insert, so an insert that throws just skips that number; the null
    // answer makes GlobalAlloc free the buffer.
    const uintptr_t id = ++last_id_;
    try {
      blocks_.emplace(id, Block{data, size, 0});
    } catch (...) {
      return nullptr;
    }
    return reinterpret_cast<HGLOBAL>(id);
  }

  void* Lock(HGLOBAL handle) {
    std::lock_guard hold(mutex_);
    Block* block = Find(handle);
    if (!block) return nullptr;
    ++block->locks;
    return block->data;
  }

  bool Unlock(HGLOBAL handle) {
    std::lock_guard hold(mutex_);
    Block* block = Find(handle);
    if (!block || block->locks == 0) return false;
    --block->locks;
    return true;
  }

  size_t Size(HGLOBAL handle) {
    std::lock_guard hold(mutex_);
    Block* block = Find(handle);
    return block ? block->size : 0;
  }

  bool ReAlloc(HGLOBAL handle, size_t size, bool zero) {
    std::lock_guard hold(mutex_);
    Block* block = Find(handle);
    if (!block || block->locks > 0) return false;
    // Asking for at least 1 byte keeps data non-null for a zero-size block, while size still
    // records 0.
    void* data = std::realloc(block->data, size ? size : 1);
    if (!data) return false;
    // Only the grown tail is cleared: growing from 10 to 16 bytes zeroes bytes 10 through 15, and
    // shrinking zeroes nothing.
    if (zero && size > block->size) {
      std::memset(static_cast<char*>(data) + block->size, 0, size - block->size);
    }
    block->data = data;
    block->size = size;
    return true;
  }

  bool Free(HGLOBAL handle) {
    void* data = nullptr;
    {
      std::lock_guard hold(mutex_);
      auto it = blocks_.find(reinterpret_cast<uintptr_t>(handle));
      if (it == blocks_.end()) return false;
      data = it->second.data;
      blocks_.erase(it);
    }
    std::free(data);
    return true;
  }

 private:
  Block* Find(HGLOBAL handle) {
    auto it = blocks_.find(reinterpret_cast<uintptr_t>(handle));
    return it == blocks_.end() ? nullptr : &it->second;
  }

  std::mutex mutex_;
  uintptr_t last_id_ = 0;
  std::unordered_map<uintptr_t, Block> blocks_;
};

// Never destroyed, so that a block freed by a static destructor of any module still finds it.
BlockTable& Table() {
  static BlockTable* table = new BlockTable;
  return *table;
}

}  // namespace

HGLOBAL GlobalAlloc(uint32_t flags, size_t size) {
  // Never a null pointer for 0 bytes, so that a locked empty block reads as valid.
  void* data = (flags & kGlobalZeroInit) ? std::calloc(size ? size : 1, 1) : std::malloc(size ? size : 1);
  if (!data) return nullptr;
  HGLOBAL handle = Table().Add(data, size);
  if (!handle) std::free(data);
  return handle;
}

void* GlobalLock(HGLOBAL block) { return block ? Table().Lock(block) : nullptr; }

bool GlobalUnlock(HGLOBAL block) { return block && Table().Unlock(block); }

size_t GlobalSize(HGLOBAL block) { return block ? Table().Size(block) : 0; }

HGLOBAL GlobalReAlloc(HGLOBAL block, size_t size, uint32_t flags) {
  if (!block) return nullptr;
  return Table().ReAlloc(block, size, (flags & kGlobalZeroInit) != 0) ? block : nullptr;
}

HGLOBAL GlobalFree(HGLOBAL block) {
  if (!block) return nullptr;
  // Null means the block was freed; an unknown handle is handed back unchanged.
  return Table().Free(block) ? nullptr : block;
}

HGLOBAL GlobalAllocCopy(const std::vector<uint8_t>& bytes) {
  GlobalMemory block(GlobalAlloc(kGlobalMoveable, bytes.size()));
  if (!block) return nullptr;
  {
    GlobalLockGuard lock(block.get());
    // A fresh handle fails to lock only if the table lost it, and an empty vector needs no copy.
    if (!lock.data()) return nullptr;
    if (!bytes.empty()) std::memcpy(lock.data(), bytes.data(), bytes.size());
  }
  return block.release();
}

std::vector<uint8_t> GlobalBlockBytes(HGLOBAL block) {
  // A null, unknown or zero-size block yields an empty vector.
  GlobalLockGuard lock(block);
  if (!lock.data()) return {};
  return std::vector<uint8_t>(lock.bytes(), lock.bytes() + lock.size());
}

}  // namespace platform
