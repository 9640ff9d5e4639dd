/*
 * Implements the byte transport behind QB7Http. Each public call checks its arguments and records
 * them through Prepare under an operation kind, and Run later sends that kind to a Run* method
 * that reads the recorded fields and reports errors through Fail. Connect resolves and connects
 * the socket, and starts a client handshake at once if TLS was already set up. SendRequest* writes
 * a completed head and an optional body from a file or from memory, then reads the response head
 * byte-exact. The body stays queued on the socket for a later Receive* call to deliver into its
 * target.
 */
#include "qb7_http.h"

#include <algorithm>
#include <cstring>

#include "platform/file.h"

namespace qb7net {

CQB7Http::CQB7Http(qb7::Lifetime lifetime) : Object(lifetime, &NetLiveObjects()) {}

// Disconnect ends the worker, the TLS session and the socket before the members are destroyed.
CQB7Http::~CQB7Http() { Disconnect(); }

// QB7LastError is answered by the separate last_error_part_ member, not by this object.
bool CQB7Http::QueryInterface(const char* name, QB7Base** out) {
  return Answer(name, out,
                {{"QB7Http", this}, {"QB7Base", this}, {"QB7LastError", &last_error_part_}});
}

void CQB7Http::DeleteObject() { delete this; }

// Teardown runs in this order: StopWorker, then the TLS session, then the control socket. Clearing
// tls_host_ makes the next client handshake check host_ unless SetTlsHostName is called again.
void CQB7Http::Disconnect() {
  StopWorker();
  tls_.TearDown();
  CloseControlSocket();
  tls_host_.clear();
}

// A null host clears the override, so Handshake falls back to host_.
void CQB7Http::SetTlsHostName(const char* host) { tls_host_ = host != nullptr ? host : ""; }

// Run reads only these fields, so each Start* resets them first. This keeps one operation's body
// path or response block from carrying over into the next.
void CQB7Http::ClearArguments() {
  trusted_file_.reset();
  cert_key_file_.clear();
  head_.clear();
  body_path_.reset();
  body_ = nullptr;
  body_length_ = 0;
  response_head_ = nullptr;
  target_ = ReceiveTarget();
}

// ---- Starting operations -------------------------------------------------------------------

bool CQB7Http::Connect(const char* host, uint16_t port, const char* local_address,
                       uint16_t local_port, void* abort_event, void* completion_event, bool* done,
                       uint32_t timeout_ms) {
  return StartConnect(kConnect, host, port, local_address, local_port, abort_event,
                      completion_event, done, timeout_ms);
}

// Shared by both TLS starts. A null trusted_file leaves trusted_file_ empty, which RunTls takes as
// a request to tear TLS down. A null cert_key_file becomes an empty string.
bool CQB7Http::StartTls(int kind, const char* trusted_file, const char* cert_key_file,
                        void* abort_event, void* completion_event, bool* done,
                        uint32_t timeout_ms) {
  return Prepare(kind, abort_event, completion_event, done, timeout_ms, [&] {
    ClearArguments();
    if (trusted_file != nullptr) trusted_file_ = std::string(trusted_file);
    if (cert_key_file != nullptr) cert_key_file_ = cert_key_file;
  });
}

bool CQB7Http::StartClientTls(const char* trusted_file, const char* cert_key_file,
                              void* abort_event, void* completion_event, bool* done,
                              uint32_t timeout_ms) {
  return StartTls(kClientTls, trusted_file, cert_key_file, abort_event, completion_event, done,
                  timeout_ms);
}

bool CQB7Http::StartServerTls(const char* trusted_file, const char* cert_key_file,
                              void* abort_event, void* completion_event, bool* done,
                              uint32_t timeout_ms) {
  return StartTls(kServerTls, trusted_file, cert_key_file, abort_event, completion_event, done,
                  timeout_ms);
}

// head and response_head are required for every send. body_path and body are both optional, and
// RunSendRequest uses body_path when both are set.
bool CQB7Http::StartSend(const char* head, const char* body_path, const void* body,
                         uint32_t body_length, QB7Malloc* response_head, void* abort_event,
                         void* completion_event, bool* done, uint32_t timeout_ms) {
  if (head == nullptr || response_head == nullptr) return FailMissingArgument(done);
  return Prepare(kSendRequest, abort_event, completion_event, done, timeout_ms, [&] {
    ClearArguments();
    head_ = head;
    if (body_path != nullptr) body_path_ = std::string(body_path);
    body_ = body;
    body_length_ = body_length;
    response_head_ = response_head;
  });
}

bool CQB7Http::SendRequest(const char* head, QB7Malloc* response_head, void* abort_event,
                           void* completion_event, bool* done, uint32_t timeout_ms) {
  return StartSend(head, nullptr, nullptr, 0, response_head, abort_event, completion_event, done,
                   timeout_ms);
}

bool CQB7Http::SendRequestWithFile(const char* head, const char* body_path,
                                   QB7Malloc* response_head, void* abort_event,
                                   void* completion_event, bool* done, uint32_t timeout_ms) {
  // Only the file form demands its body argument; SendRequestWithMemory accepts a null body or a
  // zero length and then sends the head alone.
  if (body_path == nullptr) return FailMissingArgument(done);
  return StartSend(head, body_path, nullptr, 0, response_head, abort_event, completion_event, done,
                   timeout_ms);
}

bool CQB7Http::SendRequestWithMemory(const char* head, const void* body, uint32_t body_length,
                                     QB7Malloc* response_head, void* abort_event,
                                     void* completion_event, bool* done, uint32_t timeout_ms) {
  return StartSend(head, nullptr, body, body_length, response_head, abort_event, completion_event,
                   done, timeout_ms);
}

bool CQB7Http::StartReceive(const ReceiveTarget& target, void* abort_event,
                            void* completion_event, bool* done, uint32_t timeout_ms) {
  // Each Receive* fills one destination slot of the ReceiveTarget. A target whose given() is false
  // is refused before anything is recorded.
  if (!target.given()) return FailMissingArgument(done);
  return Prepare(kReceiveBody, abort_event, completion_event, done, timeout_ms, [&] {
    ClearArguments();
    target_ = target;
  });
}

bool CQB7Http::ReceiveToFile(const char* path, uint32_t expected_size, void* abort_event,
                             void* completion_event, bool* done, uint32_t timeout_ms) {
  return StartReceive(ReceiveTarget(path, nullptr, nullptr, expected_size), abort_event,
                      completion_event, done, timeout_ms);
}

bool CQB7Http::ReceiveToMemory(QB7Malloc* memory, uint32_t expected_size, void* abort_event,
                               void* completion_event, bool* done, uint32_t timeout_ms) {
  return StartReceive(ReceiveTarget(nullptr, memory, nullptr, expected_size), abort_event,
                      completion_event, done, timeout_ms);
}

bool CQB7Http::ReceiveToFileObject(QB7File* file, uint32_t expected_size, void* abort_event,
                                   void* completion_event, bool* done, uint32_t timeout_ms) {
  return StartReceive(ReceiveTarget(nullptr, nullptr, file, expected_size), abort_event,
                      completion_event, done, timeout_ms);
}

// ---- Running operations --------------------------------------------------------------------

bool CQB7Http::Run(int kind) {
  // Sends the kind recorded by the Start* call to its Run* method; each one answers true on
  // success or the result of Fail.
  switch (kind) {
    case kConnect: return RunConnect();
    case kClientTls: return RunTls(TlsSession::Role::kClient);
    case kServerTls: return RunTls(TlsSession::Role::kServer);
    case kSendRequest: return RunSendRequest();
    case kReceiveBody: return RunReceiveBody();
    default: return Fail(platform::kWsaeInval);
  }
}

bool CQB7Http::RunConnect() {
  const int32_t error = ResolveAndConnect(socket_, host_, port_);
  if (error != 0) return Fail(error);
  // TLS set up before this connect starts its handshake now.
  if (tls_.set_up()) return Handshake(TlsSession::Role::kClient);
  return true;
}

bool CQB7Http::RunTls(TlsSession::Role role) {
  // No trusted file means plain transport: any earlier session is torn down and the call succeeds
  // without a handshake.
  if (!trusted_file_) {
    tls_.TearDown();
    return true;
  }
  // A setup failure reports kWsaeInval; the handshake runs only after SetUp succeeds.
  if (!tls_.SetUp(trusted_file_->c_str(), cert_key_file_.c_str(), role)) {
    return Fail(platform::kWsaeInval);
  }
  return Handshake(role);
}

bool CQB7Http::Handshake(TlsSession::Role role) {
  // Only the client passes a name to Attach, using tls_host_ when it is set and host_ otherwise.
  // The server side passes null.
  const std::string& name = tls_host_.empty() ? host_ : tls_host_;
  if (!tls_.Attach(&socket_, role == TlsSession::Role::kClient ? name.c_str() : nullptr)) {
    return Fail(-1);
  }
  // The server also watches accept and connect events, and an error on accept is fatal below.
  uint32_t mask = kFdRead | kFdWrite | kFdClose;
  if (role == TlsSession::Role::kServer) mask |= kFdAccept | kFdConnect;
  // The channel gets no TlsSession because this loop drives tls_.Handshake itself and only waits
  // for socket readiness.
  Channel channel(*this, socket_, nullptr, mask);
  if (channel.error() != 0) return Fail(channel.error());
  for (;;) {
    // Each round advances the handshake. Want-read or want-write leads to a wait for socket
    // events; any other result ends the loop.
    const int kind = tls_.Handshake();
    if (kind == TlsSession::kOk) return true;
    if (kind != TlsSession::kWantRead && kind != TlsSession::kWantWrite) {
      TlsSession::Classify(kind);
      // Errors are chosen in this order: a certificate error first, then a socket error other than
      // would-block. Failing both, a syscall or closed result gives kWsaeConnReset and anything
      // else gives kWsaeConnAborted.
      int32_t error = tls_.certificate_error();
      if (error == 0 && tls_.socket_error() != 0 &&
          tls_.socket_error() != platform::kWsaeWouldBlock) {
        error = tls_.socket_error();
      }
      if (error == 0) {
        error = kind == TlsSession::kSyscall || kind == TlsSession::kClosed
                    ? platform::kWsaeConnReset
                    : platform::kWsaeConnAborted;
      }
      return Fail(error);
    }
    NetworkEvents events;
    int32_t error = channel.Wait(&events);
    if (error != 0) return Fail(error);
    const uint32_t bits = events.network_events;
    if ((bits & kFdRead) && events.error_code[kFdReadBit] != 0) {
      return Fail(events.error_code[kFdReadBit]);
    }
    if ((bits & kFdWrite) && events.error_code[kFdWriteBit] != 0) {
      return Fail(events.error_code[kFdWriteBit]);
    }
    if (role == TlsSession::Role::kServer && (bits & kFdAccept) &&
        events.error_code[kFdAcceptBit] != 0) {
      return Fail(events.error_code[kFdAcceptBit]);
    }
    // A close during the handshake fails it even when the close carries no error code.
    if (bits & kFdClose) {
      error = events.error_code[kFdCloseBit];
      return Fail(error != 0 ? error : platform::kWsaeConnReset);
    }
  }
}

// Example: GET / HTTP/1.1\r\nHost: a gains \r\n\r\n, X\r\n gains one \r\n, and an empty head
// becomes just \r\n\r\n. A head that already holds \r\n\r\n anywhere is sent unchanged.
std::string CQB7Http::CompleteHead(const std::string& head) {
  if (head.find("\r\n\r\n") != std::string::npos) return head;
  const bool ends_in_line_end = head.size() >= 2 && head.compare(head.size() - 2, 2, "\r\n") == 0;
  return head + (ends_in_line_end ? "\r\n" : "\r\n\r\n");
}

bool CQB7Http::RunSendRequest() {
  {
    Channel channel(*this, socket_, &tls_, kFdWrite | kFdClose);
    if (channel.error() != 0) return Fail(channel.error());
    const std::string head = CompleteHead(head_);
    size_t sent = 0;
    int32_t error = SendAll(channel, head.data(), head.size(), &sent);
    if (error != 0) return Fail(error);

    if (body_path_) {
      platform::File file;
      // The body file is opened for reading and denies others write access while it is streamed in
      // kChunkSize pieces.
      if (!file.Open(*body_path_, platform::kModeRead | platform::kShareDenyWrite)) {
        return Fail(kErrorLocalFile);
      }
      char buffer[kChunkSize];
      for (;;) {
        const uint32_t n = file.Read(buffer, sizeof(buffer));
        // A zero read is the end of the file, unless LastError reports a failure, which fails with
        // kErrorLocalFile.
        if (n == 0) {
          if (file.LastError() != platform::FileError::kNone) return Fail(kErrorLocalFile);
          break;
        }
        error = SendAll(channel, buffer, n, &sent);
        if (error != 0) return Fail(error);
      }
    } else if (body_ != nullptr && body_length_ != 0) {
      error = SendAll(channel, body_, body_length_, &sent);
      if (error != 0) return Fail(error);
    }
  }
  Channel channel(*this, socket_, &tls_, kFdRead | kFdClose);
  if (channel.error() != 0) return Fail(channel.error());
  // The body stays on the socket for RunReceiveBody.
  const int32_t error = ReceiveHead(channel, response_head_);
  return error == 0 ? true : Fail(error);
}

// Reads the head up to and including its blank line. The bytes are looked at before they are
// taken, so that exactly the head leaves the socket and the body stays queued.
int32_t CQB7Http::ReceiveHead(Channel& channel, QB7Malloc* head) {
  // The caller's block is reused when it already has memory; otherwise kChunkSize + 1 bytes are
  // allocated. One byte is always kept for the terminating NUL, so the free space is size - 1 -
  // held.
  char* data = static_cast<char*>(head->GetData());
  uint32_t size = head->GetSize();
  if (data == nullptr || size == 0) {
    data = static_cast<char*>(head->Alloc(kChunkSize + 1));
    if (data == nullptr) return kErrorNoMemory;
    size = kChunkSize + 1;
  }
  uint32_t held = 0;
  data[0] = '\0';
  bool closed = false;
  for (;;) {
    // When the block is full it grows by kChunkSize. If it is already past kMaxHeadLength, the
    // read fails with kWsaeMsgSize instead.
    if (held == size - 1) {
      if (size > kMaxHeadLength) return platform::kWsaeMsgSize;
      data = static_cast<char*>(head->ReAlloc(size + kChunkSize));
      if (data == nullptr) return kErrorNoMemory;
      size += kChunkSize;
    }
    int32_t error = 0;
    const int n = channel.Peek(data + held, size - 1 - held, &error);
    if (n > 0) {
      const uint32_t end = held + static_cast<uint32_t>(n);
      // The search starts up to 3 bytes before the new data, so a blank line split across reads is
      // still found. Example: held = 10 with \r\n\r at 7..9 and a peeked \n gives from = 7 and a
      // match at 7, so take = 7 + 4 - 10 = 1 byte.
      const uint32_t from = held >= 3 ? held - 3 : 0;
      uint32_t take = static_cast<uint32_t>(n);
      bool complete = false;
      for (uint32_t i = from; i + 4 <= end; ++i) {
        if (std::memcmp(data + i, "\r\n\r\n", 4) == 0) {
          take = i + 4 - held;
          complete = true;
          break;
        }
      }
      // Only take bytes leave the socket. If Receive returns fewer, the loop peeks and scans
      // again, and success needs the whole terminator to have been taken.
      const int got = channel.Receive(data + held, take, &error);
      if (got <= 0) return got == 0 ? platform::kWsaeConnReset : error;
      held += static_cast<uint32_t>(got);
      data[held] = '\0';
      if (complete && static_cast<uint32_t>(got) == take) return 0;
      continue;
    }
    // A zero peek is an orderly close before the blank line. A would-block after a close event
    // means the queue is drained. Both end as kWsaeConnReset.
    if (n == 0) return platform::kWsaeConnReset;
    if (error != platform::kWsaeWouldBlock) return error;
    if (closed) return platform::kWsaeConnReset;
    NetworkEvents events;
    error = channel.Wait(&events);
    if (error != 0) return error;
    if ((events.network_events & kFdRead) && events.error_code[kFdReadBit] != 0) {
      return events.error_code[kFdReadBit];
    }
    // Whatever is still queued is read without waiting.
    if (events.network_events & kFdClose) closed = true;
  }
}

bool CQB7Http::RunReceiveBody() {
  // The body is read through the same socket and TLS session as the head, into the target recorded
  // by StartReceive.
  const int32_t error = ReceiveToTarget(socket_, &tls_, target_);
  return error == 0 ? true : Fail(error);
}

}  // namespace qb7net
