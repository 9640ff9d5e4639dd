// Downloading a 64 MiB body over loopback into the download cache (fetch into a working file,
// encipher into the body file) with QB7Download, against `curl -s -o FILE` of the same body
// from the same server in the same run.
//   build/bench/download_bench [--benchmark_repetitions=8
//                               --benchmark_enable_random_interleaving=true]
// The server is a small HTTP/1.0 responder on 127.0.0.1 in a thread of this process that sends
// the body from memory. QB7Download is timed in real time for the whole call; curl by its own
// time_total, since it runs as a process. Needs the staged plug-ins (transport and cipher).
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

#include "cache/qb7_cache.h"
#include "online/qb7_download.h"
#include "platform/kernel_objects.h"
#include "platform/path.h"
#include "platform/socket.h"
#include "platform/work_folder.h"
#include "plugin/qb7_plugin.h"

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

// A folder of this run in the private working folder, for the cache root and curl's file;
// removed at exit (the cache's entry is dropped by its benchmark, leaving only the index).
struct RunFolder {
  RunFolder()
      : path(platform::PrivateWorkFolder() + "download-bench-" + std::to_string(::getpid()) +
             "/") {
    platform::MakePrivateFolder(path);
  }
  ~RunFolder() {
    platform::RemoveFile(CQB7Cache::IndexPath((path + "cache").c_str()));
    platform::RemoveDirectory(path + "cache");
    platform::RemoveDirectory(path);
  }
  std::string path;
};

const std::string& Folder() {
  static const RunFolder folder;
  return folder.path;
}

void BM_DownloadIntoCache(benchmark::State& state) {
  if (!QB7Initialize()) {
    state.SkipWithError("no plug-in core");
    return;
  }
  {
    const std::string root = Folder() + "cache";
    platform::MakePrivateFolder(root);
    CQB7Cache cache;
    const std::string url = "http://127.0.0.1:" + std::to_string(Server().port()) + "/body";
    if (!cache.Init(root.c_str(), nullptr, 10000)) state.SkipWithError("no cache");
    for (auto _ : state) {
      QB7DownloadRequest request;
      request.url = url.c_str();
      if (QB7Download(&cache, request) != 1) {
        state.SkipWithError("download failed");
        break;
      }
    }
    // Drops the entry with every reference the iterations took.
    while (cache.DeleteFileA(url.c_str(), nullptr, 10000, nullptr)) {
    }
  }
  QB7Uninitialize();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_DownloadIntoCache)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// curl writing the body to a file, by its own measure of the transfer (time_total: connect to
// the last byte), so that starting the process is not counted against it.
void BM_CurlToFile(benchmark::State& state) {
  const std::string url = "http://127.0.0.1:" + std::to_string(Server().port()) + "/body";
  const std::string out_path = Folder() + "curl.out";
  std::vector<std::string> args = {"curl", "-s", "-o", out_path, "-w", "%{time_total}", url};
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
  platform::RemoveFile(out_path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_CurlToFile)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
