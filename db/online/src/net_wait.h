// Internal to the request layer: how an exchange waits for each transport operation, on the
// caller's thread or on the transport's worker with the caller's abort handles and pump.
#ifndef OVALIN_DB_ONLINE_SRC_NET_WAIT_H_
#define OVALIN_DB_ONLINE_SRC_NET_WAIT_H_

#include <cstdint>
#include <functional>

#include "online/qb7_request.h"
#include "platform/kernel_objects.h"

namespace qb7online {

// One transport operation: gets the cancel event, the completion event (null: synchronous) and
// the done flag; answers whether it was done (synchronous) or started.
using Operation =
    std::function<bool(platform::Handle cancel, platform::Handle completion, bool* done)>;

enum class Outcome { kDone, kFailed, kAborted, kCancelled };

class Waiter {
 public:
  explicit Waiter(const QB7NetWait& wait);

  // Makes the events; false when that fails.
  bool Init();
  // Runs one operation to its end. kAborted sets abort_position().
  Outcome Run(const Operation& operation);
  int32_t abort_position() const { return abort_position_; }

 private:
  Outcome RunOnCallerThread(const Operation& operation);
  // Stops the running operation and waits for it to end, so that nothing of it outlives us.
  void Cancel();

  const QB7NetWait& wait_;
  uint32_t abort_count_ = 0;
  bool asynchronous_ = false;
  platform::ScopedHandle cancel_;
  platform::ScopedHandle completion_;
  int32_t abort_position_ = 0;
};

// The result of an exchange that ended with `outcome` (not kDone): the negated abort position,
// or 0 after the transport's last error went to `on_error`.
int32_t FailureResult(Outcome outcome, const Waiter& waiter, QB7Base* transport,
                      QB7NetErrorCall on_error);

}  // namespace qb7online

#endif  // OVALIN_DB_ONLINE_SRC_NET_WAIT_H_
