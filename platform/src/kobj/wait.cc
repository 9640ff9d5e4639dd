// Waits for kernel objects, and the per-thread message signal of the message wait.
//
// A waiter checks its objects under the segment lock, reading the segment's futex word in the
// same locked step; if nothing is ready it sleeps on that word, and every change that may end a
// wait bumps it. The sleep is cut into slices: a process that dies wakes nobody, so a waiter on
// a mutex owned elsewhere re-checks the owner's liveness every kOwnerSlice, and every waiter
// re-checks now and then in case a process died between a change and its wake-up.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/kernel_objects.h"
#include "runtime.h"
#include "segment.h"

namespace platform {
namespace internal::kobj {
namespace {

constexpr uint32_t kOwnerSliceMs = 30;
constexpr uint32_t kIdleSliceMs = 500;

// Initial-exec, like the last error: read after every wait of the shared lock.
__attribute__((tls_model("initial-exec"))) thread_local uint32_t t_take_serial = 0;

// The message signal of one thread. `sleep_word` is the futex word its thread sleeps on during
// a message wait (null otherwise); raising bumps and wakes it under `mu`, so the word is never
// touched after the waiter has stopped using it (the segment may be unmapped then).
struct MessageSignal {
  std::mutex mu;
  std::atomic<uint32_t> raised{0};
  std::atomic<uint32_t> own_word{0};
  std::atomic<uint32_t>* sleep_word = nullptr;
};

struct MessageRegistry {
  std::mutex mu;
  std::unordered_map<MessageToken, std::shared_ptr<MessageSignal>> signals;
  MessageToken next_token = 1;
  MessageRegistry* parent = nullptr;  // a forked child's copy of its parent's, kept as it is
};

MessageRegistry* g_registry = nullptr;

MessageRegistry& Registry() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_registry = new MessageRegistry();
    pthread_atfork(nullptr, nullptr, [] {
      MessageRegistry* parent = g_registry;
      g_registry = new MessageRegistry();
      g_registry->parent = parent;
    });
  });
  return *g_registry;
}

// The calling thread's signal, registered while the thread lives.
struct ThreadMessage {
  MessageToken token = 0;
  std::shared_ptr<MessageSignal> signal;

  ~ThreadMessage() {
    if (token == 0) return;
    MessageRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mu);
    registry.signals.erase(token);
  }
};

ThreadMessage& CurrentThreadMessage() {
  thread_local ThreadMessage message;
  if (message.token == 0) {
    MessageRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mu);
    message.signal = std::make_shared<MessageSignal>();
    message.token = registry.next_token++;
    registry.signals.emplace(message.token, message.signal);
  }
  return message;
}

uint64_t NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

struct Target {
  uint32_t object;
  uint32_t generation;
};

enum class Take { kNotReady, kTaken, kTakenAbandoned, kGone };

// Tests one object and takes it when it is signalled. `check_owner`: look whether the owner of a
// mutex held elsewhere has ended. Sets *held_elsewhere for such a mutex that stays held.
Take TryTake(Namespace& ns, const Target& target, bool check_owner, bool* held_elsewhere) {
  ObjectSlot& object = ns.object(target.object);
  if (!ns.attached() || object.generation != target.generation) return Take::kGone;
  switch (static_cast<Kind>(object.kind)) {
    case Kind::kEvent:
      if (!object.signalled) return Take::kNotReady;
      if (!object.manual_reset) object.signalled = 0;
      return Take::kTaken;
    case Kind::kSemaphore:
      if (object.count <= 0) return Take::kNotReady;
      object.count--;
      if (object.maximum == 1) {
        ns.NoteSemaphoreTake(object);
        t_take_serial = object.recursion;
      }
      return Take::kTaken;
    case Kind::kMutex:
      if (object.owner_process != 0 && ns.OwnedByCaller(object)) {
        if (object.recursion == UINT32_MAX) return Take::kNotReady;
        object.recursion++;
        return Take::kTaken;
      }
      if (object.owner_process != 0 && !(check_owner && ns.ReclaimDeadOwner(object))) {
        *held_elsewhere = true;
        return Take::kNotReady;
      }
      if (object.owner_process != 0) return Take::kNotReady;
      {
        const bool abandoned = object.abandoned != 0;
        ns.TakeMutex(object);
        return abandoned ? Take::kTakenAbandoned : Take::kTaken;
      }
    case Kind::kRegion:
    case Kind::kFree:
      break;
  }
  return Take::kGone;
}

// The wait itself. `signal`: the caller's message signal for a message wait, else null.
// `message_wait`: with no objects and no signal, a message wait still sleeps its time-out.
uint32_t Wait(uint32_t count, const Handle* handles, uint32_t timeout_ms, MessageSignal* signal,
              bool message_wait) {
  if (count > kMaximumWaitObjects || (count == 0 && !message_wait) ||
      (count > 0 && handles == nullptr)) {
    SetLastError(kErrorInvalidParameter);
    return kWaitFailed;
  }
  Target targets[kMaximumWaitObjects];
  t_take_serial = 0;
  Runtime& rt = Runtime::Get();
  Namespace* ns = nullptr;
  if (count > 0) {
    std::lock_guard<std::mutex> lock(rt.mu);
    for (uint32_t i = 0; i < count; ++i) {
      const HandleEntry* entry = rt.Lookup(handles[i]);
      if (entry == nullptr || entry->kind == Kind::kRegion || rt.ns == nullptr) {
        for (uint32_t j = 0; j < i; ++j) rt.ReleaseRef(targets[j].object, targets[j].generation);
        SetLastError(kErrorInvalidHandle);
        return kWaitFailed;
      }
      targets[i] = Target{entry->object, entry->generation};
      // Keeps the object (and the segment) alive even if another thread closes the handle.
      rt.AddRef(entry->object, entry->generation);
    }
    ns = rt.ns;
  }

  std::atomic<uint32_t> idle_word{0};
  std::atomic<uint32_t>* word =
      ns != nullptr ? ns->futex_word() : (signal != nullptr ? &signal->own_word : &idle_word);
  if (signal != nullptr) {
    std::lock_guard<std::mutex> lock(signal->mu);
    signal->sleep_word = word;
  }

  // The clock is read only once a wait cannot be answered at once: an object that is free on the
  // first look (the common, uncontended case) costs no clock call.
  uint64_t start = 0;
  uint64_t last_owner_check = 0;
  bool first_pass = true;
  bool asleep = false;
  uint32_t result = kWaitTimeout;
  uint32_t error = kErrorSuccess;
  for (;;) {
    bool done = false;
    bool held_elsewhere = false;
    uint32_t expected = 0;
    const uint64_t now = first_pass ? 0 : NowMs();
    if (ns != nullptr) {
      if (!ns->Lock()) {
        error = GetLastError();
        result = kWaitFailed;
        break;
      }
      if (asleep) {
        ns->RemoveSleeper();
        asleep = false;
      }
      expected = word->load();
      const bool check_owner = first_pass || now - last_owner_check >= kOwnerSliceMs;
      if (check_owner && !first_pass) last_owner_check = now;
      for (uint32_t i = 0; i < count && !done; ++i) {
        switch (TryTake(*ns, targets[i], check_owner, &held_elsewhere)) {
          case Take::kNotReady:
            break;
          case Take::kTaken:
            result = kWaitObject0 + i;
            done = true;
            break;
          case Take::kTakenAbandoned:
            result = kWaitAbandoned0 + i;
            done = true;
            break;
          case Take::kGone:
            result = kWaitFailed;
            error = kErrorInvalidHandle;
            done = true;
            break;
        }
      }
    } else {
      expected = word->load();
    }
    // Read after the word: a raise that comes later bumps the word and ends the sleep.
    if (!done && signal != nullptr && signal->raised.exchange(0) != 0) {
      result = count;
      done = true;
    }
    uint64_t elapsed = 0;
    if (!done && first_pass) {
      start = NowMs();
      last_owner_check = start;
    } else if (!done) {
      elapsed = now - start;
    }
    if (!done && timeout_ms != kInfinite && elapsed >= timeout_ms) done = true;
    if (!done && ns != nullptr) {
      ns->AddSleeper();
      asleep = true;
    }
    if (ns != nullptr) ns->Unlock();
    if (done) break;

    uint32_t slice = held_elsewhere ? kOwnerSliceMs : kIdleSliceMs;
    if (ns == nullptr) slice = kInfinite;
    uint32_t sleep_ms = slice;
    if (timeout_ms != kInfinite) {
      const uint64_t remaining = timeout_ms - elapsed;
      sleep_ms = static_cast<uint32_t>(std::min<uint64_t>(remaining, slice));
    }
    SleepOn(word, expected, sleep_ms);
    first_pass = false;
  }

  if (signal != nullptr) {
    std::lock_guard<std::mutex> lock(signal->mu);
    signal->sleep_word = nullptr;
  }
  if (count > 0) {
    std::lock_guard<std::mutex> lock(rt.mu);
    for (uint32_t i = 0; i < count; ++i) rt.ReleaseRef(targets[i].object, targets[i].generation);
  }
  SetLastError(error);
  return result;
}

}  // namespace
}  // namespace internal::kobj

uint32_t WaitForSingleObject(Handle handle, uint32_t timeout_ms) {
  return internal::kobj::Wait(1, &handle, timeout_ms, nullptr, false);
}

uint32_t WaitForMultipleObjects(uint32_t count, const Handle* handles, uint32_t timeout_ms) {
  return internal::kobj::Wait(count, handles, timeout_ms, nullptr, false);
}

uint32_t MsgWaitForMultipleObjects(uint32_t count, const Handle* handles, uint32_t timeout_ms,
                                   uint32_t wake_mask) {
  internal::kobj::MessageSignal* signal =
      wake_mask != 0 ? internal::kobj::CurrentThreadMessage().signal.get() : nullptr;
  return internal::kobj::Wait(count, handles, timeout_ms, signal, true);
}

uint32_t LastSemaphoreTakeSerial() { return internal::kobj::t_take_serial; }

MessageToken CurrentThreadMessageToken() { return internal::kobj::CurrentThreadMessage().token; }

bool RaiseMessageSignal(MessageToken token) {
  std::shared_ptr<internal::kobj::MessageSignal> signal;
  {
    internal::kobj::MessageRegistry& registry = internal::kobj::Registry();
    std::lock_guard<std::mutex> lock(registry.mu);
    auto it = registry.signals.find(token);
    if (it != registry.signals.end()) signal = it->second;
  }
  if (signal == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  std::lock_guard<std::mutex> lock(signal->mu);
  signal->raised.store(1);
  if (signal->sleep_word != nullptr) {
    signal->sleep_word->fetch_add(1);
    internal::kobj::WakeAll(signal->sleep_word);
  }
  return true;
}

}  // namespace platform
