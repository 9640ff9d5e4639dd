/*
 * Moves a connection's bytes for the plugin's network objects. Transport runs one operation at a
 * time, either on the caller's thread or on a worker thread that the first asynchronous request
 * starts. Channel wraps the socket, either plain or through an active TlsSession, with an event
 * that reports readiness, and the BodySink classes take a received body into memory, a named file
 * or the caller's file object. Prepare stores the operation's kind, events, done flag and timeout,
 * then either calls Run itself or signals start_event_ for WorkerMain. Every wait goes through
 * WaitFor, which also watches stop_event_ and the caller's abort event. The loops call the socket
 * until it would block, then wait on the channel's event.
 */
#include "transport.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/file.h"

namespace qb7net {

using platform::Handle;

// A function-local static: it is built on the first call (with thread-safe initialisation in
// C++11) and shared by every caller in the process.
qb7::LiveObjects& NetLiveObjects() {
  static qb7::LiveObjects live;
  return live;
}

// ---- Body sinks ----------------------------------------------------------------------------

namespace {

// Collects the body in the caller's QB7Malloc block, growing it as chunks arrive and cutting it to
// the exact size in Close. QB7Malloc sizes are uint32_t, so a body larger than UINT32_MAX bytes
// fails with kErrorNoMemory. capacity_ starts at 0, so the first Append allocates even when the
// caller's block already holds memory.
class MemorySink final : public BodySink {
 public:
  explicit MemorySink(QB7Malloc* memory) : memory_(memory) {}

  int32_t Append(const char* data, size_t length) override {
    const uint64_t needed = total_ + length;
    // needed is summed in 64 bits, so it cannot wrap before this check.
    if (needed > UINT32_MAX) return kErrorNoMemory;
    if (needed > capacity_) {
      // Grown by doubling, so a large body is not copied once per chunk.
      uint64_t capacity = std::max<uint64_t>(needed, std::min<uint64_t>(capacity_ * 2, UINT32_MAX));
      void* block = capacity_ == 0 ? memory_->Alloc(static_cast<uint32_t>(capacity))
                                   : memory_->ReAlloc(static_cast<uint32_t>(capacity));
      if (block == nullptr) return kErrorNoMemory;
      capacity_ = capacity;
    }
    // GetData is read after any growth, so the copy goes into the current block.
    std::memcpy(static_cast<char*>(memory_->GetData()) + total_, data, length);
    total_ = needed;
    return 0;
  }

  // A block of exactly the body's size is left alone. Otherwise it is resized to total: for
  // example, a capacity of 131072 holding a 70000-byte body becomes 70000 bytes. A failed resize
  // counts only when this sink allocated the block.
  int32_t Close(uint64_t total) override {
    if (capacity_ != 0 && capacity_ == total) return 0;
    // Also shrinks a block the caller brought when nothing arrived; no block, nothing to do.
    if (memory_->ReAlloc(static_cast<uint32_t>(total)) == nullptr && capacity_ != 0) {
      return kErrorNoMemory;
    }
    return 0;
  }

 private:
  QB7Malloc* const memory_;
  uint64_t capacity_ = 0;
  uint64_t total_ = 0;
};

// Writes the body to the file named by path. ReceiveBody calls Open before any Append. A failed
// open and a failed write both report kErrorLocalFile, and Close always reports success.
class FileSink final : public BodySink {
 public:
  explicit FileSink(std::string path) : path_(std::move(path)) {}

  int32_t Open() override {
    const uint32_t mode = platform::kModeWrite | platform::kModeCreate | platform::kShareDenyWrite;
    return file_.Open(path_, mode) ? 0 : kErrorLocalFile;
  }
  int32_t Append(const char* data, size_t length) override {
    return file_.Write(data, static_cast<uint32_t>(length)) ? 0 : kErrorLocalFile;
  }
  int32_t Close(uint64_t /*total*/) override {
    file_.Close();
    return 0;
  }

 private:
  std::string path_;
  platform::File file_;
};

// The caller's own file object is left open: the caller goes on with it (cuts it where the body
// ended, flushes it, reads it back).
class FileObjectSink final : public BodySink {
 public:
  explicit FileObjectSink(QB7File* file) : file_(file) {}

  // A short write counts as a failure, and the file object's own error is translated into the code
  // returned.
  int32_t Append(const char* data, size_t length) override {
    const uint32_t count = static_cast<uint32_t>(length);
    if (file_->Write(const_cast<char*>(data), count) != count) {
      return FileObjectErrorCode(file_->GetLastError());
    }
    return 0;
  }
  int32_t Close(uint64_t /*total*/) override { return 0; }

 private:
  QB7File* const file_;
};

}  // namespace

// Translates the file object's error enum into the platform's FileError numbers, which then serve
// as the operation's error code. A write that failed while the object reports none gives
// kErrorLocalFile instead. A value outside the switch keeps kGeneric.
int32_t FileObjectErrorCode(QB7File::Error error) {
  using platform::FileError;
  FileError file_error = FileError::kGeneric;
  switch (error) {
    case QB7File::none: return kErrorLocalFile;
    case QB7File::generic: file_error = FileError::kGeneric; break;
    case QB7File::fileNotFound: file_error = FileError::kFileNotFound; break;
    case QB7File::badPath: file_error = FileError::kBadPath; break;
    case QB7File::tooManyOpenFiles: file_error = FileError::kTooManyOpenFiles; break;
    case QB7File::accessDenied: file_error = FileError::kAccessDenied; break;
    case QB7File::invalidFile: file_error = FileError::kInvalidFile; break;
    case QB7File::directoryFull: file_error = FileError::kDirectoryFull; break;
    case QB7File::badSeek: file_error = FileError::kBadSeek; break;
    case QB7File::hardIO: file_error = FileError::kHardIO; break;
    case QB7File::sharingViolation: file_error = FileError::kSharingViolation; break;
    case QB7File::lockViolation: file_error = FileError::kLockViolation; break;
    case QB7File::diskFull: file_error = FileError::kDiskFull; break;
    case QB7File::endOfFile: file_error = FileError::kEndOfFile; break;
  }
  return static_cast<int32_t>(file_error);
}

std::unique_ptr<BodySink> MakeMemorySink(QB7Malloc* memory) {
  return std::make_unique<MemorySink>(memory);
}

std::unique_ptr<BodySink> MakeFileSink(const std::string& path) {
  return std::make_unique<FileSink>(path);
}

std::unique_ptr<BodySink> MakeFileObjectSink(QB7File* file) {
  return std::make_unique<FileObjectSink>(file);
}

ReceiveTarget::ReceiveTarget(const char* path, QB7Malloc* memory, QB7File* file,
                             uint32_t expected_size)
    : memory(memory), file(file), expected_size(expected_size) {
  // path is left unset when null, and MakeSink tests exactly that.
  if (path != nullptr) this->path = std::string(path);
}

// Picks one sink. A path wins over memory, and memory wins over the file object: given both a path
// and a memory block, the body goes to the file. With neither, the file object is used as passed.
std::unique_ptr<BodySink> ReceiveTarget::MakeSink() const {
  if (path) return MakeFileSink(*path);
  if (memory != nullptr) return MakeMemorySink(memory);
  return MakeFileObjectSink(file);
}

// ---- Channel -------------------------------------------------------------------------------

Channel::Channel(Transport& transport, QB7Socket& socket, TlsSession* tls, uint32_t mask)
    : transport_(transport),
      socket_(socket),
      tls_(tls != nullptr && tls->active() ? tls : nullptr) {
  // tls_ is kept only for an active session, so a session that is set up but not attached sends
  // plain bytes. A failure to make or select the event is kept in error_; ResolveAndConnect and
  // ReceiveToTarget check error() before using the channel.
  SocketEventService* service = socket.service();
  event_ = service->CreateEvent();
  if (event_ == nullptr) {
    error_ = static_cast<int32_t>(platform::GetLastError());
    return;
  }
  // Over TLS a read may have to write (and the other way round).
  if (tls_ != nullptr) mask |= kFdRead | kFdWrite;
  if (socket.EventSelect(event_, mask) != 0)
    error_ = static_cast<int32_t>(platform::GetLastError());
}

// The event is closed through the same service that created it, and only when it was made.
Channel::~Channel() {
  if (event_ != nullptr) socket_.service()->CloseEvent(event_);
}

// Turns a TLS call's result into the plain socket contract. A result of 0 or more is returned as
// is. A want-read or want-write becomes -1 with would-block, so callers wait on the event as they
// would for a plain socket. Other failures are logged by Classify and given the most precise code
// available: the refused certificate first, then the last socket error, then a reset for a
// system-call error or a close, else aborted. For example, a self-signed server yields
// kCertErrorUntrustedRoot rather than a reset.
int Channel::TlsResult(int result, int kind, int32_t* error) {
  if (result >= 0) return result;
  if (kind == TlsSession::kWantRead || kind == TlsSession::kWantWrite) {
    *error = platform::kWsaeWouldBlock;
    return -1;
  }
  TlsSession::Classify(kind);
  if (tls_->certificate_error() != 0) {
    *error = tls_->certificate_error();
  } else if (tls_->socket_error() != 0 && tls_->socket_error() != platform::kWsaeWouldBlock) {
    *error = tls_->socket_error();
  } else if (kind == TlsSession::kSyscall || kind == TlsSession::kClosed) {
    *error = platform::kWsaeConnReset;
  } else {
    *error = platform::kWsaeConnAborted;
  }
  return -1;
}

// Returns the bytes read, 0 when the peer closed, or -1 with *error set. *error is cleared first,
// so a success leaves 0.
int Channel::Receive(void* buffer, size_t length, int32_t* error) {
  *error = 0;
  if (tls_ != nullptr) {
    int kind = 0;
    // The TLS calls take int lengths, so at most 1 << 20 bytes are asked for at once; callers loop
    // for the rest.
    const int n = tls_->Read(buffer, static_cast<int>(std::min<size_t>(length, 1 << 20)), &kind);
    return TlsResult(n, kind, error);
  }
  const int n = socket_.Receive(buffer, length);
  if (n < 0) *error = static_cast<int32_t>(platform::GetLastError());
  return n;
}

// Like Receive, but the bytes stay queued to be read again; the same 1 << 20 cap applies over TLS.
int Channel::Peek(void* buffer, size_t length, int32_t* error) {
  *error = 0;
  if (tls_ != nullptr) {
    int kind = 0;
    const int n = tls_->Peek(buffer, static_cast<int>(std::min<size_t>(length, 1 << 20)), &kind);
    return TlsResult(n, kind, error);
  }
  const int n = socket_.Peek(buffer, length);
  if (n < 0) *error = static_cast<int32_t>(platform::GetLastError());
  return n;
}

// A send may move fewer bytes than given, over TLS at most 1 << 20 at once; SendAll loops over the
// remainder.
int Channel::Send(const void* data, size_t length, int32_t* error) {
  *error = 0;
  if (tls_ != nullptr) {
    int kind = 0;
    const int n = tls_->Write(data, static_cast<int>(std::min<size_t>(length, 1 << 20)), &kind);
    return TlsResult(n, kind, error);
  }
  const int n = socket_.Send(data, length);
  if (n < 0) *error = static_cast<int32_t>(platform::GetLastError());
  return n;
}

// Waits until the channel's event fires or a stop, abort or timeout ends the wait, then reads
// which network events fired and their error codes into events.
int32_t Channel::Wait(NetworkEvents* events) {
  const int32_t error = transport_.WaitFor(event_);
  if (error != 0) return error;
  if (socket_.EnumNetworkEvents(event_, events) != 0) {
    return static_cast<int32_t>(platform::GetLastError());
  }
  return 0;
}

// ---- Transport -----------------------------------------------------------------------------

Transport::Transport() = default;

Transport::~Transport() = default;

// Stop comes first and abort second, and either one yields kWsaeIntr. timeout_ms_ bounds each wait
// on its own: every call here starts the timeout again, so a long transfer that keeps making
// progress never times out.
int32_t Transport::WaitFor(Handle event) {
  Handle handles[3] = {stop_event_.get(), abort_event_, event};
  const uint32_t result = platform::WaitForMultipleObjects(3, handles, timeout_ms_);
  switch (result) {
    case platform::kWaitObject0:
    case platform::kWaitObject0 + 1: return platform::kWsaeIntr;
    case platform::kWaitObject0 + 2: return 0;
    case platform::kWaitTimeout: return platform::kWsaeTimedOut;
    default: return platform::kWsaSysCallFailure;
  }
}

// A zero-timeout poll of the stop and abort events. The loops call it between successful chunks so
// that a transfer that never blocks can still be stopped or aborted.
int32_t Transport::CheckInterrupted() {
  Handle handles[2] = {stop_event_.get(), abort_event_};
  const uint32_t result = platform::WaitForMultipleObjects(2, handles, 0);
  if (result == platform::kWaitObject0 || result == platform::kWaitObject0 + 1) {
    return platform::kWsaeIntr;
  }
  return 0;
}

// Shuts down both directions before closing, so the peer sees the connection end.
void Transport::CloseControlSocket() {
  if (socket_.valid()) {
    socket_.Shutdown(platform::ShutdownHow::kBoth);
    socket_.Close();
  }
}

// Checks the arguments, creates and binds the socket, makes the control events, and hands the rest
// to Prepare. The host and port are recorded only once Prepare accepts the operation, through the
// record callback. An existing socket refuses a second connect with kWsaeNotConn.
bool Transport::StartConnect(int kind, const char* host, uint16_t port,
                             const char* local_address, uint16_t local_port, void* abort_event,
                             void* completion_event, bool* done, uint32_t timeout_ms) {
  // Cleared first, so the caller sees false after every early failure.
  if (done != nullptr) *done = false;
  if (socket_.valid()) return Fail(platform::kWsaeNotConn);
  if (host == nullptr || host[0] == '\0') return Fail(platform::kWsaeInval);
  platform::SocketAddress local;
  if (local_address != nullptr && !platform::ParseIpv4(local_address, &local.ip)) {
    return Fail(platform::kWsaeInval);
  }
  local.port = local_port;
  // A failure here tears everything down with DisconnectAll before reporting, so the next
  // StartConnect starts without a socket.
  if (socket_.Create() != 0 || socket_.Bind(local) != 0) {
    const int32_t error = static_cast<int32_t>(platform::GetLastError());
    DisconnectAll();
    return Fail(error);
  }
  if (!ResetControlEvents()) {
    DisconnectAll();
    return false;
  }
  // The callback captures host_text by reference, and Prepare runs it before returning, while
  // host_text still lives.
  const std::string host_text = host;
  return Prepare(kind, abort_event, completion_event, done, timeout_ms, [&] {
    ClearArguments();
    host_ = host_text;
    port_ = port;
  });
}

// Both control events are created unsignalled on first use and reset on later connects. A stop
// left signalled by an earlier StopWorker would otherwise end the new operation's first wait with
// kWsaeIntr.
bool Transport::ResetControlEvents() {
  for (platform::ScopedHandle* event : {&stop_event_, &start_event_}) {
    if (*event) {
      if (!platform::ResetEvent(event->get())) return Fail(kErrorNoMemory);
    } else {
      event->Reset(platform::CreateEvent(nullptr, true, false));
      if (!*event) return Fail(kErrorNoMemory);
    }
  }
  return true;
}

// The common start of every operation. A socket must exist and an abort event is required. With a
// completion event, the worker thread is started if none runs and must still be alive. A signalled
// start_event_ means an operation is still running, so a second one gets kWsaeInProgress. The
// parameters are then stored and record runs. With a completion event the worker is woken and the
// call returns at once; otherwise Run executes on the caller's thread.
bool Transport::Prepare(int kind, void* abort_event, void* completion_event, bool* done,
                        uint32_t timeout_ms, const std::function<void()>& record) {
  if (done != nullptr) *done = false;
  if (!socket_.valid()) return Fail(platform::kWsaeNotSock);
  if (abort_event == nullptr) return Fail(platform::kWsaeInval);
  if (completion_event != nullptr) {
    if (!platform::ResetEvent(completion_event)) {
      DisconnectAll();
      return Fail(kErrorNoMemory);
    }
    if (!worker_.joinable()) {
      // Cleared before the thread starts, so the check below cannot see a value left by an earlier
      // worker.
      worker_ended_.store(false);
      try {
        worker_ = std::thread([this] { WorkerMain(); });
      } catch (...) {
        DisconnectAll();
        return Fail(kErrorNoMemory);
      }
    }
    // A worker that has ended no longer waits on start_event_, so an asynchronous request is
    // refused rather than left hanging.
    if (worker_ended_.load()) return Fail(platform::kWsaeConnReset);
  }
  // start_event_ is made only by ResetControlEvents, which only StartConnect calls.
  if (!start_event_) return Fail(platform::kWsaeNotSock);  // never connected
  if (platform::WaitForSingleObject(start_event_.get(), 0) == platform::kWaitObject0) {
    return Fail(platform::kWsaeInProgress);
  }
  // The fields are written before start_event_ is set, and the worker reads them only after its
  // wait on that event returns.
  completion_event_ = completion_event;
  abort_event_ = abort_event;
  done_ = done;
  kind_ = kind;
  timeout_ms_ = timeout_ms;
  set_last_error(0);
  record();
  if (completion_event != nullptr) {
    if (!platform::SetEvent(start_event_.get())) {
      // The completion event is signalled even on failure, so a caller waiting on it does not wait
      // for ever.
      platform::SetEvent(completion_event);
      return Fail(kErrorNoMemory);
    }
    return true;
  }
  // Without a completion event the operation runs here, and done is set only on success.
  const bool ok = Run(kind);
  if (ok && done != nullptr) *done = true;
  return ok;
}

// Waits for stop or start in 2-second slices. On start it runs the stored operation and sets *done
// on success. It clears the per-operation events and start_event_, which lets Prepare accept the
// next operation, and only then signals completion, so a caller woken by that event can start
// again at once. On stop, or when the wait fails, it records kWsaSysCallFailure, signals any
// pending completion and exits.
void Transport::WorkerMain() {
  for (;;) {
    Handle handles[2] = {stop_event_.get(), start_event_.get()};
    const uint32_t result = platform::WaitForMultipleObjects(2, handles, 2000);
    if (result == platform::kWaitTimeout) continue;
    if (result == platform::kWaitObject0 + 1) {
      const bool ok = Run(kind_);
      if (ok && done_ != nullptr) *done_ = true;
      Handle completion = completion_event_;
      completion_event_ = nullptr;
      abort_event_ = nullptr;
      platform::ResetEvent(start_event_.get());
      if (completion != nullptr) platform::SetEvent(completion);
      continue;
    }
    // Stopped (or the wait itself failed).
    set_last_error(platform::kWsaSysCallFailure);
    if (completion_event_ != nullptr) platform::SetEvent(completion_event_);
    completion_event_ = nullptr;
    break;
  }
  worker_ended_.store(true);
}

// Signals stop and joins. worker_ is reset to an empty thread so joinable() is false and Prepare
// starts a new worker. stop_event_ stays signalled until the next ResetControlEvents.
void Transport::StopWorker() {
  if (!worker_.joinable()) return;
  platform::SetEvent(stop_event_.get());
  worker_.join();
  worker_ = std::thread();
}

// ---- Loops ---------------------------------------------------------------------------------

int32_t Transport::ResolveAndConnect(QB7Socket& socket, const std::string& host, uint16_t port) {
  // A dotted address is used as is. A name is looked up through the socket's service into a
  // 1024-byte buffer, room for 256 addresses, and only the first address is tried. The lookup is
  // cancelled and its handle closed whether it succeeded or not.
  uint32_t ip = 0;
  if (!platform::ParseIpv4(host, &ip)) {
    SocketEventService* service = socket.service();
    uint32_t addresses[1024 / sizeof(uint32_t)];
    Handle lookup = service->StartLookup(host.c_str(), addresses, sizeof(addresses));
    if (lookup == nullptr) return static_cast<int32_t>(platform::GetLastError());
    int32_t error = WaitFor(lookup);
    if (error == 0) {
      int32_t length = 0;
      if (service->LookupResult(lookup, &error, &length) != 0) {
        error = static_cast<int32_t>(platform::GetLastError());
      } else if (error == 0 && length < static_cast<int32_t>(sizeof(uint32_t))) {
        error = platform::kWsaNoData;
      }
      ip = addresses[0];
    }
    service->CancelLookup(lookup);
    platform::CloseHandle(lookup);
    if (error != 0) return error;
  }

  // Watches for connect and close. On this event-driven socket Connect usually reports
  // would-block, and the outcome then arrives as the connect event's error code, which is 0 on
  // success.
  Channel channel(*this, socket, nullptr, kFdConnect | kFdClose);
  if (channel.error() != 0) return channel.error();
  if (socket.Connect(platform::SocketAddress{ip, port}) == 0) return 0;
  int32_t error = static_cast<int32_t>(platform::GetLastError());
  if (error != platform::kWsaeWouldBlock) return error;
  for (;;) {
    NetworkEvents events;
    error = channel.Wait(&events);
    if (error != 0) return error;
    if (events.network_events & kFdConnect) return events.error_code[kFdConnectBit];
    if (events.network_events & kFdClose) {
      const int32_t code = events.error_code[kFdCloseBit];
      return code != 0 ? code : platform::kWsaeConnReset;
    }
  }
}

// Sends until length bytes are gone. *sent counts the bytes accepted even when a failure ends the
// loop, so the caller can tell how far it got. On would-block it waits for write or close; a write
// event carrying an error, or a close, ends the loop with that code, and a close without a code
// becomes a reset.
int32_t Transport::SendAll(Channel& channel, const void* data, size_t length, size_t* sent) {
  *sent = 0;
  const char* bytes = static_cast<const char*>(data);
  while (*sent < length) {
    int32_t error = 0;
    const int n = channel.Send(bytes + *sent, length - *sent, &error);
    if (n > 0) {
      *sent += static_cast<size_t>(n);
      // The poll runs only while bytes remain, so a completed send is never reported as
      // interrupted.
      if (*sent < length && (error = CheckInterrupted()) != 0) return error;
      continue;
    }
    // A send that moves nothing is treated as a dropped connection, which also keeps the loop from
    // spinning.
    if (n == 0) return platform::kWsaeConnReset;
    if (error != platform::kWsaeWouldBlock) return error;
    NetworkEvents events;
    error = channel.Wait(&events);
    if (error != 0) return error;
    if ((events.network_events & kFdWrite) && events.error_code[kFdWriteBit] != 0) {
      return events.error_code[kFdWriteBit];
    }
    if (events.network_events & kFdClose) {
      const int32_t code = events.error_code[kFdCloseBit];
      return code != 0 ? code : platform::kWsaeConnReset;
    }
  }
  return 0;
}

// Reads into the sink until expected bytes have arrived, or with 0 until the peer closes. When
// Open or the buffer allocation fails, the loop is skipped, but Close still runs with the count
// received. The loop's error is reported ahead of Close's.
int32_t Transport::ReceiveBody(Channel& channel, BodySink& sink, uint32_t expected) {
  int32_t error = sink.Open();
  uint64_t total = 0;
  bool closed = false;
  const std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBodyChunkSize]);
  if (buffer == nullptr && error == 0) error = kErrorNoMemory;
  while (error == 0) {
    if (expected != 0 && total >= expected) break;
    // Never asks for more than is left: with 1000 bytes left and a larger chunk size, only 1000
    // are requested, so no bytes past the body are taken from the socket.
    const size_t chunk =
        expected != 0 ? std::min<uint64_t>(kBodyChunkSize, expected - total) : kBodyChunkSize;
    const int n = channel.Receive(buffer.get(), chunk, &error);
    if (n > 0) {
      error = sink.Append(buffer.get(), static_cast<size_t>(n));
      total += static_cast<uint64_t>(n);
      if (error == 0 && (expected == 0 || total < expected)) error = CheckInterrupted();
      continue;
    }
    // With a body of unknown length, the peer's close is the normal end, not an error.
    if (n == 0) break;  // the peer closed: what arrived is the body
    if (error != platform::kWsaeWouldBlock) break;
    error = 0;
    // A close event was seen earlier, and a would-block after it means everything queued before
    // the close has been read.
    if (closed) break;  // nothing more will come
    NetworkEvents events;
    error = channel.Wait(&events);
    if (error != 0) break;
    // A read event with an error ends the loop. A close only sets closed and keeps reading what is
    // queued, unless it carries an error code, which ends the loop with that code.
    if ((events.network_events & kFdRead) && events.error_code[kFdReadBit] != 0) {
      error = events.error_code[kFdReadBit];
    } else if (events.network_events & kFdClose) {
      closed = true;
      error = events.error_code[kFdCloseBit];
    }
  }
  const int32_t close_error = sink.Close(total);
  return error != 0 ? error : close_error;
}

// The sink is made before the channel, so when the channel fails the sink is still closed with 0
// bytes. A memory sink then shrinks any block the caller brought.
int32_t Transport::ReceiveToTarget(QB7Socket& socket, TlsSession* tls,
                                   const ReceiveTarget& target) {
  const std::unique_ptr<BodySink> sink = target.MakeSink();
  Channel channel(*this, socket, tls, kFdRead | kFdClose);
  if (channel.error() != 0) {
    sink->Close(0);
    return channel.error();
  }
  return ReceiveBody(channel, *sink, target.expected_size);
}

}  // namespace qb7net
