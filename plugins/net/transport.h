// What the HTTP and FTP transports share: the operation model (checks, synchronous run or the
// worker thread, the done flag and the completion event), the waits on the stop event, the
// caller's abort event and a socket event, and the loops that move bytes over a socket (and
// TLS when it is active).
//
// Error codes are those of the socket layer: 10004 a stop or abort event ended a wait, 10060 a
// wait ran out of time, 10107 a wait failed or the worker stopped, 10036 an operation is already
// running, 10022 a missing argument, 10024 a local file failed, 10054 the peer closed early; a
// file object that refused a write gives its own file error (1 to 13, see FileObjectErrorCode).
#ifndef OVALIN_PLUGINS_NET_TRANSPORT_H_
#define OVALIN_PLUGINS_NET_TRANSPORT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/kernel_objects.h"
#include "platform/socket.h"
#include "plugin/qb7_interfaces.h"
#include "plugin/qb7_objects.h"
#include "qb7_socket.h"
#include "socket_events.h"
#include "tls_session.h"

namespace qb7net {

// The plug-in's live objects, for qb7_can_unloadnow.
qb7::LiveObjects& NetLiveObjects();

inline constexpr uint32_t kDefaultTimeoutMs = 10000;
inline constexpr size_t kChunkSize = 4096;
// A body arrives in chunks of up to this much: one receive call and one write per chunk, so a
// large body costs few calls.
inline constexpr size_t kBodyChunkSize = 64 * 1024;
inline constexpr int32_t kErrorLocalFile = platform::kWsaeMfile;  // 10024

// Where a received body goes. Close is always called once at the end, also after a failure.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual int32_t Open() { return 0; }
  virtual int32_t Append(const char* data, size_t length) = 0;
  virtual int32_t Close(uint64_t total) = 0;
};
// A QB7Malloc block: allocated on the first chunk, grown as bytes arrive, and resized to the
// exact total at the end (left alone when nothing arrived).
std::unique_ptr<BodySink> MakeMemorySink(QB7Malloc* memory);
// A file created (or truncated) at the start; what arrived before a failure stays in it.
std::unique_ptr<BodySink> MakeFileSink(const std::string& path);
// A QB7File the caller gave: written chunk by chunk and left open at the end (it is the caller's).
// A failed write ends the receive with FileObjectErrorCode of the object's last error.
std::unique_ptr<BodySink> MakeFileObjectSink(QB7File* file);
// The last error of a receive whose file-object write failed: the file error that the object
// reported (the platform's file error number, 1 to 13), or 10024 when it reported none.
int32_t FileObjectErrorCode(QB7File::Error error);

// Where a receive puts its body: a file at `path`, else the `memory` block, else the `file`
// object; `expected_size` 0 reads until the peer closes.
struct ReceiveTarget {
  ReceiveTarget() = default;
  ReceiveTarget(const char* path, QB7Malloc* memory, QB7File* file, uint32_t expected_size);

  // False when the caller named no place at all.
  bool given() const { return path.has_value() || memory != nullptr || file != nullptr; }
  std::unique_ptr<BodySink> MakeSink() const;

  std::optional<std::string> path;
  QB7Malloc* memory = nullptr;
  QB7File* file = nullptr;
  uint32_t expected_size = 0;
};

class Transport;

// One socket (and its TLS, when active) for the length of one loop: a socket event selected for
// `mask` while the channel lives.
class Channel {
 public:
  Channel(Transport& transport, QB7Socket& socket, TlsSession* tls, uint32_t mask);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // 0, or why the event could not be made or selected.
  int32_t error() const { return error_; }
  // Bytes moved (> 0); 0 when the peer closed; -1 with *error (10035: wait and try again).
  int Receive(void* buffer, size_t length, int32_t* error);
  int Peek(void* buffer, size_t length, int32_t* error);
  int Send(const void* data, size_t length, int32_t* error);
  // Waits for the socket event and takes its network events. 0 or the wait's error.
  int32_t Wait(NetworkEvents* events);

 private:
  int TlsResult(int result, int kind, int32_t* error);

  Transport& transport_;
  QB7Socket& socket_;
  TlsSession* const tls_;
  platform::Handle event_ = nullptr;
  int32_t error_ = 0;
};

class Transport {
 public:
  int32_t last_error() const { return last_error_.load(); }
  void set_last_error(int32_t code) { last_error_.store(code); }

  // For the waits of a loop: stop event, abort event, `event`, with the operation's time-out.
  int32_t WaitFor(platform::Handle event);
  // Stop or abort set (tested without waiting): 10004; else 0.
  int32_t CheckInterrupted();

 protected:
  Transport();
  // Subclasses call StopWorker() (through their disconnect) in their own destructor: the worker
  // runs their operations.
  virtual ~Transport();

  // Runs the recorded operation of `kind` on the calling thread.
  virtual bool Run(int kind) = 0;
  // The object's disconnect (used when preparing an operation fails badly).
  virtual void DisconnectAll() = 0;
  // Forgets the arguments of the last recorded operation, all but host_ and port_ (a TLS start
  // after the connect still names the host).
  virtual void ClearArguments() = 0;

  // Preparing an operation: clears the done flag; checks the socket and the abort event; in
  // asynchronous mode resets the completion event and starts the worker; refuses a second
  // operation (10036); then `record` stores the arguments, and the operation runs now or on the
  // worker. False with the last error set when it failed (or could not start).
  bool Prepare(int kind, void* abort_event, void* completion_event, bool* done, uint32_t timeout_ms,
               const std::function<void()>& record);
  bool Fail(int32_t code) {
    set_last_error(code);
    return false;
  }
  // An argument missing before anything was prepared: done cleared, 10022.
  bool FailMissingArgument(bool* done) {
    if (done != nullptr) *done = false;
    return Fail(platform::kWsaeInval);
  }
  // Creates the stop and start events, or resets them. False (error 8) when that fails.
  bool ResetControlEvents();
  // Both transports' Connect, recorded as operation `kind`: the arguments checked, the socket
  // made and bound to the local address, the control events reset, then host_ and port_ stored
  // for the run. False with the last error set (and the object disconnected when the socket or
  // the events could not be made).
  bool StartConnect(int kind, const char* host, uint16_t port, const char* local_address,
                    uint16_t local_port, void* abort_event, void* completion_event, bool* done,
                    uint32_t timeout_ms);
  // Signals stop and waits for the worker to end.
  void StopWorker();
  // Shuts the connection down both ways and closes it, when there is one.
  void CloseControlSocket();

  // Resolves `host` (dotted text as is, else a lookup) and connects `socket` (already made).
  int32_t ResolveAndConnect(QB7Socket& socket, const std::string& host, uint16_t port);
  // Sends all `length` bytes; *sent tells how many went. 0 or the error.
  int32_t SendAll(Channel& channel, const void* data, size_t length, size_t* sent);
  // Receives a body into `sink` (expected 0: until the peer closes). 0 or the error.
  int32_t ReceiveBody(Channel& channel, BodySink& sink, uint32_t expected);
  // Receives a body over `socket` (through `tls` when active) into `target`; the sink is closed
  // also when the channel cannot be made. 0 or the error.
  int32_t ReceiveToTarget(QB7Socket& socket, TlsSession* tls, const ReceiveTarget& target);

  QB7Socket socket_;
  platform::ScopedHandle stop_event_;
  platform::ScopedHandle start_event_;
  // The running operation.
  platform::Handle abort_event_ = nullptr;
  platform::Handle completion_event_ = nullptr;
  bool* done_ = nullptr;
  int kind_ = 0;
  uint32_t timeout_ms_ = kDefaultTimeoutMs;
  // Where the last Connect went.
  std::string host_;
  uint16_t port_ = 0;

 private:
  void WorkerMain();

  std::thread worker_;
  std::atomic<bool> worker_ended_{false};
  std::atomic<int32_t> last_error_{0};
};

// The QB7LastError sub-object of a transport.
template <class Owner>
class LastErrorPart : public QB7LastError {
 public:
  explicit LastErrorPart(Owner* owner) : owner_(owner) {}
  bool QueryInterface(const char* name, QB7Base** out) override {
    return owner_->QueryInterface(name, out);
  }
  void Destroy() override { owner_->Destroy(); }
  int32_t GetLastError() override { return owner_->last_error(); }
  void SetLastError(int32_t code) override { owner_->set_last_error(code); }
  int32_t Reserved(uint32_t, uint32_t) override { return 0; }

 private:
  Owner* const owner_;
};

}  // namespace qb7net

#endif  // OVALIN_PLUGINS_NET_TRANSPORT_H_
