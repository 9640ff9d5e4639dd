#include "share_wait.h"

#include <atomic>
#include <cstring>
#include <new>

#include "share/abortable_wait.h"

namespace qb7share {

using platform::Handle;

uint32_t WaitForLockObject(Handle object, const WaitArgs& args) {
  if (args.abort_count > kQB7MaxAbortHandles) {
    platform::SetLastError(platform::kErrorInvalidEventCount);
    return platform::kWaitFailed;
  }
  if (args.abort_count > 0 && args.abort_handles == nullptr) {
    platform::SetLastError(platform::kErrorInvalidParameter);
    return platform::kWaitFailed;
  }
  const uint32_t count = args.abort_count + 1;
  const bool message_wait = args.wake_mask != 0 && args.pump != nullptr;
  // The pump runs before the first wait and each time messages arrived; the wait then starts
  // again with the full time-out.
  if (message_wait) args.pump(args.cookie);
  const uint32_t result = WaitWithAborts(args.abort_count, args.abort_handles, {object},
                                         args.timeout_ms, message_wait ? args.wake_mask : 0, [&] {
                                           args.pump(args.cookie);
                                           return true;
                                         });
  if (result < count) return result == args.abort_count ? 0 : result + 1;
  if (result >= platform::kWaitAbandoned0 && result < platform::kWaitAbandoned0 + count) {
    // The wait made us the owner of an abandoned mutex; a failed wait must hold nothing.
    ReleaseMutexKeepingError(result - platform::kWaitAbandoned0 < args.abort_count
                                 ? args.abort_handles[result - platform::kWaitAbandoned0]
                                 : object);
    return result;
  }
  return result;  // kWaitTimeout or kWaitFailed
}

int32_t CurrentThreadTag() {
  static std::atomic<int32_t> next{1};
  thread_local const int32_t tag = next.fetch_add(1, std::memory_order_relaxed);
  return tag;
}

void ReleaseMutexKeepingError(Handle mutex) {
  const uint32_t error = platform::GetLastError();
  platform::ReleaseMutex(mutex);
  platform::SetLastError(error);
}

std::unique_ptr<char[]> JoinObjectName(const char* base, const char* suffix) {
  const size_t base_length = std::strlen(base);
  const size_t suffix_length = std::strlen(suffix);
  std::unique_ptr<char[]> name(new (std::nothrow) char[base_length + suffix_length + 1]);
  if (!name) return nullptr;
  std::memcpy(name.get(), base, base_length);
  std::memcpy(name.get() + base_length, suffix, suffix_length + 1);
  return name;
}

}  // namespace qb7share
