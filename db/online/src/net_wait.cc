/*
 * Runs each transport operation to its end for an exchange, either on the caller's thread or on
 * the transport's worker, while watching the caller's abort handles, the timeout and the pump.
 * Init must succeed before Run. FailureResult then maps a failed outcome to the exchange's result.
 */
#include "net_wait.h"

#include <algorithm>

#include "plugin/qb7_objects.h"
#include "share/abortable_wait.h"

namespace qb7online {

using platform::Handle;

// Abort handles are capped at kQB7MaxAbortHandles. One handle without a pump stays synchronous,
// and that handle itself serves as the cancel event.
Waiter::Waiter(const QB7NetWait& wait) : wait_(wait) {
  abort_count_ =
      wait.abort_handles == nullptr ? 0 : std::min(wait.abort_count, kQB7MaxAbortHandles);
  asynchronous_ = abort_count_ > 1 || wait.pump != nullptr;
}

// Its own cancel event is made only when no caller handle can take that role, and the completion
// event only for asynchronous runs.
bool Waiter::Init() {
  if (asynchronous_ || abort_count_ == 0) {
    cancel_.Reset(platform::CreateEvent(nullptr, true, false));
    if (!cancel_) return false;
  }
  if (asynchronous_) {
    completion_.Reset(platform::CreateEvent(nullptr, true, false));
    if (!completion_) return false;
  }
  return true;
}

Outcome Waiter::RunOnCallerThread(const Operation& operation) {
  bool done = false;
  const Handle cancel = abort_count_ == 1 ? wait_.abort_handles[0] : cancel_.get();
  const bool ok = operation(cancel, nullptr, &done);
  if (ok && done) return Outcome::kDone;
  // A failed synchronous call counts as aborted only if the single abort handle is already
  // signalled at that moment, which the zero wait checks.
  if (abort_count_ == 1 && platform::WaitForSingleObject(cancel, 0) == platform::kWaitObject0) {
    abort_position_ = 0;
    return Outcome::kAborted;
  }
  return Outcome::kFailed;
}

Outcome Waiter::Run(const Operation& operation) {
  if (!asynchronous_) return RunOnCallerThread(operation);
  bool done = false;
  // Resetting first keeps the previous operation's completion from ending this wait.
  platform::ResetEvent(completion_.get());
  if (!operation(cancel_.get(), completion_.get(), &done)) return Outcome::kFailed;
  // The wait's answers past the abort handles: the operation ended, or the pump said stop.
  const uint32_t ended = abort_count_;
  const uint32_t pump_stopped = abort_count_ + 1;
  const bool message_wait = wait_.wake_mask != 0 && wait_.pump != nullptr;
  const auto pump_says_go_on = [&] { return wait_.pump(0, wait_.cookie) != 0; };
  for (;;) {
    const uint32_t result =
        qb7share::WaitWithAborts(abort_count_, wait_.abort_handles, {completion_.get()},
                                 wait_.timeout_ms, message_wait ? wait_.wake_mask : 0,
                                 pump_says_go_on);
    // The done flag is read only after completion is signalled, once the worker has written it.
    if (result == ended) return done ? Outcome::kDone : Outcome::kFailed;
    // Results below abort_count_ are the position of the signalled handle. Cancel waits for the
    // worker to stop before the position is reported.
    if (result < abort_count_) {
      abort_position_ = static_cast<int32_t>(result);
      Cancel();
      return Outcome::kAborted;
    }
    // On a timeout the pump decides. Nonzero waits another timeout_ms; without a pump, a timeout
    // cancels and gives kCancelled.
    if (result == platform::kWaitTimeout && wait_.pump != nullptr && pump_says_go_on()) continue;
    Cancel();
    return result == platform::kWaitTimeout || result == pump_stopped ? Outcome::kCancelled
                                                                       : Outcome::kFailed;
  }
}

// Waits without limit for completion, so the worker never outlives the Waiter's events and state.
void Waiter::Cancel() {
  platform::SetEvent(cancel_.get());
  platform::WaitForSingleObject(completion_.get(), platform::kInfinite);
}

namespace {

// Hands the transport's last error, when it has one, to the caller's callback.
void ReportError(QB7Base* transport, QB7NetErrorCall on_error) {
  if (on_error == nullptr || transport == nullptr) return;
  QB7Base* base = nullptr;
  if (!transport->QueryInterface("QB7LastError", &base) || base == nullptr) return;
  QB7Ptr<QB7LastError> error(static_cast<QB7LastError*>(base));
  on_error(error.get());
}

}  // namespace

// Only kAborted gives a negative result: handle 2 gives -2. Every other outcome reports the last
// error and gives 0.
int32_t FailureResult(Outcome outcome, const Waiter& waiter, QB7Base* transport,
                      QB7NetErrorCall on_error) {
  if (outcome == Outcome::kAborted) return -waiter.abort_position();
  ReportError(transport, on_error);
  return 0;
}

}  // namespace qb7online
