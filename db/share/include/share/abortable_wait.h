// The one wait of the store's blocking operations: for the first of the caller's abort handles
// and the operation's own objects, for at most a time-out, optionally pumping window messages.
// Each caller turns the answer into its own numbering.
#ifndef OVALIN_DB_SHARE_ABORTABLE_WAIT_H_
#define OVALIN_DB_SHARE_ABORTABLE_WAIT_H_

#include <cstdint>
#include <functional>
#include <initializer_list>

#include "platform/kernel_objects.h"

// Abort handles that a blocking operation takes from its caller, at most.
inline constexpr uint32_t kQB7MaxAbortHandles = 63;

namespace qb7share {

// Two objects of the operation's own at most; with the caller's abort handles (at most
// kQB7MaxAbortHandles) they fit in one platform wait.
inline constexpr uint32_t kMaxOwnObjects = 2;

// Called when window messages arrived during a message wait; answers true to wait again with the
// full time-out, false to end the wait.
using MessageCall = std::function<bool()>;

// Waits for the handles [abort_handles..., objects...]. A message wait when `wake_mask` is not 0
// and `on_messages` is set. Answers the platform's result over that array: its index for the
// first signalled handle (an auto-reset event, mutex or semaphore unit is taken),
// kWaitAbandoned0 + index, kWaitTimeout, kWaitFailed with the last error, or the array's length
// when `on_messages` ended the wait. The caller has checked abort_count <= kQB7MaxAbortHandles and
// objects.size() <= kMaxOwnObjects.
uint32_t WaitWithAborts(uint32_t abort_count, const platform::Handle* abort_handles,
                        std::initializer_list<platform::Handle> objects, uint32_t timeout_ms,
                        uint32_t wake_mask, const MessageCall& on_messages);

}  // namespace qb7share

#endif  // OVALIN_DB_SHARE_ABORTABLE_WAIT_H_
