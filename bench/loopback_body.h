// The loopback peer of the receive benchmarks: a small HTTP/1.0 responder on 127.0.0.1 in a
// thread of the benchmark's process that sends one 64 MiB body from memory, and curl timed
// against it as the yardstick.
#ifndef OVALIN_BENCH_LOOPBACK_BODY_H_
#define OVALIN_BENCH_LOOPBACK_BODY_H_

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"

extern char** environ;

namespace loopback_body {

constexpr size_t kBodySize = 64u << 20;

inline bool WaitReady(platform::SocketHandle socket, uint32_t events) {
  platform::PollItem item{socket, events, 0};
  size_t ready = 0;
  return platform::PollSockets(&item, 1, nullptr, 10000, &ready, nullptr) == 0 && ready == 1;
}

// Answers every request with the same body, one connection at a time.
class BodyServer {
 public:
  BodyServer() : body_(kBodySize, '\0') {
    for (size_t i = 0; i < body_.size(); ++i) body_[i] = static_cast<char>(i * 131 + 7);
    platform::OpenSocket(platform::kAfInet, platform::kSockStream, 0, &listener_);
    platform::SocketAddress local{0x7F000001, 0};
    platform::BindSocket(listener_, local);
    platform::ListenSocket(listener_, 8);
    platform::GetLocalAddress(listener_, &local);
    port_ = local.port;
    thread_ = std::thread([this] { Serve(); });
  }
  ~BodyServer() {
    stop_.store(true);
    // Wakes the accept wait with one last connection.
    platform::SocketHandle poke;
    platform::OpenSocket(platform::kAfInet, platform::kSockStream, 0, &poke);
    platform::ConnectSocket(poke, platform::SocketAddress{0x7F000001, port_});
    thread_.join();
    platform::CloseSocket(poke);
    platform::CloseSocket(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  void Serve() {
    const std::string head =
        "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n";
    while (!stop_.load()) {
      if (!WaitReady(listener_, platform::kPollReadable)) continue;
      platform::SocketHandle connection;
      if (platform::AcceptSocket(listener_, &connection, nullptr) != 0) continue;
      if (!stop_.load() && ReadHead(connection)) {
        SendAll(connection, head.data(), head.size()) &&
            SendAll(connection, body_.data(), body_.size());
      }
      platform::ShutdownSocket(connection, platform::ShutdownHow::kSend);
      platform::CloseSocket(connection);
    }
  }
  static bool ReadHead(platform::SocketHandle socket) {
    std::string text;
    char buffer[1024];
    while (text.find("\r\n\r\n") == std::string::npos) {
      size_t count = 0;
      int32_t error = platform::ReceiveSocket(socket, buffer, sizeof(buffer), &count);
      if (error == platform::kWsaeWouldBlock) {
        if (!WaitReady(socket, platform::kPollReadable)) return false;
        continue;
      }
      if (error != 0 || count == 0) return false;
      text.append(buffer, count);
    }
    return true;
  }
  static bool SendAll(platform::SocketHandle socket, const char* data, size_t length) {
    while (length > 0) {
      size_t count = 0;
      int32_t error = platform::SendSocket(socket, data, length, &count);
      if (error == platform::kWsaeWouldBlock) {
        if (!WaitReady(socket, platform::kPollWritable)) return false;
        continue;
      }
      if (error != 0) return false;
      data += count;
      length -= count;
    }
    return true;
  }

  std::string body_;
  platform::SocketHandle listener_ = platform::kInvalidSocket;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

inline BodyServer& Server() {
  static BodyServer server;
  return server;
}

// One transfer of the body by curl into `output`, by curl's own measure (time_total: connect to
// the last byte), so that starting the process is not counted against it. False with the reason
// in *error when curl cannot run or fails.
inline bool CurlTransferSeconds(const std::string& output, double* seconds, std::string* error) {
  const std::string url = "http://127.0.0.1:" + std::to_string(Server().port()) + "/body";
  std::vector<std::string> args = {"curl", "-s", "-o", output, "-w", "%{time_total}", url};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = "no pipe";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[64];
  ssize_t n;
  while (spawned == 0 && (n = ::read(out[0], buffer, sizeof(buffer))) > 0) {
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (spawned != 0) {
    *error = "curl is missing";
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) {
    *error = "curl failed";
    return false;
  }
  *seconds = std::stod(text);
  return true;
}

}  // namespace loopback_body

#endif  // OVALIN_BENCH_LOOPBACK_BODY_H_
