#include "share_wait.h"

#include <atomic>
#include <cstring>
#include <new>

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
  Handle handles[kQB7MaxAbortHandles + 1];
  const uint32_t count = args.abort_count + 1;
  for (uint32_t i = 0; i < args.abort_count; ++i) handles[i] = args.abort_handles[i];
  handles[args.abort_count] = object;

  uint32_t result;
  if (args.wake_mask != 0 && args.pump != nullptr) {
    args.pump(args.cookie);
    for (;;) {
      result = platform::MsgWaitForMultipleObjects(count, handles, args.timeout_ms, args.wake_mask);
      if (result != count) break;
      // Messages arrived: let the caller pump them, then wait again with the full time-out.
      args.pump(args.cookie);
    }
  } else {
    result = platform::WaitForMultipleObjects(count, handles, args.timeout_ms);
  }

  if (result < count) return result == args.abort_count ? 0 : result + 1;
  if (result >= platform::kWaitAbandoned0 && result < platform::kWaitAbandoned0 + count) {
    // The wait made us the owner of an abandoned mutex; a failed wait must hold nothing.
    ReleaseMutexKeepingError(handles[result - platform::kWaitAbandoned0]);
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
