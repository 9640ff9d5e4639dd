// Internal to the item store: the one wait of the shared lock (for its own object or any abort
// handle, plain or with a message pump) and the names of the kernel objects.
#ifndef OVALIN_DB_SHARE_SRC_SHARE_WAIT_H_
#define OVALIN_DB_SHARE_SRC_SHARE_WAIT_H_

#include <cstdint>
#include <memory>

#include "platform/kernel_objects.h"
#include "share/qb7_share_lock.h"

namespace qb7share {

struct WaitArgs {
  uint32_t abort_count;
  const platform::Handle* abort_handles;
  uint32_t timeout_ms;
  uint32_t wake_mask;
  QB7WaitPump pump;
  int32_t cookie;
};

// Called now and then while a wait goes on, so that the waiter can give back what dead
// processes hold.
struct WaitRecheck {
  uint32_t every_ms;
  void (*recheck)(void* context);
  void* context;
};

// Waits for the abort handles and then `object` (last). Answers 0 when `object` was taken,
// 1..abort_count for the abort handle that came first, 258, 128 + i (an abandoned mutex, given
// straight back so that nothing is held) or 0xFFFFFFFF with the last error. The caller has
// checked abort_count <= 63.
// With `recheck` the wait is cut into slices of recheck->every_ms and the callback runs between
// them (the time-out still counts from the start). With `object_abandoned`, an abandoned
// `object` is kept: the answer is 0 and *object_abandoned true, so that the caller can repair
// what the mutex guards before anyone else sees it.
uint32_t WaitForLockObject(platform::Handle object, const WaitArgs& args,
                           const WaitRecheck* recheck = nullptr, bool* object_abandoned = nullptr);

// The calling thread's identifier within this process (never -1).
int32_t CurrentThreadTag();

// Gives up the mutex and keeps the thread's last error as it was before.
void ReleaseMutexKeepingError(platform::Handle mutex);

// A newly allocated base + suffix (the kernel-object names of locks and channels), or null
// when memory is short.
std::unique_ptr<char[]> JoinObjectName(const char* base, const char* suffix);

}  // namespace qb7share

#endif  // OVALIN_DB_SHARE_SRC_SHARE_WAIT_H_
