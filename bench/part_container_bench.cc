// The part container on a real file:
// - growing a part near the start of a 16 MiB container (everything after it moves) against `cp`
//   of a file of the bytes that move, and against the same copy done in this process;
// - opening a container and finding a part by tag, with the bytes read through the file layer
//   (the part headers only, never the bodies).
//   build/bench/part_container_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cache/divide_part_devices.h"
#include "cache/divide_part_file.h"
#include "platform/file.h"

namespace {

constexpr uint32_t kMiB = 1 << 20;
constexpr uint32_t kContainerSize = 16 * kMiB;
constexpr uint32_t kGrowth = 4096;

class Unlocked : public DividePartLock {
 public:
  bool CanRead() const override { return true; }
  bool CanWrite() const override { return true; }
};

// Counts what the container reads through the file layer.
class CountingDevice : public DividePartDevice {
 public:
  explicit CountingDevice(DividePartDevice* inner) : inner_(inner) {}
  bool ReadAt(uint64_t offset, void* buffer, uint32_t count) override {
    bytes_read_ += count;
    ++reads_;
    return inner_->ReadAt(offset, buffer, count);
  }
  bool WriteAt(uint64_t offset, const void* buffer, uint32_t count) override {
    return inner_->WriteAt(offset, buffer, count);
  }
  bool GetLength(uint64_t* length) override { return inner_->GetLength(length); }
  bool SetLength(uint64_t length) override { return inner_->SetLength(length); }
  int32_t LastError() const override { return inner_->LastError(); }

  uint64_t bytes_read_ = 0;
  uint64_t reads_ = 0;

 private:
  DividePartDevice* inner_;
};

std::string TempPath(const char* name) {
  return (std::filesystem::temp_directory_path() / name).string();
}

constexpr uint32_t kOpen = platform::kModeReadWrite | platform::kShareDenyNone;
constexpr uint32_t kCreate = kOpen | platform::kModeCreate;

// A container whose first part is small and whose second holds the rest of the 16 MiB, filled.
void MakeBigContainer(const std::string& path) {
  platform::File file;
  file.Open(path, kCreate);
  DividePartPlatformFile device(&file);
  Unlocked lock;
  CDividePartFile root;
  root.Attach(&device, &lock);
  root.Create(DividePartTag("ROOT"));
  root.Insert(-1, DividePartTag("HEAD"), 100);
  const uint32_t body = kContainerSize - 20 - 2 * 12 - 100;
  root.Insert(-1, DividePartTag("BODY"), 0);
  std::vector<uint8_t> chunk(kMiB);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 131 + 7);
  for (uint32_t done = 0; done < body;) {
    const uint32_t n = std::min<uint32_t>(body - done, kMiB);
    root.WritePart(1, done, chunk.data(), n);
    done += n;
  }
}

void BM_GrowPartNearTheStart(benchmark::State& state) {
  const std::string path = TempPath("ovalin-bench-container");
  MakeBigContainer(path);
  platform::File file;
  file.Open(path, kOpen);
  DividePartPlatformFile device(&file);
  Unlocked lock;
  CDividePartFile root;
  root.Attach(&device, &lock);
  root.Open();
  const uint64_t moved = root.GetPartLength(1) + 12;
  bool grow = true;
  for (auto _ : state) {
    // Growing and shrinking back both move every byte after the first part.
    root.SetPartLength(0, grow ? 100 + kGrowth : 100);
    grow = !grow;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * moved));
  root.Detach();
  file.Close();
  std::filesystem::remove(path);
}
BENCHMARK(BM_GrowPartNearTheStart)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyWithCp(benchmark::State& state) {
  const std::string source = TempPath("ovalin-bench-cp-source");
  const std::string target = TempPath("ovalin-bench-cp-target");
  MakeBigContainer(source);
  const uint64_t size = std::filesystem::file_size(source);
  const std::string command = "cp '" + source + "' '" + target + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  std::filesystem::remove(source);
  std::filesystem::remove(target);
}
BENCHMARK(BM_CopyWithCp)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same copy without starting a process: 1 MiB reads and writes through the file layer.
void BM_CopyInProcess(benchmark::State& state) {
  const std::string source = TempPath("ovalin-bench-copy-source");
  const std::string target = TempPath("ovalin-bench-copy-target");
  MakeBigContainer(source);
  const uint64_t size = std::filesystem::file_size(source);
  std::vector<uint8_t> chunk(kMiB);
  for (auto _ : state) {
    platform::File in, out;
    in.Open(source, platform::kModeRead | platform::kShareDenyNone);
    out.Open(target, kCreate);
    for (uint64_t done = 0; done < size;) {
      const uint32_t n = in.Read(chunk.data(), kMiB);
      if (n == 0 || !out.Write(chunk.data(), n)) {
        state.SkipWithError("copy failed");
        break;
      }
      done += n;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  std::filesystem::remove(source);
  std::filesystem::remove(target);
}
BENCHMARK(BM_CopyInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

// A root of `parts` parts of 16 KiB each; the tag looked for is the last part's.
void BM_OpenAndFindByTag(benchmark::State& state) {
  const int parts = static_cast<int>(state.range(0));
  const std::string path = TempPath("ovalin-bench-many-parts");
  {
    platform::File file;
    file.Open(path, kCreate);
    DividePartPlatformFile device(&file);
    Unlocked lock;
    CDividePartFile root;
    root.Attach(&device, &lock);
    root.Create(DividePartTag("ROOT"));
    std::vector<DividePartHeader> headers(parts, MakeDividePartHeader(DividePartTag("BODY"),
                                                                       16 * 1024));
    headers.back().tag = DividePartTag("LAST");
    root.Insert(-1, headers.data(), parts);
  }
  platform::File file;
  file.Open(path, platform::kModeRead | platform::kShareDenyNone);
  DividePartPlatformFile platform_device(&file);
  CountingDevice device(&platform_device);
  Unlocked lock;
  uint64_t file_size = 0;
  platform_device.GetLength(&file_size);
  for (auto _ : state) {
    CDividePartFile root;
    root.Attach(&device, &lock);
    root.Open(DividePartTag("ROOT"));
    const int found = root.FindPart(DividePartTag("LAST"));
    if (found != parts - 1) state.SkipWithError("tag not found");
    benchmark::DoNotOptimize(found);
  }
  state.counters["file_bytes"] = static_cast<double>(file_size);
  state.counters["bytes_read_per_open"] =
      static_cast<double>(device.bytes_read_) / static_cast<double>(state.iterations());
  state.counters["reads_per_open"] =
      static_cast<double>(device.reads_) / static_cast<double>(state.iterations());
  file.Close();
  std::filesystem::remove(path);
}
BENCHMARK(BM_OpenAndFindByTag)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
