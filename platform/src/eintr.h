// Internal to platform/: the one place that retries a system call interrupted by a signal.
// Never wrap close() in it: Linux releases the descriptor even when close() reports EINTR, and a
// retry could close a descriptor another thread has just been given.
#ifndef OVALIN_PLATFORM_SRC_EINTR_H_
#define OVALIN_PLATFORM_SRC_EINTR_H_

#include <errno.h>

namespace platform::internal {

// Calls `call` until it answers something other than -1 with errno EINTR.
template <typename Call>
auto RetryOnEintr(Call call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

}  // namespace platform::internal

#endif  // OVALIN_PLATFORM_SRC_EINTR_H_
