// JPEG encoding speed, single thread: our encoder against libjpeg-turbo's tjCompress2 (4:2:0,
// quality 85) on the same photo-like pictures, in megapixels per second.
//   build/bench/jpeg_encode_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <vector>

#include "jpeg_encoder.h"
#include "test_pictures.h"

namespace {

// Selects the cached photo by width alone. 640 returns the 640 x 480 photo and any other width
// returns the 1920 x 1080 one.
const pictest::Picture& PhotoOf(int width, int /*height*/) {
  static const pictest::Picture small = pictest::Photo(640, 480);
  static const pictest::Picture large = pictest::Photo(1920, 1080);
  return width == 640 ? small : large;
}

void SetMegapixelRate(benchmark::State& state, const pictest::Picture& p) {
  // kIsRate divides by elapsed seconds, so the iteration count is multiplied in by hand. For
  // example, 100 encodes of 640 x 480 in 1 s report 30.72 MP/s.
  state.counters["MP/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * p.width * p.height / 1e6, benchmark::Counter::kIsRate);
}

void BM_Ours(benchmark::State& state) {
  const pictest::Picture& p = PhotoOf(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  jpegenc::EncodeParams params;
  params.comment = "this is test data";
  // The output vector is reused across iterations and keeps the last encoding for the size counter
  // below.
  std::vector<uint8_t> out;
  for (auto _ : state) {
    if (jpegenc::Encode(p.r.data(), p.g.data(), p.b.data(), p.width, p.height, params, &out) != jpegenc::kOk) {
      state.SkipWithError("encode failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
  SetMegapixelRate(state, p);
}

void BM_TurboJpeg(benchmark::State& state) {
  const pictest::Picture& p = PhotoOf(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::vector<uint8_t> rgb(p.r.size() * 3);
  // The separate planes are interleaved into one RGB buffer before timing starts, since turbojpeg
  // takes packed pixels.
  for (size_t i = 0; i < p.r.size(); ++i) rgb[3 * i] = p.r[i], rgb[3 * i + 1] = p.g[i], rgb[3 * i + 2] = p.b[i];
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  for (auto _ : state) {
    // The same output pointer is passed back on every iteration; with flags 0, turbojpeg may reuse
    // or reallocate that buffer.
    if (tjCompress2(handle, rgb.data(), p.width, 0, p.height, TJPF_RGB, &out, &size, TJSAMP_420, 85, 0) != 0) {
      state.SkipWithError(tjGetErrorStr2(handle));
    }
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(size);
  // Frees only the final buffer.
  tjFree(out);
  tjDestroy(handle);
  SetMegapixelRate(state, p);
}

BENCHMARK(BM_Ours)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurboJpeg)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
