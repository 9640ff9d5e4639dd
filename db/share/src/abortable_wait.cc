/*
 * Waits on the abort handles first, then the caller's objects, so a result below abort_count names
 * an abort. With a wake mask and a message callback, it also wakes when messages arrive.
 */
#include "share/abortable_wait.h"

namespace qb7share {

uint32_t WaitWithAborts(uint32_t abort_count, const platform::Handle* abort_handles,
                        std::initializer_list<platform::Handle> objects, uint32_t timeout_ms,
                        uint32_t wake_mask, const MessageCall& on_messages) {
  platform::Handle handles[kQB7MaxAbortHandles + kMaxOwnObjects];
  uint32_t count = 0;
  for (uint32_t i = 0; i < abort_count; ++i) handles[count++] = abort_handles[i];
  for (platform::Handle object : objects) handles[count++] = object;
  if (wake_mask == 0 || !on_messages) {
    return platform::WaitForMultipleObjects(count, handles, timeout_ms);
  }
  for (;;) {
    const uint32_t result =
        platform::MsgWaitForMultipleObjects(count, handles, timeout_ms, wake_mask);
    // A result equal to count means messages arrived. The wait repeats, each time with the full
    // timeout_ms again, for as long as the callback returns true.
    if (result != count || !on_messages()) return result;
  }
}

}  // namespace qb7share
