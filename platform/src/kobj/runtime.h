// Internal to platform/: the per-process side of the kernel objects: the handle table, the local
// references that decide this process's holder bit of each object, and the attachment to the
// namespace segment (made on the first reference, given up with the last one).
//
// Lock order: Runtime::mu, then the segment lock. No thread sleeps holding either.
#ifndef OVALIN_PLATFORM_SRC_KOBJ_RUNTIME_H_
#define OVALIN_PLATFORM_SRC_KOBJ_RUNTIME_H_

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/kernel_objects.h"
#include "segment.h"

namespace platform::internal::kobj {

struct HandleEntry {
  uint32_t serial = 0;  // part of the handle value; changes when the entry is reused
  uint32_t object = 0;
  uint32_t generation = 0;
  Kind kind = Kind::kFree;
  bool in_use = false;
};

// This process's references to one object slot: handles, views and waits in progress.
struct LocalRef {
  uint32_t count = 0;
  uint32_t generation = 0;
};

// A mapped view of region storage: `size` bytes at `offset` of the segment file.
struct MappedView {
  void* data = nullptr;
  size_t size = 0;
  uint64_t offset = 0;
};

class Runtime {
 public:
  // The process's runtime; a forked child starts with a fresh, detached one.
  static Runtime& Get();
  // In a forked child: forgets the parent's state (mu is held across the fork, so that the
  // parent's views can be read and made private).
  static void ResetInForkedChild();

  std::mutex mu;
  // Everything below is guarded by mu.
  Namespace* ns = nullptr;
  bool exiting = false;  // the process is ending: the namespace was left, every handle is void
  uint32_t total_refs = 0;
  std::vector<LocalRef> refs;
  std::vector<HandleEntry> handles;
  std::vector<uint32_t> free_handles;
  std::vector<MappedView> views;
  uint32_t next_serial = 0;
  // Kept, never freed: the namespace left at exit, whose mapping threads still inside a wait go
  // on reading; and a forked child's copy of its parent's runtime.
  Namespace* retired_ns = nullptr;
  Runtime* parent_runtime = nullptr;

  // The attached namespace, attaching first when needed. Null with the last error set.
  Namespace* EnsureAttached(bool create);
  // Leaves the namespace when this process holds nothing any more.
  void MaybeDetach();

  // The entry of a live handle, or null.
  const HandleEntry* Lookup(Handle handle) const;
  // A free handle-table slot, or -1 when memory or the table limit runs out.
  int64_t ReserveHandle();
  Handle CommitHandle(int64_t slot, uint32_t object, uint32_t generation, Kind kind);
  void CancelHandle(int64_t slot);
  void FreeHandle(Handle handle);

  // One more local reference to an object. The first one must be taken under the segment lock,
  // together with this process's holder bit.
  void AddRef(uint32_t object, uint32_t generation);
  // One fewer; the last one drops the holder bit (and may free the object), and the last of all
  // leaves the namespace.
  void ReleaseRef(uint32_t object, uint32_t generation);

  // Room for one more view; false when memory runs out.
  bool ReserveView();
  // Records a view (after ReserveView), forgets one (unknown ones are ignored).
  void AddView(void* data, size_t size, uint64_t offset);
  void RemoveView(void* data);
  // Maps every view again, in place, as a private copy-on-write mapping of the same storage:
  // what this process writes from now on stays its own. For views that outlive this process's
  // hold on their regions (at exit, and the parent's views in a forked child), whose storage may
  // be given to another region.
  void MakeViewsPrivate();

  // Abandons the mutexes that thread `tid` of this process owns.
  void AbandonThreadMutexes(pid_t tid);
  // At exit: leaves the namespace, keeping its mapping for threads still inside a wait.
  void OnExit();

 private:
  Runtime();
};

}  // namespace platform::internal::kobj

#endif  // OVALIN_PLATFORM_SRC_KOBJ_RUNTIME_H_
