/*
 * Runs FTP operations on a control socket: connecting, logging in and retrieving a file in active
 * mode. The public start methods check their arguments and hand Prepare a kind and a lambda that
 * stores the arguments in members, and Run later maps that kind to the matching Run* method. Each
 * command goes out through SendCommand, and ReadReply reads back one reply with FtpReplyReader. A
 * retrieval opens a listening socket, announces it with PORT, accepts the server's data connection
 * into data_socket_, and streams the body into the stored target before it reads the closing
 * reply.
 */
#include "qb7_ftp.h"

#include <cstdio>
#include <string_view>

#include "ftp_reply.h"

namespace qb7net {

CQB7Ftp::CQB7Ftp(qb7::Lifetime lifetime) : Object(lifetime, &NetLiveObjects()) {}

// Destroying the object disconnects it: the worker is stopped, then the data and control sockets
// are closed.
CQB7Ftp::~CQB7Ftp() { Disconnect(); }

// QB7LastError is answered by the member part last_error_part_; the other two names give this
// object itself.
bool CQB7Ftp::QueryInterface(const char* name, QB7Base** out) {
  return Answer(name, out,
                {{"QB7Ftp", this}, {"QB7Base", this}, {"QB7LastError", &last_error_part_}});
}

void CQB7Ftp::DeleteObject() { delete this; }

void CQB7Ftp::Disconnect() {
  StopWorker();
  data_socket_.Close();
  CloseControlSocket();
}

// Resets every stored argument, so that a Login run after a Retrieve keeps no old path or target,
// and the other way round.
void CQB7Ftp::ClearArguments() {
  user_.clear();
  password_.clear();
  remote_path_.clear();
  target_ = ReceiveTarget();
}

// ---- Starting operations -------------------------------------------------------------------

bool CQB7Ftp::Connect(const char* host, uint16_t port, const char* local_address,
                      uint16_t local_port, void* abort_event, void* completion_event, bool* done,
                      uint32_t timeout_ms) {
  return StartConnect(kConnect, host, port, local_address, local_port, abort_event,
                      completion_event, done, timeout_ms);
}

bool CQB7Ftp::Login(const char* user, const char* password, void* abort_event,
                    void* completion_event, bool* done, uint32_t timeout_ms) {
  // Null arguments fail before Prepare, so no operation is started for them.
  if (user == nullptr || password == nullptr) return FailMissingArgument(done);
  return Prepare(kLogin, abort_event, completion_event, done, timeout_ms, [&] {
    ClearArguments();
    user_ = user;
    password_ = password;
  });
}

bool CQB7Ftp::StartRetrieve(const char* remote_path, const ReceiveTarget& target,
                            void* abort_event, void* completion_event, bool* done,
                            uint32_t timeout_ms) {
  // Both checks come before Prepare, as in Login.
  if (remote_path == nullptr || !target.given()) return FailMissingArgument(done);
  return Prepare(kRetrieve, abort_event, completion_event, done, timeout_ms, [&] {
    ClearArguments();
    remote_path_ = remote_path;
    target_ = target;
  });
}

bool CQB7Ftp::RetrieveToFile(const char* remote_path, const char* path, uint32_t expected_size,
                             void* abort_event, void* completion_event, bool* done,
                             uint32_t timeout_ms) {
  // Each wrapper fills one of the three slots of ReceiveTarget and passes the expected size along.
  return StartRetrieve(remote_path, ReceiveTarget(path, nullptr, nullptr, expected_size),
                       abort_event, completion_event, done, timeout_ms);
}

bool CQB7Ftp::RetrieveToMemory(const char* remote_path, QB7Malloc* memory, uint32_t expected_size,
                               void* abort_event, void* completion_event, bool* done,
                               uint32_t timeout_ms) {
  return StartRetrieve(remote_path, ReceiveTarget(nullptr, memory, nullptr, expected_size),
                       abort_event, completion_event, done, timeout_ms);
}

bool CQB7Ftp::RetrieveToFileObject(const char* remote_path, QB7File* file, uint32_t expected_size,
                                   void* abort_event, void* completion_event, bool* done,
                                   uint32_t timeout_ms) {
  return StartRetrieve(remote_path, ReceiveTarget(nullptr, nullptr, file, expected_size),
                       abort_event, completion_event, done, timeout_ms);
}

// ---- Control connection --------------------------------------------------------------------

int32_t CQB7Ftp::SendCommand(const std::string& line) {
  // Waits for the control socket to accept writes, or to close. Answers the channel's error or the
  // error SendAll gives for the whole line, 0 on success.
  Channel channel(*this, socket_, nullptr, kFdWrite | kFdClose);
  if (channel.error() != 0) return channel.error();
  size_t sent = 0;
  return SendAll(channel, line.data(), line.size(), &sent);
}

// Answers the reply's code. On any failure it answers 0 with the last error set, and a reply whose
// first line has no leading digit also gives 0.
int CQB7Ftp::ReadReply() {
  Channel channel(*this, socket_, nullptr, kFdRead | kFdClose);
  if (channel.error() != 0) {
    set_last_error(channel.error());
    return 0;
  }
  FtpReplyReader reply(kMaxReplyLength);
  bool closed = false;
  // One byte at a time: what follows the reply stays in the socket for the next read.
  for (;;) {
    char c = 0;
    int32_t error = 0;
    const int n = channel.Receive(&c, 1, &error);
    if (n == 1) {
      size_t used = 0;
      const FtpReplyReader::State state = reply.Add(std::string_view(&c, 1), &used);
      if (state == FtpReplyReader::State::kDone) return reply.code();
      if (state == FtpReplyReader::State::kTooLong) {
        set_last_error(platform::kWsaeMsgSize);
        return 0;
      }
      continue;
    }
    // A zero-byte read means the server closed mid-reply. So does any read that fails after a
    // close event was seen. Both are reported as a connection reset.
    if (n == 0 || closed) {
      set_last_error(platform::kWsaeConnReset);
      return 0;
    }
    // Only would-block leads to a wait; any other receive error ends the read.
    if (error != platform::kWsaeWouldBlock) {
      set_last_error(error);
      return 0;
    }
    NetworkEvents events;
    error = channel.Wait(&events);
    // A read event can carry its own error, which counts even when the wait itself succeeded.
    if (error == 0 && (events.network_events & kFdRead)) error = events.error_code[kFdReadBit];
    if (error != 0) {
      set_last_error(error);
      return 0;
    }
    // A close event does not end the loop at once: bytes buffered before the close are still read
    // first.
    if (events.network_events & kFdClose) closed = true;
  }
}

// Succeeds only when the code is one of `expected`. A send failure goes through Fail. A wrong code
// returns false with no error set here, while ReadReply's own failures (code 0) have already set
// one.
bool CQB7Ftp::Command(const std::string& line, std::initializer_list<int> expected) {
  const int32_t error = SendCommand(line);
  if (error != 0) return Fail(error);
  const int code = ReadReply();
  for (int each : expected) {
    if (code == each) return true;
  }
  return false;
}

// ---- Running operations --------------------------------------------------------------------

bool CQB7Ftp::Run(int kind) {
  switch (kind) {
    case kConnect: return RunConnect();
    case kLogin: return RunLogin();
    case kRetrieve: return RunRetrieve();
    // Unknown kinds fail with the invalid-argument error.
    default: return Fail(platform::kWsaeInval);
  }
}

bool CQB7Ftp::RunConnect() {
  const int32_t error = ResolveAndConnect(socket_, host_, port_);
  if (error != 0) return Fail(error);
  // The connection counts as made only when the server greets with 220.
  return ReadReply() == 220;
}

bool CQB7Ftp::RunLogin() {
  // PASS is sent only after USER got 331, so a server that answers USER with 230 fails the login.
  if (!Command("USER " + user_ + "\r\n", {331})) return false;
  return Command("PASS " + password_ + "\r\n", {230});
}

bool CQB7Ftp::RunRetrieve() {
  // Cleared first, so that a failure before the transfer never reports the previous run's success.
  transfer_ok_ = false;
  if (!Command("TYPE I\r\n", {200})) return false;

  // The listening socket for the server's data connection, on the control connection's address.
  platform::SocketAddress control_local;
  if (socket_.GetLocalAddress(&control_local) != 0) {
    return Fail(static_cast<int32_t>(platform::GetLastError()));
  }
  QB7Socket listener(socket_.service());
  // Port 0 lets the system pick the port, which is read back after Listen. The IP is the control
  // connection's, so the server connects to the address it already talks to.
  platform::SocketAddress listening{control_local.ip, 0};
  if (listener.Create() != 0 || listener.Bind(listening) != 0) {
    return Fail(static_cast<int32_t>(platform::GetLastError()));
  }
  Channel accept_channel(*this, listener, nullptr, kFdAccept);
  if (accept_channel.error() != 0) return Fail(accept_channel.error());
  if (listener.Listen(1) != 0 || listener.GetLocalAddress(&listening) != 0) {
    return Fail(static_cast<int32_t>(platform::GetLastError()));
  }

  const uint32_t ip = listening.ip;
  char port_command[64];
  std::snprintf(port_command, sizeof(port_command), "PORT %u,%u,%u,%u,%u,%u\r\n", ip >> 24,
                (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF, listening.port >> 8u,
                listening.port & 0xFFu);
  if (!Command(port_command, {200})) return false;
  // Either 125 or 150 lets the transfer go ahead.
  if (!Command("RETR " + remote_path_ + "\r\n", {125, 150})) return false;

  // The server connects to us. Waited for with the abort event and the time-out as every other
  // wait, so that a server that never connects cannot hold the operation for ever.
  for (;;) {
    NetworkEvents events;
    const int32_t error = accept_channel.Wait(&events);
    if (error != 0) return Fail(error);
    // Wakes without an accept event wait again.
    if ((events.network_events & kFdAccept) == 0) continue;
    if (events.error_code[kFdAcceptBit] != 0) return Fail(events.error_code[kFdAcceptBit]);
    if (listener.Accept(&data_socket_) == 0) break;
    const int32_t accept_error = static_cast<int32_t>(platform::GetLastError());
    // A would-block accept means no connection was ready yet, so the loop waits again.
    if (accept_error != platform::kWsaeWouldBlock) return Fail(accept_error);
  }

  // The body is read to its end before the reply after it: the control connection is silent
  // while the data flows, and its wait would otherwise run out of time on a long transfer.
  const int32_t transfer_error = ReceiveToTarget(data_socket_, nullptr, target_);
  transfer_ok_ = transfer_error == 0;
  // A failed transfer is ended here, so that the server answers it and the control connection
  // stays in step.
  data_socket_.Close();
  const int code = ReadReply();
  // A transfer error decides the result before the reply code does. A completed transfer also
  // needs 226.
  if (!transfer_ok_) return Fail(transfer_error);
  return code == 226;
}

}  // namespace qb7net
