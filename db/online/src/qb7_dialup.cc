/*
 * A single process-wide instance manages a dial-up connection through one worker thread. RasBegine
 * creates the QB7Ras object, prepares six events, stores the entry and credentials, and starts
 * Worker. RasDialToPPP and RasHang check the connection under the mutex, reset done_ and set a
 * request event. They then wait outside the mutex on done_, the target state event and the
 * caller's abort handles, pumping messages through a callback. Worker serves each request,
 * publishes the state through SetState, clears the request and sets done_. RasExit stops and joins
 * the worker before it destroys the QB7Ras object and uninitializes the plugin.
 */
#include "online/qb7_dialup.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "plugin/qb7_plugin.h"
#include "share/abortable_wait.h"

namespace {

using platform::Handle;

// Returned by RasBegine only when the QB7Ras object cannot be created; its other failures return
// 0. Dial, hang and failed waits use it too.
constexpr uint32_t kFailure = 0xFFFFFFFF;
// With no request, the worker still wakes this often to hang up a connection that exists but is no
// longer connected.
constexpr uint32_t kWorkerCheckMs = 1000;

// Guarded by its own mutex, apart from the instance mutex, so the key file can be set or read
// whether or not a worker runs.
std::mutex g_key_file_mutex;
std::string g_key_file;

// Makes `event` usable and reset to `initially_set`; a handle that cannot be reset is made anew.
bool PrepareEvent(platform::ScopedHandle* event, bool initially_set) {
  // An existing handle is kept when it can be set or reset; an empty one, or one that fails, is
  // replaced by a new event.
  if (*event) {
    const bool ok = initially_set ? platform::SetEvent(event->get())
                                  : platform::ResetEvent(event->get());
    if (ok) return true;
  }
  event->Reset(platform::CreateEvent(nullptr, true, initially_set));
  return static_cast<bool>(*event);
}

// A zero-timeout wait only polls; a timeout or a failed wait both count as not set.
bool IsSet(Handle event) { return platform::WaitForSingleObject(event, 0) == platform::kWaitObject0; }

}  // namespace

CQB7DialUp::CQB7DialUp() = default;

CQB7DialUp::~CQB7DialUp() { RasExit(); }

CQB7DialUp& CQB7DialUp::Process() {
  // Built on first call; its destructor runs RasExit at program exit, so the worker is stopped and
  // joined then.
  static CQB7DialUp manager;
  return manager;
}

uint32_t CQB7DialUp::RasBegine(const char* entry, const char* user, const char* password) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A running worker makes this return 0 without touching the entry, credentials or events.
  if (worker_running_) return 0;
  // A worker that ended on its own must be joined before a new thread is assigned; assigning to a
  // joinable std::thread terminates the program.
  if (worker_.joinable()) worker_.join();
  if (ras_ == nullptr) {
    // The flag lets RasExit uninitialize only what was initialized; if initialization fails,
    // creating the object is still tried.
    if (!plugin_initialized_) plugin_initialized_ = QB7Initialize();
    void* out = nullptr;
    if (QB7CreateClassObject(nullptr, "QB7Ras", &out) != QB7_OK || out == nullptr) {
      return kFailure;
    }
    ras_ = static_cast<QB7Ras*>(out);
  }
  // No connection exists yet, so disconnected_ alone starts set; any failure returns before a
  // worker starts, and ras_ is kept for the next call.
  if (!PrepareEvent(&stop_, false) || !PrepareEvent(&dial_request_, false) ||
      !PrepareEvent(&hang_request_, false) || !PrepareEvent(&connected_, false) ||
      !PrepareEvent(&disconnected_, true) || !PrepareEvent(&done_, false)) {
    return 0;
  }
  // Null arguments become empty strings; with an empty entry IsRasEnable is false and the worker
  // never dials.
  entry_ = entry != nullptr ? entry : "";
  user_ = user != nullptr ? user : "";
  password_ = password != nullptr ? password : "";
  // Set before the thread starts, so a second RasBegine sees it. The worker clears it when it
  // leaves its loop.
  worker_running_ = true;
  try {
    worker_ = std::thread(&CQB7DialUp::Worker, this);
  } catch (...) {
    worker_running_ = false;
    return 0;
  }
  return 1;
}

BOOL CQB7DialUp::IsRasEnable() {
  std::lock_guard<std::mutex> lock(mutex_);
  return worker_running_ && ras_ != nullptr && !entry_.empty();
}

uint32_t CQB7DialUp::RasExit() {
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Before any RasBegine, stop_ is empty and nothing is signalled, and no worker exists to join.
    if (stop_) platform::SetEvent(stop_.get());
    worker = std::move(worker_);
  }
  // Joined outside the mutex: the worker takes it to read the entry.
  if (worker.joinable()) worker.join();
  std::lock_guard<std::mutex> lock(mutex_);
  // The worker holds its own copy of this pointer, so it is destroyed only after the join.
  if (ras_ != nullptr) {
    ras_->Destroy();
    ras_ = nullptr;
  }
  if (plugin_initialized_) {
    QB7Uninitialize();
    plugin_initialized_ = false;
  }
  return 1;
}

// Called with the mutex held and ras_ non-null. The connection's own entry name wins over the
// stored one, and the text is cut to fit: name_size 4 and "ABCDEF" give "ABC" and a terminator.
void CQB7DialUp::CopyName(char* name, uint32_t name_size) {
  if (name == nullptr || name_size == 0) return;
  const char* current = ras_->CurrentEntry();
  const std::string text = current != nullptr ? current : entry_;
  const size_t length = std::min<size_t>(text.size(), name_size - 1);
  std::memcpy(name, text.data(), length);
  name[length] = '\0';
}

uint32_t CQB7DialUp::WaitRequest(uint32_t abort_count, const Handle* abort_handles, Handle state,
                                 uint32_t timeout_ms, uint32_t wake_mask, QB7WaitPump pump,
                                 int32_t cookie) {
  // A null array means no abort handles, and the count is capped.
  const uint32_t aborts =
      abort_handles == nullptr ? 0 : std::min(abort_count, kQB7DialUpMaxAbortHandles);
  const uint32_t mask = pump != nullptr ? wake_mask : 0;
  const qb7share::MessageCall on_messages = [&] {
    pump(cookie);
    return true;
  };
  // The index answered is below aborts for an abort handle, aborts for done_, and aborts + 1 for
  // the state event when one is given.
  if (state == nullptr) {
    return qb7share::WaitWithAborts(aborts, abort_handles, {done_.get()}, timeout_ms, mask,
                                    on_messages);
  }
  return qb7share::WaitWithAborts(aborts, abort_handles, {done_.get(), state}, timeout_ms, mask,
                                  on_messages);
}

bool CQB7DialUp::AwaitWorker(Handle request, Handle state, uint32_t abort_count,
                             const Handle* abort_handles, uint32_t timeout_ms, uint32_t wake_mask,
                             QB7WaitPump pump, int32_t cookie, uint32_t* result) {
  const uint32_t aborts =
      abort_handles == nullptr ? 0 : std::min(abort_count, kQB7DialUpMaxAbortHandles);
  // The wait's answers past the abort handles: the worker said done, or the state was reached.
  const uint32_t worker_done = aborts;
  // With two abort handles, done_ answers 2 and the state answers 3.
  const uint32_t state_reached = aborts + 1;
  uint32_t index =
      WaitRequest(abort_count, abort_handles, state, timeout_ms, wake_mask, pump, cookie);
  // The worker clears the request only just before it sets done_, so a request still set means the
  // state event predates it.
  if (index == state_reached && IsSet(request)) {
    // The state was already so before the worker took the request: wait for its answer.
    index = WaitRequest(abort_count, abort_handles, nullptr, timeout_ms, wake_mask, pump, cookie);
  }
  if (index == worker_done || index == state_reached) return true;
  // The first abort handle (index 0) gives 1. A timeout passes through as kWaitTimeout, and any
  // other wait result gives kFailure.
  if (index < aborts)
    *result = index + 1;
  else
    *result = index == platform::kWaitTimeout ? platform::kWaitTimeout : kFailure;
  return false;
}

uint32_t CQB7DialUp::RasDialToPPP(uint32_t abort_count, const Handle* abort_handles,
                                  uint32_t timeout_ms, uint32_t wake_mask, QB7WaitPump pump,
                                  int32_t cookie, char* name, uint32_t name_size) {
  Handle connected;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!worker_running_ || ras_ == nullptr) return kFailure;
    // An existing connection to the stored entry, or any live connection, is reported at once
    // without a request to the worker.
    if ((!entry_.empty() && ras_->FindConnection(entry_.c_str())) ||
        (ras_->HasConnection() && ras_->IsConnected())) {
      CopyName(name, name_size);
      return 0;
    }
    // done_ is cleared before the request is raised, so a done_ left by an earlier request is not
    // taken as this one's answer.
    platform::ResetEvent(done_.get());
    platform::SetEvent(dial_request_.get());
    // The handle is taken under the lock, but the wait runs without it, since the worker locks the
    // mutex to read the entry.
    connected = connected_.get();
  }
  uint32_t result = 0;
  if (!AwaitWorker(dial_request_.get(), connected, abort_count, abort_handles, timeout_ms,
                   wake_mask, pump, cookie, &result))
    return result;
  // The worker sets the state before it says done, and one wait may see both set; the
  // connection itself decides.
  std::lock_guard<std::mutex> lock(mutex_);
  if (ras_ == nullptr || !ras_->IsConnected()) return kFailure;
  CopyName(name, name_size);
  return 0;
}

uint32_t CQB7DialUp::RasHang(uint32_t abort_count, const Handle* abort_handles,
                             uint32_t timeout_ms, uint32_t wake_mask, QB7WaitPump pump,
                             int32_t cookie) {
  Handle disconnected;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!worker_running_ || ras_ == nullptr) return kFailure;
    // With no connection there is nothing to hang up, and no request is made.
    if (!ras_->HasConnection()) return 0;
    platform::ResetEvent(done_.get());
    platform::SetEvent(hang_request_.get());
    disconnected = disconnected_.get();
  }
  uint32_t result = 0;
  if (!AwaitWorker(hang_request_.get(), disconnected, abort_count, abort_handles, timeout_ms,
                   wake_mask, pump, cookie, &result))
    return result;
  std::lock_guard<std::mutex> lock(mutex_);
  return ras_ != nullptr && !ras_->HasConnection() ? 0 : kFailure;
}

// The opposite event is reset first, so this method never leaves both events set.
void CQB7DialUp::SetState(bool connected) {
  if (connected) {
    platform::ResetEvent(disconnected_.get());
    platform::SetEvent(connected_.get());
  } else {
    platform::ResetEvent(connected_.get());
    platform::SetEvent(disconnected_.get());
  }
}

void CQB7DialUp::Worker() {
  // ras_ and the events stay as they are while the worker runs: RasBegine refuses to start
  // another and RasExit joins this thread before it releases them.
  QB7Ras* const ras = ras_;
  // What the worker waits for, in this order.
  enum : uint32_t { kStopAsked, kDialAsked, kHangAsked, kRequestCount };
  const Handle requests[kRequestCount] = {stop_.get(), dial_request_.get(), hang_request_.get()};
  for (;;) {
    const uint32_t result =
        platform::WaitForMultipleObjects(kRequestCount, requests, kWorkerCheckMs);
    if (result == kDialAsked) {
      // Copies are taken under the mutex so that Dial runs without holding it.
      std::string entry, user, password;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        entry = entry_;
        user = user_;
        password = password_;
      }
      // An existing connection is kept only when it is live and on the same entry; otherwise it is
      // hung up before dialling.
      if (ras->HasConnection()) {
        const char* current = ras->CurrentEntry();
        if (current == nullptr || entry != current || !ras->IsConnected()) ras->HangUp();
      }
      if (!ras->HasConnection() && !entry.empty()) {
        platform::ScopedHandle cancel(platform::CreateEvent(nullptr, true, false));
        platform::ScopedHandle completion(platform::CreateEvent(nullptr, true, false));
        if (cancel && completion &&
            ras->Dial(entry.c_str(), user.c_str(), password.c_str(), cancel.get(),
                      completion.get())) {
          // A stop or a hang-up request cancels the dialling.
          enum : uint32_t { kStopWhileDialling, kHangWhileDialling, kDialEnded, kDialWaitCount };
          const Handle waits[kDialWaitCount] = {stop_.get(), hang_request_.get(),
                                                completion.get()};
          const uint32_t dialled =
              platform::WaitForMultipleObjects(kDialWaitCount, waits, platform::kInfinite);
          // Dialling is cancelled and its end awaited, so ras is not read mid-dial. The stop or
          // hang event stays set, so the next loop pass acts on it.
          if (dialled != kDialEnded) {
            platform::SetEvent(cancel.get());
            platform::WaitForSingleObject(completion.get(), platform::kInfinite);
          }
        }
      }
      // A dial that did not end connected is hung up, so no half-made connection remains.
      if (ras->IsConnected()) {
        SetState(true);
      } else {
        ras->HangUp();
        SetState(false);
      }
      // The request is cleared before done_ is set; AwaitWorker relies on this order to tell a
      // stale state event from an answer.
      platform::ResetEvent(dial_request_.get());
      platform::SetEvent(done_.get());
    } else if (result == kHangAsked) {
      ras->HangUp();
      SetState(false);
      platform::ResetEvent(hang_request_.get());
      platform::SetEvent(done_.get());
    } else if (result == platform::kWaitTimeout) {
      if (ras->HasConnection() && !ras->IsConnected()) {
        ras->HangUp();
        SetState(false);
      }
    } else {
      // Stop, or a wait that failed: nothing dialled here outlives the worker.
      ras->HangUp();
      SetState(false);
      platform::SetEvent(done_.get());
      break;
    }
  }
  // Clearing it lets RasBegine start a new worker, and dial and hang calls return kFailure
  // meanwhile.
  worker_running_ = false;
}

BOOL CQB7DialUp::SetSSLKeyFile(const char* path) {
  std::lock_guard<std::mutex> lock(g_key_file_mutex);
  try {
    g_key_file = path != nullptr ? path : "";
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return 1;
}

std::string CQB7DialUp::SSLKeyFile() {
  std::lock_guard<std::mutex> lock(g_key_file_mutex);
  // A copy is made under the lock, so a later SetSSLKeyFile does not change it.
  return g_key_file;
}
