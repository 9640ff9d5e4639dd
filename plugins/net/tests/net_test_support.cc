#include "net_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

// POSIX declares environ in no header; passing it lets each child inherit the test's environment.
extern char** environ;

namespace net_test {
namespace {

// A steady clock, so deadlines do not move when the wall clock is changed.
uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// The pointers point into the strings of args, so the result is only valid while args lives
// unchanged; exec needs the closing null.
std::vector<char*> Argv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Runs a command to its end with its output thrown away; true when it exited with 0.
bool Run(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = Argv(args);
  pid_t pid = -1;
  // posix_spawnp searches PATH for argv[0], so "openssl" needs no full path.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // Retried on EINTR so an interrupting signal does not end the wait early.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Waits until `socket` is ready for `events` (at most `timeout_ms`).
bool WaitReady(platform::SocketHandle socket, uint32_t events, int timeout_ms) {
  platform::PollItem item{socket, events, 0};
  size_t ready = 0;
  return platform::PollSockets(&item, 1, nullptr, timeout_ms, &ready, nullptr) == 0 && ready == 1;
}

}  // namespace

// Deterministic data whose i/251 term shifts the 7-step cycle every 251 bytes, so it does not
// repeat every 26 bytes and shifted data fails the compare: i=0 gives 'a', i=1 gives 'h', i=250
// gives 'i' and i=251 gives 'q'.
std::string Pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

// ---- Peer processes ------------------------------------------------------------------------

PeerProcess::~PeerProcess() { Stop(); }

bool PeerProcess::Start(const std::vector<std::string>& args, std::string* message,
                        const std::string& folder) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the dup2 copies onto stdout and stderr do not
  // carry the flag, so the child keeps only those.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *message = "pipe failed";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Changes the working directory of the child only.
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::vector<char*> argv = Argv(args);
  int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end so read returns 0 once the child has exited, ending the loop.
  close(fds[1]);
  out_fd_ = fds[0];
  if (rc != 0) {
    pid_ = -1;
    *message = "cannot start " + args[0];
    return false;
  }
  // The peer gets 15 s to print its port; polling in 200 ms steps keeps rechecking the deadline.
  const uint64_t deadline = NowMs() + 15000;
  std::string pending;
  while (NowMs() < deadline) {
    pollfd item{out_fd_, POLLIN, 0};
    if (poll(&item, 1, 200) <= 0) continue;
    char buffer[512];
    ssize_t n = read(out_fd_, buffer, sizeof(buffer));
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    // Splits complete lines off; an unfinished line stays in pending for the next read.
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      unsigned value = 0;
      if (std::sscanf(line.c_str(), "PORT %u", &value) == 1 ||
          std::sscanf(line.c_str(), "ACCEPT 127.0.0.1:%u", &value) == 1) {
        port_ = static_cast<uint16_t>(value);
        // Whatever follows is not read again: keep the pipe from filling by not using it.
        return true;
      }
      // Lines before the port line are kept for the error message.
      output_ += line + "\n";
    }
  }
  *message = "no port line from " + args[0] + ": " + output_ + pending;
  // Ends the child that never announced a port and closes the pipe.
  Stop();
  return false;
}

void PeerProcess::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Reaps the child after SIGTERM so it leaves no zombie; retried on EINTR like Run.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (out_fd_ >= 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
}

std::vector<std::string> PythonPeer(const std::vector<std::string>& args) {
  // -u makes Python unbuffered, so the port line reaches the pipe as soon as it is printed.
  std::vector<std::string> argv = {"/usr/bin/python3", "-u", NET_TEST_PEERS};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

bool MakeCertificates(const std::string& folder, std::string* message) {
  auto at = [&](const std::string& name) { return folder + "/" + name; };
  // Each key is a P-256 elliptic-curve key written without a passphrase (-nodes).
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
  auto request = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), ec.begin(), ec.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return Run(head);
  };
  auto signed_by_ca = [&](const std::string& name, const std::string& subject,
                          const std::string& names) {
    // x509 -req takes the subjectAltName from this file through -extfile.
    if (!test_support::WriteTextFile(at(name + ".ext"), "subjectAltName=" + names + "\n")) {
      return false;
    }
    return request({"openssl", "req"},
                   {"-keyout", at(name + ".key"), "-out", at(name + ".csr"), "-subj", subject}) &&
           Run({"openssl", "x509", "-req", "-in", at(name + ".csr"), "-CA", at("ca.pem"), "-CAkey",
                at("ca.key"), "-CAcreateserial", "-days", "2", "-out", at(name + ".pem"),
                "-extfile", at(name + ".ext")});
  };
  // The chain stops at the first failing step: an authority, three certificates signed by it with
  // different names, and one self-signed certificate outside it.
  const bool ok =
      request({"openssl", "req", "-x509"}, {"-keyout", at("ca.key"), "-out", at("ca.pem"), "-days",
                                            "2", "-subj", "/CN=Ovalin Test Authority"}) &&
      signed_by_ca("server", "/CN=localhost", "DNS:localhost,IP:127.0.0.1") &&
      signed_by_ca("other", "/CN=other.example", "DNS:other.example") &&
      signed_by_ca("named", "/CN=localhost", "DNS:localhost") &&
      request({"openssl", "req", "-x509"},
              {"-keyout", at("self.key"), "-out", at("self.pem"), "-days", "2", "-subj",
               "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
  if (!ok) *message = "the openssl tool could not make the certificates";
  return ok;
}

// ---- Loopback peer -------------------------------------------------------------------------

LoopbackPeer::LoopbackPeer() = default;

LoopbackPeer::~LoopbackPeer() {
  for (platform::SocketHandle socket : accepted_) platform::CloseSocket(socket);
  if (listener_ != platform::kInvalidSocket) platform::CloseSocket(listener_);
}

bool LoopbackPeer::Listen(int backlog) {
  if (platform::OpenSocket(platform::kAfInet, platform::kSockStream, 0, &listener_) != 0) {
    return false;
  }
  // Port 0 lets the system choose; GetLocalAddress then reads the chosen port back into local.
  platform::SocketAddress local{0x7F000001, 0};
  if (platform::BindSocket(listener_, local) != 0 ||
      platform::ListenSocket(listener_, backlog) != 0 ||
      platform::GetLocalAddress(listener_, &local) != 0) {
    return false;
  }
  port_ = local.port;
  return true;
}

platform::SocketHandle LoopbackPeer::Accept() {
  // Waits up to 5 s for a pending connection and gives kInvalidSocket if none comes.
  if (!WaitReady(listener_, platform::kPollReadable, 5000)) return platform::kInvalidSocket;
  platform::SocketHandle socket = platform::kInvalidSocket;
  if (platform::AcceptSocket(listener_, &socket, nullptr) != 0) return platform::kInvalidSocket;
  // Kept so the destructor closes it; CloseAccepted closes one early and drops it from the list.
  accepted_.push_back(socket);
  return socket;
}

bool LoopbackPeer::SendAll(platform::SocketHandle socket, const std::string& data) {
  size_t done = 0;
  const uint64_t deadline = NowMs() + 5000;
  while (done < data.size() && NowMs() < deadline) {
    size_t count = 0;
    int32_t error = platform::SendSocket(socket, data.data() + done, data.size() - done, &count);
    // On would-block, waits up to 100 ms for room and tries again, still bounded by the deadline.
    if (error == platform::kWsaeWouldBlock) {
      WaitReady(socket, platform::kPollWritable, 100);
      continue;
    }
    if (error != 0) return false;
    done += count;
  }
  return done == data.size();
}

std::string LoopbackPeer::Receive(platform::SocketHandle socket, size_t count) {
  std::string data;
  const uint64_t deadline = NowMs() + 5000;
  char buffer[4096];
  // Returns fewer than count bytes when the peer closes, an error occurs or 5 s pass; callers
  // compare the size.
  while (data.size() < count && NowMs() < deadline) {
    size_t got = 0;
    int32_t error = platform::ReceiveSocket(socket, buffer,
                                            std::min(sizeof(buffer), count - data.size()), &got);
    if (error == platform::kWsaeWouldBlock) {
      WaitReady(socket, platform::kPollReadable, 100);
      continue;
    }
    if (error != 0 || got == 0) break;
    data.append(buffer, got);
  }
  return data;
}

platform::SocketHandle LoopbackPeer::ConnectTo(uint16_t port) {
  platform::SocketHandle socket = platform::kInvalidSocket;
  if (platform::OpenSocket(platform::kAfInet, platform::kSockStream, 0, &socket) != 0) {
    return platform::kInvalidSocket;
  }
  int32_t error = platform::ConnectSocket(socket, platform::SocketAddress{0x7F000001, port});
  // Would-block is accepted: a connect still in progress is returned as success.
  if (error != 0 && error != platform::kWsaeWouldBlock) {
    platform::CloseSocket(socket);
    return platform::kInvalidSocket;
  }
  return socket;
}

void LoopbackPeer::CloseAccepted(platform::SocketHandle socket) {
  accepted_.erase(std::remove(accepted_.begin(), accepted_.end(), socket), accepted_.end());
  platform::CloseSocket(socket);
}

// For sockets no LoopbackPeer owns, such as those from ConnectTo.
void LoopbackPeer::Close(platform::SocketHandle socket) { platform::CloseSocket(socket); }

// ---- Objects -------------------------------------------------------------------------------

uint32_t MemoryFile::Write(void* buffer, uint32_t count) {
  // With fail_after 10000, two writes of 4096 bytes succeed and a third is refused, leaving 8192
  // bytes; the refused write adds nothing and returns 0.
  if (contents.size() + count > fail_after) {
    error_ = fail_error;
    return 0;
  }
  contents.append(static_cast<const char*>(buffer), count);
  // A successful write clears the error, so an earlier one is not reported again.
  error_ = none;
  return count;
}

DelayedSignal::DelayedSignal(platform::Handle event, uint32_t delay_ms)
    : thread_([event, delay_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        platform::SetEvent(event);
      }) {}

}  // namespace net_test
