// Kernel objects with the system's semantics: events, mutexes, semaphores and shared-memory
// regions, creatable by name so that the processes of one user meet at the same object, and waits
// for one or any of several of them.
//
// Names are system text (CP932 bytes), compared byte for byte; an empty or null name makes an
// unnamed object, private to its process. Events, mutexes, semaphores and regions share one
// namespace: a name that exists as another kind of object cannot be created or opened as this
// kind (kErrorInvalidHandle).
//
// Lifetime. A named object lives while any live process holds a handle to it (or a mapped view,
// for a region). When a process ends, normally or killed, its handles are given up and the
// mutexes its threads own become abandoned; the next waiter acquires such a mutex and is told so
// (kWaitAbandoned0 + i). A thread that ends owning a mutex abandons it too.
//
// The objects of one user, and the bytes of their regions, live in one shared namespace segment
// in /dev/shm (mode 0600, the user id in its name); the environment variable
// OVALIN_KOBJ_NAMESPACE picks another namespace, so that independent runs (tests) do not meet.
// Nothing of it is left once every process that used it has ended normally; a killed last
// process leaves the segment alone, and the next process reclaims it.
//
// Errors. Every operation sets the calling thread's last error (GetLastError), in the system's
// numbering: 0 after success, kErrorAlreadyExists after a create that opened an existing object,
// and the codes below on failure.
//
// Handles are per process and checked: a closed, foreign or garbage handle fails with
// kErrorInvalidHandle, never a crash. All operations are thread-safe.
#ifndef OVALIN_PLATFORM_KERNEL_OBJECTS_H_
#define OVALIN_PLATFORM_KERNEL_OBJECTS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/last_error.h"

namespace platform {

// A handle to a kernel object of this process. Null is never a valid handle.
using Handle = void*;

// Bytes of a name, without a terminator.
inline constexpr size_t kMaxObjectNameLength = 260;

// ---- Objects --------------------------------------------------------------------------------
// Every Create* answers a new handle, or null with the last error set. When the name exists
// already (and is of the same kind) the existing object is opened instead, its own state is kept,
// the creation arguments are ignored and the last error is kErrorAlreadyExists. Every Open*
// answers a handle to an existing named object, or null (kErrorFileNotFound when there is none).

Handle CreateEvent(const char* name, bool manual_reset, bool initially_set);
Handle OpenEvent(const char* name);
// A set manual-reset event stays set until reset; a set auto-reset event lets one wait through
// and is reset by it.
bool SetEvent(Handle event);
bool ResetEvent(Handle event);

// A mutex is owned by a thread, recursively: each successful wait by the owner adds one level
// and each ReleaseMutex takes one away.
Handle CreateMutex(const char* name, bool initially_owned);
Handle OpenMutex(const char* name);
// kErrorNotOwner when the calling thread does not own the mutex.
bool ReleaseMutex(Handle mutex);
// Whether any thread (of any process) owns the mutex, without taking it.
bool QueryMutexOwned(Handle mutex, bool* owned);

// 0 <= initial <= maximum, maximum >= 1 (else kErrorInvalidParameter).
Handle CreateSemaphore(const char* name, int32_t initial, int32_t maximum);
Handle OpenSemaphore(const char* name);
// Adds `count` (>= 1) units; beyond the maximum nothing changes and it fails with
// kErrorTooManyPosts. `previous` (may be null) receives the count before the call.
bool ReleaseSemaphore(Handle semaphore, int32_t count, int32_t* previous);
bool QuerySemaphore(Handle semaphore, int32_t* count);

// A semaphore of maximum 1 remembers, while its unit is taken, the process that took it and the
// serial of that take (a number that changes with every take, never 0), so that a unit whose
// holder died can be given back: a unit is not owned, it may be given back by any process.
// The serial of the take that holds the unit now; 0 while the unit is free.
bool QuerySemaphoreTake(Handle semaphore, uint32_t* serial);
// The serial of the take that the calling thread's last wait made, when that wait took the unit
// of a semaphore of maximum 1; 0 otherwise. Costs nothing, unlike QuerySemaphoreTake.
uint32_t LastSemaphoreTakeSerial();
// Gives the unit back, in one step with the test, if it is still held by take `serial` or (with
// serial 0) if the process that took it has ended. `released` (may be null) says whether it did.
// kErrorInvalidParameter for a semaphore of a larger maximum.
bool ReclaimSemaphore(Handle semaphore, uint32_t serial, bool* released);

// A shared-memory region of `size` (>= 1) bytes, zero-filled when created, its memory reserved
// then (kErrorNotEnoughMemory when /dev/shm or the namespace's storage of 4 GiB is full). Opening
// answers a region of the size its creator gave.
Handle CreateRegion(const char* name, uint64_t size);
Handle OpenRegion(const char* name);
bool QueryRegionSize(Handle region, uint64_t* size);

// A mapped view of a region, from its first byte. Unmapped when destroyed; keeps the region
// alive while it exists, even after its handle is closed. A view shares nothing any more once
// its process has begun to exit, nor in a forked child: there it stays readable, and what is
// written stays private to that process.
class RegionView {
 public:
  RegionView() = default;
  ~RegionView();
  RegionView(RegionView&& other) noexcept;
  RegionView& operator=(RegionView&& other) noexcept;
  RegionView(const RegionView&) = delete;
  RegionView& operator=(const RegionView&) = delete;

  void* data() const { return data_; }
  size_t size() const { return size_; }
  bool valid() const { return data_ != nullptr; }
  void Reset();

 private:
  friend RegionView MapRegion(Handle region, size_t length);
  void* data_ = nullptr;
  size_t size_ = 0;
  uint32_t object_ = 0;
  uint32_t generation_ = 0;
};

// Maps the first `length` bytes (0: the whole region). An invalid view on failure
// (kErrorInvalidParameter when `length` exceeds the region).
RegionView MapRegion(Handle region, size_t length = 0);

// ---- Processes ------------------------------------------------------------------------------

// Who a process is: its id and its start time, which together name one process for ever (a
// later process with the same id has another start time).
struct ProcessIdentity {
  int32_t pid = 0;
  uint64_t start_time = 0;
};

// The calling process.
ProcessIdentity CurrentProcessIdentity();
// False once that process has ended (also while it is a zombie, and when its id was reused).
bool ProcessAlive(const ProcessIdentity& process);

// ---- Handles --------------------------------------------------------------------------------

bool CloseHandle(Handle handle);
// Another handle of this process to the same object; null on failure.
Handle DuplicateHandle(Handle handle);

// Owns one handle and closes it when destroyed.
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(Handle handle) : handle_(handle) {}
  ~ScopedHandle() { Reset(); }
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.Release()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  Handle get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  Handle Release() {
    Handle handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void Reset(Handle handle = nullptr) {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  Handle handle_ = nullptr;
};

// ---- Waits ----------------------------------------------------------------------------------

inline constexpr uint32_t kInfinite = 0xFFFFFFFF;
inline constexpr uint32_t kMaximumWaitObjects = 64;
inline constexpr uint32_t kWaitObject0 = 0;
inline constexpr uint32_t kWaitAbandoned0 = 128;
inline constexpr uint32_t kWaitTimeout = 258;
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFF;

// Waits up to `timeout_ms` (kInfinite: for ever; 0: only tests) until one of the objects is
// signalled and takes the first such object in argument order, in one step with the test: an
// auto-reset event is reset, a mutex becomes owned, a semaphore unit is taken. Answers its index
// i, kWaitAbandoned0 + i when it was a mutex abandoned by its owner (the caller owns it now),
// kWaitTimeout, or kWaitFailed with the last error (kErrorInvalidHandle for a bad handle or a
// region; kErrorInvalidParameter for no handles or more than kMaximumWaitObjects).
uint32_t WaitForSingleObject(Handle handle, uint32_t timeout_ms);
uint32_t WaitForMultipleObjects(uint32_t count, const Handle* handles, uint32_t timeout_ms);

// The message signal of a thread: a flag that any thread may raise, and that the thread's
// message waits answer. The GUI thread's event loop raises it when events arrive for that thread.
using MessageToken = uint64_t;
// The calling thread's token (made on first use, valid until the thread ends).
MessageToken CurrentThreadMessageToken();
// Raises the signal of the thread with this token; false (kErrorInvalidHandle) when that thread
// has ended.
bool RaiseMessageSignal(MessageToken token);

// Like WaitForMultipleObjects (count may be 0), but with a non-zero `wake_mask` the calling
// thread's raised message signal also ends the wait: it answers `count` and lowers the signal.
// Objects come first: a signalled object is answered before a raised message signal. The caller
// then pumps its messages and waits again.
uint32_t MsgWaitForMultipleObjects(uint32_t count, const Handle* handles, uint32_t timeout_ms,
                                   uint32_t wake_mask);

// The /dev/shm file name of the namespace segment that this process would use now (from the
// user id and OVALIN_KOBJ_NAMESPACE). It is the namespace's only file.
std::string KernelObjectNamespaceFileName();

}  // namespace platform

#endif  // OVALIN_PLATFORM_KERNEL_OBJECTS_H_
