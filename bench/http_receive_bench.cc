// Receiving a 64 MiB body over loopback into a file object with QB7Http, against
// `curl -s -o /dev/null` of the same body from the same server in the same run.
//   build/bench/http_receive_bench [--benchmark_repetitions=8
//                                   --benchmark_enable_random_interleaving=true]
// The server is a small HTTP/1.0 responder on 127.0.0.1 in a thread of this process that sends
// the body from memory. QB7Http is timed in real time from creating the object to the last
// byte; curl by its own time_total (connect to the last byte), since it runs as a process.
#include <benchmark/benchmark.h>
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

#include "platform/kernel_objects.h"
#include "platform/socket.h"
#include "plugin/qb7_objects.h"
#include "qb7_http.h"

extern char** environ;

namespace {

constexpr size_t kBodySize = 64u << 20;

bool WaitReady(platform::SocketHandle socket, uint32_t events) {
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

BodyServer& Server() {
  static BodyServer server;
  return server;
}

// A file object over /dev/null, written chunk by chunk as curl writes its output.
class NullFile final : public qb7::Object<QB7File> {
 public:
  // The platform's files refuse devices; this one writes to /dev/null itself, as curl does.
  explicit NullFile(qb7::Lifetime lifetime)
      : Object(lifetime), fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~NullFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool QueryInterface(const char* name, QB7Base** out) override {
    return Answer(name, out, {{"QB7File", this}});
  }
  int Open(const char*, uint32_t) override { return 1; }
  void Close() override {}
  int IsOpen() override { return fd_ >= 0; }
  const char* GetPath() override { return "/dev/null"; }
  uint32_t Read(void*, uint32_t) override { return 0; }
  uint32_t Write(void* buffer, uint32_t count) override {
    if (::write(fd_, buffer, count) != static_cast<ssize_t>(count)) return 0;
    written += count;
    return count;
  }
  int32_t Seek(int32_t, uint32_t) override { return 0; }
  uint32_t GetLength() override { return 0; }
  int SetLength(uint32_t) override { return 0; }
  int Flush() override { return 1; }
  int GetFileTime(FILETIME*, FILETIME*, FILETIME*) override { return 0; }
  int SetFileTime(FILETIME*, FILETIME*, FILETIME*) override { return 0; }
  Error GetLastError() override { return none; }

  uint64_t written = 0;

 private:
  const int fd_;
};

void BM_Qb7HttpIntoFileObject(benchmark::State& state) {
  const uint16_t port = Server().port();
  platform::ScopedHandle abort(platform::CreateEvent(nullptr, true, false));
  for (auto _ : state) {
    QB7Base* base = nullptr;
    if (qb7::CreateObject<qb7net::CQB7Http>("QB7Http", &base) != 0) {
      state.SkipWithError("no object");
      break;
    }
    QB7Ptr<QB7Http> http(static_cast<QB7Http*>(base));
    CQB7Malloc head(qb7::Lifetime::kUncounted);
    NullFile file(qb7::Lifetime::kUncounted);
    bool done = false;
    if (!http->Connect("127.0.0.1", port, nullptr, 0, abort.get(), nullptr, &done, 10000) ||
        !http->SendRequest("GET /body HTTP/1.0\r\n", &head, abort.get(), nullptr, &done, 10000) ||
        !http->ReceiveToFileObject(&file, kBodySize, abort.get(), nullptr, &done, 10000) ||
        file.written != kBodySize) {
      const std::string message =
          "transfer failed: last error " +
          std::to_string(static_cast<qb7net::CQB7Http*>(http.get())->last_error()) + ", " +
          std::to_string(file.written) + " bytes";
      state.SkipWithError(message.c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_Qb7HttpIntoFileObject)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// curl's own measure of the transfer (time_total: connect to the last byte), so that starting the
// process is not counted against it.
void BM_CurlToDevNull(benchmark::State& state) {
  const std::string url = "http://127.0.0.1:" + std::to_string(Server().port()) + "/body";
  std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null", "-w", "%{time_total}", url};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      state.SkipWithError("no pipe");
      break;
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
      state.SkipWithError("curl is missing");
      break;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) {
      state.SkipWithError("curl failed");
      break;
    }
    state.SetIterationTime(std::stod(text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_CurlToDevNull)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
