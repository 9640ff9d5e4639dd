// The download cache. Copying a 64 MiB body out (deciphered block by block) beside cp of the same
// body file in the same run; opening an existing entry in an index of 1,000 entries; and a
// FindCommonID walk over 1,000 entries that all carry item data, which holds the cache's lock for
// every process while it runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cache/qb7_cache.h"
#include "platform/file.h"
#include "plugin/qb7_plugin.h"

namespace {

constexpr uint32_t kCreate = platform::kModeReadWrite | platform::kModeCreate |
                             platform::kModeNoTruncate | platform::kShareDenyNone;
constexpr uint32_t kRead = platform::kModeRead | platform::kShareDenyNone;
constexpr uint32_t kTimeout = 60000;
constexpr size_t kBodySize = 64u << 20;
constexpr int kEntries = 1000;

// One cache for the whole run: a 64 MiB body and 1,000 small entries with item data.
struct Fixture {
  Fixture() {
    folder = std::filesystem::temp_directory_path() / "ovalin-cache-bench";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "root");
    ok = QB7Initialize();
    ok = ok && cache.Init((folder / "root").c_str(), nullptr, kTimeout) == 1;
    source = (folder / "source").string();
    std::string bytes(kBodySize, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 2654435761u >> 13);
    ok = ok && platform::WriteFileAtomically(source, bytes);
    ok = ok && cache.PutFile(kBigUrl, source.c_str(), kCreate, 1, nullptr, kTimeout) == 1;
    const std::vector<uint8_t> data(600, 0x5A);
    for (int i = 0; i < kEntries && ok; ++i) {
      const std::string url = "http://example.com/item/" + std::to_string(i);
      CQB7CacheFile file;
      ok = cache.CreateFileA(url.c_str(), &file, kCreate, 1, nullptr, kTimeout, nullptr) == 1 &&
           cache.SetQB7Data(url.c_str(), &data, nullptr, kTimeout) == 1;
    }
    CQB7CacheFile body;
    ok = ok && cache.CreateFileA(kBigUrl, &body, kRead, 0, nullptr, kTimeout, nullptr) == 1;
    if (ok) body_path = body.GetPath();
  }
  ~Fixture() {
    cache.Uninit();
    QB7Uninitialize();
    std::filesystem::remove_all(folder);
  }

  static constexpr char kBigUrl[] = "http://example.com/big.bin";
  std::filesystem::path folder;
  std::string source;
  std::string body_path;
  CQB7Cache cache;
  bool ok = false;
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_CpBody64MiB(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) return state.SkipWithError("the cache could not be set up");
  const std::string command = "cp '" + f.body_path + "' '" + (f.folder / "cp-out").string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) return state.SkipWithError("cp failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBodySize);
}
BENCHMARK(BM_CpBody64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetFile64MiB(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) return state.SkipWithError("the cache could not be set up");
  const std::string out = (f.folder / "get-out").string();
  for (auto _ : state) {
    if (!f.cache.GetFile(Fixture::kBigUrl, out.c_str(), kRead, 0, nullptr, kTimeout))
      return state.SkipWithError("GetFile failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBodySize);
}
BENCHMARK(BM_GetFile64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CreateFileAExisting1000(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) return state.SkipWithError("the cache could not be set up");
  // The last entry: the walk deciphers every record before it.
  const std::string url = "http://example.com/item/" + std::to_string(kEntries - 1);
  for (auto _ : state) {
    CQB7CacheFile file;
    if (!f.cache.CreateFileA(url.c_str(), &file, kRead, 0, nullptr, kTimeout, nullptr))
      return state.SkipWithError("CreateFileA failed");
  }
}
BENCHMARK(BM_CreateFileAExisting1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindCommonID1000(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ok) return state.SkipWithError("the cache could not be set up");
  // No entry matches: the whole index is walked and every item data deciphered.
  auto never = [](const std::vector<uint8_t>& data) { return data.empty(); };
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.cache.FindCommonID(never, nullptr, nullptr, kTimeout));
  }
}
BENCHMARK(BM_FindCommonID1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
