#include "share_wait.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "platform/clock.h"
#include "share/abortable_wait.h"

namespace qb7share {

using platform::Handle;

namespace {

// `wait(ms)` cut into slices with the recheck between them. `restarted_at` is set (non-zero) when
// messages arrived and the wait started again with the full time-out.
template <typename Wait>
uint32_t SlicedWait(uint32_t timeout_ms, const WaitRecheck* recheck, uint32_t* restarted_at,
                    Wait wait) {
  if (recheck == nullptr || recheck->every_ms == 0 || timeout_ms <= recheck->every_ms) {
    return wait(timeout_ms);
  }
  // The clock is read only once the first slice has passed: a free object costs no clock call.
  uint32_t result = wait(recheck->every_ms);
  if (result != platform::kWaitTimeout) return result;
  uint32_t start = platform::GetTickCount() - recheck->every_ms;
  for (;;) {
    recheck->recheck(recheck->context);
    if (*restarted_at != 0) start = *restarted_at;
    *restarted_at = 0;
    uint32_t slice = recheck->every_ms;
    if (timeout_ms != platform::kInfinite) {
      const uint32_t elapsed = platform::GetTickCount() - start;
      if (elapsed >= timeout_ms) return platform::kWaitTimeout;
      slice = std::min(slice, timeout_ms - elapsed);
    }
    result = wait(slice);
    if (result != platform::kWaitTimeout) return result;
  }
}

}  // namespace

uint32_t WaitForLockObject(Handle object, const WaitArgs& args, const WaitRecheck* recheck,
                           bool* object_abandoned) {
  if (object_abandoned != nullptr) *object_abandoned = false;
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
  // One reference in the message call, so that it fits in the std::function without memory;
  // none at all for a plain wait.
  struct Messages {
    const WaitArgs& args;
    bool sliced;
    uint32_t restarted_at;
  } messages{args, recheck != nullptr, 0};
  MessageCall on_messages;
  if (message_wait) {
    on_messages = [&messages] {
      messages.args.pump(messages.args.cookie);
      if (messages.sliced) messages.restarted_at = platform::GetTickCount() | 1;
      return true;
    };
  }
  const uint32_t result =
      SlicedWait(args.timeout_ms, recheck, &messages.restarted_at, [&](uint32_t slice_ms) {
        return WaitWithAborts(args.abort_count, args.abort_handles, {object}, slice_ms,
                              message_wait ? args.wake_mask : 0, on_messages);
      });
  if (result < count) return result == args.abort_count ? 0 : result + 1;
  if (object_abandoned != nullptr && result == platform::kWaitAbandoned0 + args.abort_count) {
    *object_abandoned = true;
    return 0;
  }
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
