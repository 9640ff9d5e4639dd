// Internal to platform/: the one place that retries a system call interrupted by a signal.
#ifndef OVALIN_PLATFORM_SRC_EINTR_H_
#define OVALIN_PLATFORM_SRC_EINTR_H_

#include <errno.h>

namespace platform::internal {

// Calls `call` until it does not fail with EINTR. Never wrap close(): on Linux the descriptor
// is gone even when close() reports EINTR, and a retry could close someone else's.
template <typename Call>
auto RetryOnEintr(Call&& call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

}  // namespace platform::internal

#endif  // OVALIN_PLATFORM_SRC_EINTR_H_
