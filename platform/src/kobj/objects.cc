// Kernel objects of this process: object creation, and the operations on events, mutexes,
// semaphores and regions.
#include <pthread.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

#include "platform/kernel_objects.h"
#include "runtime.h"
#include "segment.h"

namespace platform {

namespace internal::kobj {
// ---- Creating and opening --------------------------------------------------------------------

namespace {

// Implements the public calls that create, open, operate on and close named events, mutexes,
// semaphores and memory regions whose state lives in a namespace segment that processes share.
// Create and open take the process-wide rt.mu, reserve a handle slot, and take the namespace lock.
// They then look up or allocate the object, drop the namespace lock, and commit or give back the
// slot, setting the last error either way. Calls on an existing handle go through WithObject,
// which checks the handle's kind and the object's generation under both locks before running a
// small lambda. Each handle and each region view holds one reference, taken with AddRef and
// dropped with ReleaseRef. Locks are always taken in the same order: rt.mu first, then the
// namespace lock.
struct InitialState {
  bool manual_reset = false;
  bool initially_set = false;
  bool initially_owned = false;
  int32_t count = 0;
  int32_t maximum = 0;
  uint64_t size = 0;
};

// A name of exactly kMaxObjectNameLength passes and one character more fails. Empty names pass
// here: create treats them as unnamed, and open refuses them before this check.
bool NameTooLong(std::string_view name) {
  if (name.size() <= kMaxObjectNameLength) return false;
  SetLastError(kErrorBufferOverflow);
  return true;
}

// Gives back a reserved handle slot (and the namespace, if nothing holds it any more) after a
// failure, with `error` as the last error.
// REQUIRES: rt.mu held.
void GiveBackSlot(Runtime& rt, int64_t slot, uint32_t error) {
  rt.CancelHandle(slot);
  rt.MaybeDetach();
  // The error comes in as an argument, often from an earlier GetLastError(), and is set last so
  // the caller sees it after the two calls above.
  SetLastError(error);
}

// Reserves a handle slot for a new handle and takes the namespace lock. On failure everything is
// given back, the last error is set and the answer is negative.
// REQUIRES: rt.mu held.
int64_t ReserveHandleAndLock(Runtime& rt, Namespace& ns) {
  const int64_t slot = rt.ReserveHandle();
  if (slot < 0) {
    // With no slot reserved there is nothing to cancel, so only the namespace is offered back.
    rt.MaybeDetach();
    SetLastError(kErrorNotEnoughMemory);
    return -1;
  }
  if (!ns.Lock()) {
    // The lock's own failure reason is passed through as the caller's last error.
    GiveBackSlot(rt, slot, GetLastError());
    return -1;
  }
  return slot;
}

// Ends a create or open that reserved `slot`, after the namespace lock was given back: a handle
// on object `index` when `ok`, else nothing with the slot given back. The last error is `error`
// either way (a create that found the object answers a handle and "already exists").
// REQUIRES: rt.mu held.
Handle FinishHandle(Runtime& rt, int64_t slot, bool ok, uint32_t error, uint32_t index,
                    uint32_t generation, Kind kind) {
  if (!ok) {
    GiveBackSlot(rt, slot, error);
    return nullptr;
  }
  rt.AddRef(index, generation);
  Handle handle = rt.CommitHandle(slot, index, generation, kind);
  // Setting the error last lets a create that found an existing object answer a valid handle
  // together with kErrorAlreadyExists.
  SetLastError(error);
  return handle;
}

// A null name is treated as empty. EnsureAttached(true) may make the segment, which open never
// does.
Handle CreateObject(Kind kind, const char* name, const InitialState& initial) {
  const std::string_view text = name != nullptr ? std::string_view(name) : std::string_view();
  if (NameTooLong(text)) return nullptr;
  Runtime& rt = Runtime::Get();
  std::lock_guard<std::mutex> lock(rt.mu);
  Namespace* ns = rt.EnsureAttached(true);
  if (ns == nullptr) return nullptr;
  const int64_t slot = ReserveHandleAndLock(rt, *ns);
  if (slot < 0) return nullptr;
  uint32_t error = kErrorSuccess;
  // kMaxObjects means "no object" for both FindByName and AllocateObject, so an empty name always
  // goes on to allocate a fresh, unnamed object.
  uint32_t index = text.empty() ? kMaxObjects : ns->FindByName(text);
  if (index != kMaxObjects) {
    ObjectSlot& object = ns->object(index);
    // A name held by another kind is neither reused nor replaced: the create fails with
    // kErrorInvalidHandle.
    if (object.kind != static_cast<uint32_t>(kind)) {
      error = kErrorInvalidHandle;
    } else {
      // The first reference this process takes on an object marks its namespace slot in the
      // object's holders. Further handles only raise rt.refs. The values in `initial` are ignored
      // for an existing object, so creating an already existing event with initially_set does not
      // signal it.
      if (rt.refs[index].count == 0) object.holders.Set(ns->my_slot());
      error = kErrorAlreadyExists;
    }
  } else {
    index = ns->AllocateObject(kind, text);
    if (index == kMaxObjects) {
      error = kErrorNotEnoughMemory;
    } else {
      ObjectSlot& object = ns->object(index);
      switch (kind) {
        case Kind::kEvent:
          object.manual_reset = initial.manual_reset ? 1 : 0;
          object.signalled = initial.initially_set ? 1 : 0;
          break;
        case Kind::kMutex:
          // The mutex is taken while the namespace lock is still held, so no other holder can get
          // it first.
          if (initial.initially_owned) ns->TakeMutex(object);
          break;
        case Kind::kSemaphore:
          object.maximum = initial.maximum;
          object.count = initial.count;
          break;
        case Kind::kRegion:
          object.size = initial.size;
          // If storage cannot be had, the fresh object is freed again. The error is not success,
          // so the handle slot is given back below.
          error = ns->AllocateRegionStorage(index);
          if (error != kErrorSuccess) ns->FreeObject(index);
          break;
        case Kind::kFree:
          break;
      }
    }
  }
  // Generation is read while the lock is still held. On failure index may be kMaxObjects, so the
  // slot is not touched and 0 is passed instead.
  const bool ok = error == kErrorSuccess || error == kErrorAlreadyExists;
  const uint32_t generation = ok ? ns->object(index).generation : 0;
  // The namespace lock guards only the shared object. The handle table is finished under rt.mu,
  // which is still held.
  ns->Unlock();
  return FinishHandle(rt, slot, ok, error, index, generation, kind);
}

Handle OpenObject(Kind kind, const char* name) {
  const std::string_view text = name != nullptr ? std::string_view(name) : std::string_view();
  // Unnamed objects can never be found, so an empty or null name is refused at once.
  if (text.empty()) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  if (NameTooLong(text)) return nullptr;
  Runtime& rt = Runtime::Get();
  std::lock_guard<std::mutex> lock(rt.mu);
  // No segment at all: nothing to open, and nothing made just to find that out.
  Namespace* ns = rt.EnsureAttached(false);
  if (ns == nullptr) return nullptr;
  const int64_t slot = ReserveHandleAndLock(rt, *ns);
  if (slot < 0) return nullptr;
  uint32_t error = kErrorSuccess;
  const uint32_t index = ns->FindByName(text);
  uint32_t generation = 0;
  if (index == kMaxObjects) {
    error = kErrorFileNotFound;
  } else if (ns->object(index).kind != static_cast<uint32_t>(kind)) {
    error = kErrorInvalidHandle;
  } else {
    ObjectSlot& object = ns->object(index);
    if (rt.refs[index].count == 0) object.holders.Set(ns->my_slot());
    generation = object.generation;
  }
  ns->Unlock();
  // Unlike create, only kErrorSuccess yields a handle.
  return FinishHandle(rt, slot, error == kErrorSuccess, error, index, generation, kind);
}

// Runs `fn(namespace, object)` under the segment lock on the object of a live handle of `kind`;
// fn answers the last error.
template <typename Fn>
bool WithObject(Handle handle, Kind kind, Fn fn) {
  Runtime& rt = Runtime::Get();
  std::lock_guard<std::mutex> lock(rt.mu);
  const HandleEntry* entry = rt.Lookup(handle);
  // Kind and liveness are first checked on process-local state. A process with no namespace is
  // treated like a bad handle.
  if (entry == nullptr || entry->kind != kind || rt.ns == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  Namespace* ns = rt.ns;
  // A failed lock leaves its own last error, and fn is not run.
  if (!ns->Lock()) return false;
  ObjectSlot& object = ns->object(entry->object);
  // The checks catch a handle whose slot was freed and reused. For example, a handle that saved
  // generation 3 finds the slot at generation 4, and gets kErrorInvalidHandle without fn being
  // called.
  const uint32_t error =
      object.generation == entry->generation && object.kind == static_cast<uint32_t>(kind)
          ? fn(*ns, object)
          : kErrorInvalidHandle;
  ns->Unlock();
  SetLastError(error);
  // Only kErrorSuccess from fn counts as success. Any other answer stays as the last error.
  return error == kErrorSuccess;
}

}  // namespace
}  // namespace internal::kobj

using internal::kobj::InitialState;
using internal::kobj::Kind;
using internal::kobj::Namespace;
using internal::kobj::ObjectSlot;
using internal::kobj::Runtime;
using internal::kobj::WithObject;

std::string KernelObjectNamespaceFileName() { return internal::kobj::NamespaceFileName(); }

// ---- Events ----------------------------------------------------------------------------------

Handle CreateEvent(const char* name, bool manual_reset, bool initially_set) {
  InitialState initial;
  initial.manual_reset = manual_reset;
  initial.initially_set = initially_set;
  return internal::kobj::CreateObject(Kind::kEvent, name, initial);
}

Handle OpenEvent(const char* name) { return internal::kobj::OpenObject(Kind::kEvent, name); }

bool SetEvent(Handle event) {
  return WithObject(event, Kind::kEvent, [](Namespace& ns, ObjectSlot& object) {
    // The shared state changes, and NoteChange runs, only on a real transition. Setting an already
    // signalled event still succeeds.
    if (!object.signalled) {
      object.signalled = 1;
      ns.NoteChange();
    }
    return kErrorSuccess;
  });
}

bool ResetEvent(Handle event) {
  return WithObject(event, Kind::kEvent, [](Namespace&, ObjectSlot& object) {
    // Resetting an event that is not signalled also succeeds.
    object.signalled = 0;
    return kErrorSuccess;
  });
}

// ---- Mutexes ---------------------------------------------------------------------------------

Handle CreateMutex(const char* name, bool initially_owned) {
  InitialState initial;
  initial.initially_owned = initially_owned;
  return internal::kobj::CreateObject(Kind::kMutex, name, initial);
}

Handle OpenMutex(const char* name) { return internal::kobj::OpenObject(Kind::kMutex, name); }

bool ReleaseMutex(Handle mutex) {
  return WithObject(mutex, Kind::kMutex, [](Namespace& ns, ObjectSlot& object) {
    // Only the owner may release. Each release undoes one level: with recursion 2, the first
    // release keeps the owner and the second clears both owner fields.
    if (!ns.OwnedByCaller(object)) return kErrorNotOwner;
    if (--object.recursion == 0) {
      object.owner_process = 0;
      object.owner_tid = 0;
      ns.NoteChange();
    }
    return kErrorSuccess;
  });
}

bool QueryMutexOwned(Handle mutex, bool* owned) {
  bool result = false;
  const bool ok = WithObject(mutex, Kind::kMutex, [&](Namespace&, ObjectSlot& object) {
    // "Owned" means any process owns it, not necessarily the caller.
    result = object.owner_process != 0;
    return kErrorSuccess;
  });
  // On any failure *owned is false.
  if (owned != nullptr) *owned = ok && result;
  return ok;
}

// ---- Semaphores ------------------------------------------------------------------------------

Handle CreateSemaphore(const char* name, int32_t initial_count, int32_t maximum) {
  // For example, (initial 3, maximum 2) and (0, 0) are refused before any lock is taken. An
  // existing semaphore found by name keeps its own count and maximum.
  if (maximum < 1 || initial_count < 0 || initial_count > maximum) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  InitialState initial;
  initial.count = initial_count;
  initial.maximum = maximum;
  return internal::kobj::CreateObject(Kind::kSemaphore, name, initial);
}

Handle OpenSemaphore(const char* name) {
  return internal::kobj::OpenObject(Kind::kSemaphore, name);
}

bool ReleaseSemaphore(Handle semaphore, int32_t count, int32_t* previous) {
  if (count < 1) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  return WithObject(semaphore, Kind::kSemaphore, [&](Namespace& ns, ObjectSlot& object) {
    // Checked as a difference, so the sum is never formed when it would pass maximum. For example,
    // with maximum 5, count 4 and a post of 2, 2 > 1 gives kErrorTooManyPosts, and both count and
    // *previous stay untouched.
    if (count > object.maximum - object.count) return kErrorTooManyPosts;
    if (previous != nullptr) *previous = object.count;
    object.count += count;
    // Any successful post clears owner_process and abandoned, whatever the count becomes.
    object.owner_process = 0;
    object.abandoned = 0;
    ns.NoteChange();
    return kErrorSuccess;
  });
}

bool QuerySemaphoreTake(Handle semaphore, uint32_t* serial) {
  uint32_t result = 0;
  const bool ok = WithObject(semaphore, Kind::kSemaphore, [&](Namespace&, ObjectSlot& object) {
    // Only binary semaphores (maximum 1) have a take serial. It is the recursion field while taken
    // (count 0) and 0 while free.
    if (object.maximum != 1) return kErrorInvalidParameter;
    result = object.count == 0 ? object.recursion : 0;
    return kErrorSuccess;
  });
  if (serial != nullptr) *serial = ok ? result : 0;
  return ok;
}

bool ReclaimSemaphore(Handle semaphore, uint32_t serial, bool* released) {
  bool done = false;
  const bool ok = WithObject(semaphore, Kind::kSemaphore, [&](Namespace& ns, ObjectSlot& object) {
    // Giving back needs a binary semaphore that is still taken. Then either the recursion field
    // must still equal `serial`, or, for serial 0, SemaphoreTakerEnded must hold. If the field
    // changed since the query, the semaphore is left alone. Doing nothing still succeeds;
    // *released tells the two cases apart.
    if (object.maximum != 1) return kErrorInvalidParameter;
    if (object.count != 0) return kErrorSuccess;
    if (serial != 0 ? object.recursion != serial : !ns.SemaphoreTakerEnded(object)) {
      return kErrorSuccess;
    }
    object.count = 1;
    object.owner_process = 0;
    object.abandoned = 0;
    ns.NoteChange();
    done = true;
    return kErrorSuccess;
  });
  if (released != nullptr) *released = ok && done;
  return ok;
}

bool QuerySemaphore(Handle semaphore, int32_t* count) {
  int32_t result = 0;
  const bool ok = WithObject(semaphore, Kind::kSemaphore, [&](Namespace&, ObjectSlot& object) {
    // A snapshot that may change as soon as the lock is dropped.
    result = object.count;
    return kErrorSuccess;
  });
  if (count != nullptr) *count = ok ? result : 0;
  return ok;
}

// ---- Regions ---------------------------------------------------------------------------------

Handle CreateRegion(const char* name, uint64_t size) {
  // Zero is refused, and so is any size above the largest off_t.
  if (size == 0 || size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  InitialState initial;
  initial.size = size;
  return internal::kobj::CreateObject(Kind::kRegion, name, initial);
}

Handle OpenRegion(const char* name) { return internal::kobj::OpenObject(Kind::kRegion, name); }

bool QueryRegionSize(Handle region, uint64_t* size) {
  uint64_t result = 0;
  const bool ok = WithObject(region, Kind::kRegion, [&](Namespace&, ObjectSlot& object) {
    result = object.size;
    return kErrorSuccess;
  });
  if (size != nullptr) *size = ok ? result : 0;
  return ok;
}

// Length 0 maps the whole region; otherwise the first `length` bytes, up to the region's size.
// Unlike WithObject, mmap runs after the namespace lock is dropped but while rt.mu is still held.
RegionView MapRegion(Handle region, size_t length) {
  RegionView view;
  Runtime& rt = Runtime::Get();
  std::lock_guard<std::mutex> lock(rt.mu);
  const internal::kobj::HandleEntry* entry = rt.Lookup(region);
  if (entry == nullptr || entry->kind != Kind::kRegion || rt.ns == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return view;
  }
  const uint32_t index = entry->object;
  const uint32_t generation = entry->generation;
  Namespace* ns = rt.ns;
  if (!ns->Lock()) return view;
  const ObjectSlot& object = ns->object(index);
  const bool live =
      object.generation == generation && object.kind == static_cast<uint32_t>(Kind::kRegion);
  const uint64_t size = object.size;
  const uint64_t offset = ns->RegionOffset(index);
  ns->Unlock();
  // The handle keeps this process a holder, and mu keeps the handle: the storage cannot be
  // freed, and so not given to another region, before the view's reference is taken below.
  if (!live) {
    SetLastError(kErrorInvalidHandle);
    return view;
  }
  if (length == 0) {
    // Where size_t is narrower than 64 bits, a region larger than it cannot be mapped whole.
    if (size > std::numeric_limits<size_t>::max()) {
      SetLastError(kErrorNotEnoughMemory);
      return view;
    }
    length = static_cast<size_t>(size);
  } else if (length > size) {
    SetLastError(kErrorInvalidParameter);
    return view;
  }
  // Room for the view's record is reserved before mapping, so a failure here leaves nothing to
  // unmap.
  if (!rt.ReserveView()) {
    SetLastError(kErrorNotEnoughMemory);
    return view;
  }
  // The region is the namespace file's bytes at its storage offset, mapped MAP_SHARED, so writes
  // are seen by every mapping of that range.
  void* data = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, ns->fd(),
                    static_cast<off_t>(offset));
  if (data == MAP_FAILED) {
    SetLastError(internal::kobj::ErrorFromErrno(errno));
    return view;
  }
  rt.AddView(data, length, offset);
  // The view takes its own reference, so closing the handle does not release the storage while the
  // view is mapped.
  rt.AddRef(index, generation);
  view.data_ = data;
  view.size_ = length;
  view.object_ = index;
  view.generation_ = generation;
  SetLastError(kErrorSuccess);
  return view;
}

RegionView::~RegionView() { Reset(); }

// The source is emptied through data_, which is all Reset looks at, so its destructor does
// nothing.
RegionView::RegionView(RegionView&& other) noexcept
    : data_(other.data_), size_(other.size_), object_(other.object_),
      generation_(other.generation_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

RegionView& RegionView::operator=(RegionView&& other) noexcept {
  // Without the self check, Reset would unmap the view before copying it from itself.
  if (this != &other) {
    Reset();
    data_ = other.data_;
    size_ = other.size_;
    object_ = other.object_;
    generation_ = other.generation_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

void RegionView::Reset() {
  // Empty and moved-from views return here, so Reset can run any number of times.
  if (data_ == nullptr) return;
  Runtime& rt = Runtime::Get();
  {
    std::lock_guard<std::mutex> lock(rt.mu);
    // Unmapped under mu, so that exit and fork never remap a range that is no longer the view's;
    // and before the reference goes, which may free the storage.
    rt.RemoveView(data_);
    munmap(data_, size_);
    rt.ReleaseRef(object_, generation_);
  }
  data_ = nullptr;
  size_ = 0;
}

// ---- Processes -------------------------------------------------------------------------------

ProcessIdentity CurrentProcessIdentity() {
  ProcessIdentity me;
  me.pid = static_cast<int32_t>(getpid());
  char state = 0;
  // pid and start time go together to ProcessRuns. If the stat cannot be read, start_time is 0;
  // the state read alongside is not used.
  if (!internal::kobj::ReadProcessStat(me.pid, &me.start_time, &state)) me.start_time = 0;
  return me;
}

bool ProcessAlive(const ProcessIdentity& process) {
  return internal::kobj::ProcessRuns(process.pid, process.start_time);
}

// ---- Handles ---------------------------------------------------------------------------------

bool CloseHandle(Handle handle) {
  Runtime& rt = Runtime::Get();
  std::lock_guard<std::mutex> lock(rt.mu);
  const internal::kobj::HandleEntry* entry = rt.Lookup(handle);
  if (entry == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  // Copied out first, since entry points into the handle table that FreeHandle changes.
  const uint32_t object = entry->object;
  const uint32_t generation = entry->generation;
  rt.FreeHandle(handle);
  rt.ReleaseRef(object, generation);
  SetLastError(kErrorSuccess);
  return true;
}

Handle DuplicateHandle(Handle handle) {
  Runtime& rt = Runtime::Get();
  std::lock_guard<std::mutex> lock(rt.mu);
  const internal::kobj::HandleEntry* entry = rt.Lookup(handle);
  if (entry == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  const internal::kobj::HandleEntry copy = *entry;  // the table may move when it grows
  const int64_t slot = rt.ReserveHandle();
  // A failed reserve leaves the original handle as it was.
  if (slot < 0) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  // The duplicate shares object and generation but holds its own reference, so each handle must be
  // closed on its own.
  rt.AddRef(copy.object, copy.generation);
  Handle duplicate = rt.CommitHandle(slot, copy.object, copy.generation, copy.kind);
  SetLastError(kErrorSuccess);
  return duplicate;
}

}  // namespace platform
