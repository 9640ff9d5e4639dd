// Kernel objects of this process: the thread last error, the handle table and runtime, object
// creation, and the operations on events, mutexes, semaphores and regions.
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

#include "kobj_runtime.h"
#include "kobj_segment.h"
#include "platform/kernel_objects.h"

namespace platform {

namespace {
// Initial-exec: set by every operation; the platform library is always loaded with the program.
__attribute__((tls_model("initial-exec"))) thread_local uint32_t t_last_error = 0;
}  // namespace

uint32_t GetLastError() { return t_last_error; }
void SetLastError(uint32_t error) { t_last_error = error; }

namespace internal::kobj {
namespace {

static_assert(sizeof(void*) == 8, "handle values carry a 32-bit serial above the slot number");

// Far more than the system ever holds; bounds what a handle leak can cost.
constexpr size_t kMaxHandles = size_t{1} << 20;

std::atomic<Runtime*> g_runtime{nullptr};
bool g_exit_hook_registered = false;

// A thread that may own mutexes abandons them when it ends.
struct ThreadExitGuard {
  bool armed = false;
  ~ThreadExitGuard() {
    if (armed) Runtime::Get().AbandonThreadMutexes(CurrentTid());
  }
};

void ExitHook() { Runtime::Get().OnExit(); }

// mu is held across a fork: the child then finds the parent's runtime in a consistent state.
void BeforeFork() { g_runtime.load()->mu.lock(); }
void AfterForkInParent() { g_runtime.load()->mu.unlock(); }
void AfterForkInChild() { Runtime::ResetInForkedChild(); }

uint32_t SlotOf(Handle handle) {
  return static_cast<uint32_t>((reinterpret_cast<uintptr_t>(handle) & 0xFFFFFFFFu) >> 2) - 1;
}

}  // namespace

void NoteThreadOwnsMutexes() {
  __attribute__((tls_model("initial-exec"))) thread_local ThreadExitGuard guard;
  guard.armed = true;
}

// ---- Runtime -------------------------------------------------------------------------------

Runtime::Runtime() : refs(kMaxObjects) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Handle values differ from run to run, so that a stale value rarely names a live handle.
  next_serial = static_cast<uint32_t>(now.tv_nsec) ^ (static_cast<uint32_t>(getpid()) << 12);
}

Runtime& Runtime::Get() {
  // Every operation comes here: the made runtime is read without call_once's own thread-local
  // bookkeeping.
  if (Runtime* runtime = g_runtime.load(std::memory_order_acquire)) return *runtime;
  static std::once_flag once;
  std::call_once(once, [] {
    g_runtime.store(new Runtime(), std::memory_order_release);
    pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
  });
  return *g_runtime.load(std::memory_order_acquire);
}

void Runtime::ResetInForkedChild() {
  // The parent's runtime stays as it is, its lock held. The child holds none of the parent's
  // regions: its copies of the parent's views must not write into storage that may be freed.
  Runtime* parent = g_runtime.load();
  parent->MakeViewsPrivate();
  Runtime* child = new Runtime();
  child->parent_runtime = parent;
  g_runtime.store(child);
  CachedTid() = 0;
}

Namespace* Runtime::EnsureAttached(bool create) {
  if (ns != nullptr) return ns;
  if (exiting) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  ns = Namespace::Attach(create);
  if (ns != nullptr && !g_exit_hook_registered) {
    g_exit_hook_registered = std::atexit(ExitHook) == 0;
  }
  return ns;
}

void Runtime::MaybeDetach() {
  if (ns == nullptr || total_refs != 0) return;
  ns->Detach(false);
  delete ns;
  ns = nullptr;
}

const HandleEntry* Runtime::Lookup(Handle handle) const {
  const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  if ((value & 3) != 0 || (value & 0xFFFFFFFFu) == 0) return nullptr;
  const uint32_t slot = SlotOf(handle);
  if (slot >= handles.size()) return nullptr;
  const HandleEntry& entry = handles[slot];
  if (!entry.in_use || entry.serial != static_cast<uint32_t>(value >> 32)) return nullptr;
  return &entry;
}

int64_t Runtime::ReserveHandle() {
  if (!free_handles.empty()) {
    uint32_t slot = free_handles.back();
    free_handles.pop_back();
    return slot;
  }
  if (handles.size() >= kMaxHandles) return -1;
  try {
    handles.emplace_back();
    // Giving a slot back must never need memory.
    free_handles.reserve(handles.size());
  } catch (const std::bad_alloc&) {
    if (handles.size() > free_handles.capacity()) handles.pop_back();
    return -1;
  }
  return static_cast<int64_t>(handles.size() - 1);
}

Handle Runtime::CommitHandle(int64_t slot, uint32_t object, uint32_t generation, Kind kind) {
  if (++next_serial == 0) ++next_serial;
  HandleEntry& entry = handles[static_cast<size_t>(slot)];
  entry.serial = next_serial;
  entry.object = object;
  entry.generation = generation;
  entry.kind = kind;
  entry.in_use = true;
  const uintptr_t value = (static_cast<uintptr_t>(next_serial) << 32) |
                          (static_cast<uintptr_t>(slot + 1) << 2);
  return reinterpret_cast<Handle>(value);
}

void Runtime::CancelHandle(int64_t slot) { free_handles.push_back(static_cast<uint32_t>(slot)); }

void Runtime::FreeHandle(Handle handle) {
  const uint32_t slot = SlotOf(handle);
  handles[slot] = HandleEntry{};
  free_handles.push_back(slot);
}

void Runtime::AddRef(uint32_t object, uint32_t generation) {
  LocalRef& ref = refs[object];
  if (ref.count == 0) ref.generation = generation;
  ref.count++;
  total_refs++;
}

void Runtime::ReleaseRef(uint32_t object, uint32_t generation) {
  if (exiting) return;
  LocalRef& ref = refs[object];
  if (ref.count == 0 || ref.generation != generation) return;
  if (--ref.count == 0 && ns != nullptr && ns->Lock()) {
    if (ns->object(object).generation == generation) ns->DropHolder(object);
    ns->Unlock();
  }
  if (--total_refs == 0) MaybeDetach();
}

bool Runtime::ReserveView() {
  try {
    views.reserve(views.size() + 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void Runtime::AddView(void* data, size_t size, uint64_t offset) {
  views.push_back(MappedView{data, size, offset});
}

void Runtime::RemoveView(void* data) {
  for (size_t i = 0; i < views.size(); ++i) {
    if (views[i].data != data) continue;
    views[i] = views.back();
    views.pop_back();
    return;
  }
}

void Runtime::MakeViewsPrivate() {
  if (views.empty() || ns == nullptr) return;
  for (const MappedView& view : views) {
    void* again = mmap(view.data, view.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED,
                       ns->fd(), static_cast<off_t>(view.offset));
    if (again == MAP_FAILED) {
      // The old mapping may be gone already: the range must not stay a hole that another mapping
      // could take.
      mmap(view.data, view.size, PROT_READ | PROT_WRITE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    }
  }
}

void Runtime::AbandonThreadMutexes(pid_t tid) {
  std::lock_guard<std::mutex> lock(mu);
  if (ns == nullptr || exiting || !ns->Lock()) return;
  ns->AbandonMutexesOf(ns->my_slot(), tid);
  ns->Unlock();
}

void Runtime::OnExit() {
  std::lock_guard<std::mutex> lock(mu);
  if (exiting) return;
  exiting = true;
  if (ns != nullptr) {
    // Views still mapped (threads that run on, or views destroyed later) keep their bytes but no
    // longer share them: the process gives up its regions here.
    MakeViewsPrivate();
    // A thread still inside a wait goes on reading the mapping, finds its objects gone and fails.
    ns->Detach(true);
    retired_ns = ns;
    ns = nullptr;
  }
  for (HandleEntry& entry : handles) entry = HandleEntry{};
  for (LocalRef& ref : refs) ref = LocalRef{};
  views.clear();
  total_refs = 0;
}

// ---- Creating and opening --------------------------------------------------------------------

namespace {

struct InitialState {
  bool manual_reset = false;
  bool initially_set = false;
  bool initially_owned = false;
  int32_t count = 0;
  int32_t maximum = 0;
  uint64_t size = 0;
};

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
  SetLastError(error);
}

// Reserves a handle slot for a new handle and takes the namespace lock. On failure everything is
// given back, the last error is set and the answer is negative.
// REQUIRES: rt.mu held.
int64_t ReserveHandleAndLock(Runtime& rt, Namespace& ns) {
  const int64_t slot = rt.ReserveHandle();
  if (slot < 0) {
    rt.MaybeDetach();
    SetLastError(kErrorNotEnoughMemory);
    return -1;
  }
  if (!ns.Lock()) {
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
  SetLastError(error);
  return handle;
}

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
  uint32_t index = text.empty() ? kMaxObjects : ns->FindByName(text);
  if (index != kMaxObjects) {
    ObjectSlot& object = ns->object(index);
    if (object.kind != static_cast<uint32_t>(kind)) {
      error = kErrorInvalidHandle;
    } else {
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
          if (initial.initially_owned) ns->TakeMutex(object);
          break;
        case Kind::kSemaphore:
          object.maximum = initial.maximum;
          object.count = initial.count;
          break;
        case Kind::kRegion:
          object.size = initial.size;
          error = ns->AllocateRegionStorage(index);
          if (error != kErrorSuccess) ns->FreeObject(index);
          break;
        case Kind::kFree:
          break;
      }
    }
  }
  const bool ok = error == kErrorSuccess || error == kErrorAlreadyExists;
  const uint32_t generation = ok ? ns->object(index).generation : 0;
  ns->Unlock();
  return FinishHandle(rt, slot, ok, error, index, generation, kind);
}

Handle OpenObject(Kind kind, const char* name) {
  const std::string_view text = name != nullptr ? std::string_view(name) : std::string_view();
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
  return FinishHandle(rt, slot, error == kErrorSuccess, error, index, generation, kind);
}

// Runs `fn(namespace, object)` under the segment lock on the object of a live handle of `kind`;
// fn answers the last error.
template <typename Fn>
bool WithObject(Handle handle, Kind kind, Fn fn) {
  Runtime& rt = Runtime::Get();
  std::lock_guard<std::mutex> lock(rt.mu);
  const HandleEntry* entry = rt.Lookup(handle);
  if (entry == nullptr || entry->kind != kind || rt.ns == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  Namespace* ns = rt.ns;
  if (!ns->Lock()) return false;
  ObjectSlot& object = ns->object(entry->object);
  const uint32_t error =
      object.generation == entry->generation && object.kind == static_cast<uint32_t>(kind)
          ? fn(*ns, object)
          : kErrorInvalidHandle;
  ns->Unlock();
  SetLastError(error);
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
    if (!object.signalled) {
      object.signalled = 1;
      ns.NoteChange();
    }
    return kErrorSuccess;
  });
}

bool ResetEvent(Handle event) {
  return WithObject(event, Kind::kEvent, [](Namespace&, ObjectSlot& object) {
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
    result = object.owner_process != 0;
    return kErrorSuccess;
  });
  if (owned != nullptr) *owned = ok && result;
  return ok;
}

// ---- Semaphores ------------------------------------------------------------------------------

Handle CreateSemaphore(const char* name, int32_t initial_count, int32_t maximum) {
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
    if (count > object.maximum - object.count) return kErrorTooManyPosts;
    if (previous != nullptr) *previous = object.count;
    object.count += count;
    object.owner_process = 0;
    object.abandoned = 0;
    ns.NoteChange();
    return kErrorSuccess;
  });
}

bool QuerySemaphoreTake(Handle semaphore, uint32_t* serial) {
  uint32_t result = 0;
  const bool ok = WithObject(semaphore, Kind::kSemaphore, [&](Namespace&, ObjectSlot& object) {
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
    result = object.count;
    return kErrorSuccess;
  });
  if (count != nullptr) *count = ok ? result : 0;
  return ok;
}

// ---- Regions ---------------------------------------------------------------------------------

Handle CreateRegion(const char* name, uint64_t size) {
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
    if (size > std::numeric_limits<size_t>::max()) {
      SetLastError(kErrorNotEnoughMemory);
      return view;
    }
    length = static_cast<size_t>(size);
  } else if (length > size) {
    SetLastError(kErrorInvalidParameter);
    return view;
  }
  if (!rt.ReserveView()) {
    SetLastError(kErrorNotEnoughMemory);
    return view;
  }
  void* data = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, ns->fd(),
                    static_cast<off_t>(offset));
  if (data == MAP_FAILED) {
    SetLastError(internal::kobj::ErrorFromErrno(errno));
    return view;
  }
  rt.AddView(data, length, offset);
  rt.AddRef(index, generation);
  view.data_ = data;
  view.size_ = length;
  view.object_ = index;
  view.generation_ = generation;
  SetLastError(kErrorSuccess);
  return view;
}

RegionView::~RegionView() { Reset(); }

RegionView::RegionView(RegionView&& other) noexcept
    : data_(other.data_), size_(other.size_), object_(other.object_),
      generation_(other.generation_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

RegionView& RegionView::operator=(RegionView&& other) noexcept {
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
  if (slot < 0) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  rt.AddRef(copy.object, copy.generation);
  Handle duplicate = rt.CommitHandle(slot, copy.object, copy.generation, copy.kind);
  SetLastError(kErrorSuccess);
  return duplicate;
}

}  // namespace platform
