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
#include "loopback_body.h"
#include "platform/socket.h"
#include "plugin/qb7_objects.h"
#include "qb7_http.h"

namespace {

using loopback_body::kBodySize;
using loopback_body::Server;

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
  const std::string output = "/dev/null";
  for (auto _ : state) {
    double seconds = 0;
    std::string error;
    if (!loopback_body::CurlTransferSeconds(output, &seconds, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_CurlToDevNull)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
