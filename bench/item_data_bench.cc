// Finding item data at the end of an item picture. Each Load runs beside its yardstick in the
// same run: a 2 MiB file with a blob against reading the file and one MD5 of the blob, and a
// 2 MiB picture without one against reading the file. A file with a blob comes in two shapes: a
// 2 MiB picture with a small blob, where Load's cost is the walk of the compressed image (which
// has a yardstick of its own), and a thumbnail with a 2 MiB blob, where it is the digest.
// Photo items (a photo-like picture made by the picture plug-in's encoder, with a small blob) at
// 100 x 75, 1920 x 1080 and 4096 x 4096 run beside reading the file and one MD5 of the blob.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "itemwriter/item_data_writer.h"
#include "jpeg_encoder.h"
#include "jpeg_test_writer.h"
#include "jpegscan/jpeg_scan.h"
#include "platform/file.h"
#include "store/item_cipher.h"
#include "store/qb7_data.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kPictureSize = 2 << 20;

// A 4:2:0 picture of random, photo-like coefficients, grown until the file is 2 MiB.
Bytes LargePicture() {
  std::mt19937 rng(7);
  for (uint16_t side = 512;; side = static_cast<uint16_t>(side + 64)) {
    const jpegtest::Picture p = jpegtest::RandomPicture(
        rng, side, side, jpegtest::Colour(2, 2), jpegtest::Tables::kStandard, false);
    Bytes file = jpegtest::Write(p);
    if (file.size() >= kPictureSize) return file;
  }
}

// A thumbnail-sized picture.
Bytes SmallPicture() {
  std::mt19937 rng(7);
  return jpegtest::Write(jpegtest::RandomPicture(rng, 96, 96, jpegtest::Colour(2, 2),
                                                 jpegtest::Tables::kStandard, false));
}

// An item with menus and actions; `text_size` bytes of title make the blob as large as asked.
Bytes ItemBlob(size_t text_size) {
  qb7writer::ItemFields item;
  item.identifiers = {std::string(32, 'a'), std::string(32, '0'), std::string(32, '0')};
  item.title = text_size ? std::string(text_size, 'x') : "A benchmark item";
  item.service_url = "http://127.0.0.1:8080/qb7serv/1";
  item.keywords = "bench|item";
  for (uint16_t i = 1; i <= 20; ++i) {
    item.actions.push_back({i, "telop(\"\",\"text " + std::to_string(i) + "\")", "", "", 0, 0, 0});
    item.menus.push_back({i, "entry " + std::to_string(i), 0, 0, 0, {}, {i}});
  }
  Bytes blob;
  std::string error;
  qb7writer::WriteOptions options;
  options.max_piece = 60000;
  if (!qb7writer::WriteItemData(item, options, &blob, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::abort();
  }
  return blob;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  if (!platform::WriteFileAtomically(
          path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

// One picture file, with or without a blob, removed at exit.
struct File {
  std::string path;
  size_t size = 0;
  size_t blob_size = 0;

  File(const char* name, const Bytes& picture, const Bytes& blob) {
    path = (std::filesystem::temp_directory_path() / name).string();
    Bytes bytes = picture;
    bytes.insert(bytes.end(), blob.begin(), blob.end());
    WriteFile(path, bytes);
    size = bytes.size();
    blob_size = blob.size();
  }
  ~File() { std::filesystem::remove(path); }
};

const File& LargePictureSmallBlob() {
  static File f("ovalin-item-data-bench-1.jpg", LargePicture(), ItemBlob(0));
  return f;
}
const File& SmallPictureLargeBlob() {
  static File f("ovalin-item-data-bench-2.jpg", SmallPicture(),
                ItemBlob(kPictureSize - SmallPicture().size() - 8192));
  return f;
}
const File& LargePictureNoBlob() {
  static File f("ovalin-item-data-bench-3.jpg", LargePicture(), {});
  return f;
}
const File& ByShape(int shape) {
  return shape == 0 ? LargePictureSmallBlob() : SmallPictureLargeBlob();
}

// Smooth gradients with waves and noise, encoded as the program encodes pictures.
Bytes Photo(int width, int height) {
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  std::vector<uint8_t> planes[3] = {Bytes(n), Bytes(n), Bytes(n)};
  std::mt19937 rng(42);
  std::normal_distribution<double> noise(0.0, 6.0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double fx = static_cast<double>(x) / width, fy = static_cast<double>(y) / height;
      const double base[3] = {50 + 160 * fx, 40 + 170 * fy, 210 - 150 * fx * fy};
      for (int c = 0; c < 3; ++c) {
        const double v = base[c] + 20 * std::sin(0.02 * x + 0.03 * y + 2 * c) + noise(rng);
        planes[c][static_cast<size_t>(y) * width + x] =
            static_cast<uint8_t>(std::lround(std::fmin(255, std::fmax(0, v))));
      }
    }
  }
  Bytes out;
  if (jpegenc::Encode(planes[0].data(), planes[1].data(), planes[2].data(), width, height, {},
                      &out) != jpegenc::kOk) {
    std::fprintf(stderr, "cannot encode a %dx%d photo\n", width, height);
    std::abort();
  }
  return out;
}

// A photo item of the benchmark's size, made once per size.
const File& PhotoItem(const benchmark::State& state) {
  static std::map<int64_t, std::unique_ptr<File>> files;
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  std::unique_ptr<File>& f = files[int64_t{width} << 32 | height];
  if (!f) {
    const std::string name = "ovalin-item-data-bench-photo-" + std::to_string(width) + "x" +
                             std::to_string(height) + ".jpg";
    f = std::make_unique<File>(name.c_str(), Photo(width, height), ItemBlob(0));
  }
  return *f;
}

void Bytes_(benchmark::State& state, size_t size) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Argument 0: a 2 MiB picture with a small blob; 1: a thumbnail with a 2 MiB blob.
void BM_LoadWithBlob(benchmark::State& state) {
  const File& f = ByShape(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    CQB7Data data;
    if (!data.Load(f.path.c_str())) state.SkipWithError("no blob found");
    benchmark::DoNotOptimize(data.GetQB7Data());
  }
  Bytes_(state, f.size);
  state.counters["blob_bytes"] = static_cast<double>(f.blob_size);
}

void BM_ReadFileAndDigestBlob(benchmark::State& state) {
  const File& f = ByShape(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string contents;
    platform::ReadWholeFile(f.path, &contents);
    uint8_t digest[16];
    qb7data::Md5Digest(contents.data() + contents.size() - f.blob_size, f.blob_size - 16, digest);
    benchmark::DoNotOptimize(digest);
  }
  Bytes_(state, f.size);
}

void BM_ReadFileAndWalkImage(benchmark::State& state) {
  const File& f = ByShape(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string contents;
    platform::ReadWholeFile(f.path, &contents);
    benchmark::DoNotOptimize(jpegscan::CompressedImageLength(
        reinterpret_cast<const uint8_t*>(contents.data()), contents.size()));
  }
  Bytes_(state, f.size);
}

void BM_LoadWithoutBlob(benchmark::State& state) {
  const File& f = LargePictureNoBlob();
  for (auto _ : state) {
    CQB7Data data;
    if (data.Load(f.path.c_str())) state.SkipWithError("found a blob");
  }
  Bytes_(state, f.size);
}

void BM_ReadFile(benchmark::State& state) {
  const File& f = LargePictureNoBlob();
  for (auto _ : state) {
    std::string contents;
    platform::ReadWholeFile(f.path, &contents);
    benchmark::DoNotOptimize(contents.data());
  }
  Bytes_(state, f.size);
}

// Arguments: the photo's width and height.
void BM_LoadPhotoItem(benchmark::State& state) {
  const File& f = PhotoItem(state);
  for (auto _ : state) {
    CQB7Data data;
    if (!data.Load(f.path.c_str())) state.SkipWithError("no blob found");
    benchmark::DoNotOptimize(data.GetQB7Data());
  }
  Bytes_(state, f.size);
}

void BM_ReadPhotoItemAndDigestBlob(benchmark::State& state) {
  const File& f = PhotoItem(state);
  for (auto _ : state) {
    std::string contents;
    platform::ReadWholeFile(f.path, &contents);
    uint8_t digest[16];
    qb7data::Md5Digest(contents.data() + contents.size() - f.blob_size, f.blob_size - 16, digest);
    benchmark::DoNotOptimize(digest);
  }
  Bytes_(state, f.size);
}

void PhotoSizes(benchmark::internal::Benchmark* b) {
  b->Args({100, 75})->Args({1920, 1080})->Args({4096, 4096})->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_LoadWithBlob)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadFileAndDigestBlob)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadFileAndWalkImage)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadWithoutBlob)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadPhotoItem)->Apply(PhotoSizes);
BENCHMARK(BM_ReadPhotoItemAndDigestBlob)->Apply(PhotoSizes);

}  // namespace

BENCHMARK_MAIN();
