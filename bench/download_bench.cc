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
#include "loopback_body.h"
#include "platform/socket.h"
#include "platform/work_folder.h"
#include "plugin/qb7_plugin.h"

namespace {

using loopback_body::kBodySize;
using loopback_body::Server;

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
  const std::string output = Folder() + "curl.out";
  for (auto _ : state) {
    double seconds = 0;
    std::string error;
    if (!loopback_body::CurlTransferSeconds(output, &seconds, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(seconds);
  }
  platform::RemoveFile(output);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_CurlToFile)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
