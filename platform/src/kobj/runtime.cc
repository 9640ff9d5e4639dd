// The per-process side of the kernel objects: the handle table, the local references, the
// attachment to the namespace segment, and what happens at thread exit, fork and process exit.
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

namespace platform::internal::kobj {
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

}  // namespace platform::internal::kobj
