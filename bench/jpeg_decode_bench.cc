// Decoding speed of the picture plug-in's JPEG decoder beside libjpeg-turbo's, single thread,
// on photo-like 4:2:0 pictures (smooth gradients plus noise) encoded once by libjpeg-turbo at
// quality 85. Reported as megapixels per second.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "jpeg_decoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Draws the same kind of synthetic photo in R, G, B order and encodes it with libjpeg-turbo as
// 4:2:0 at quality 85.
Bytes MakeJpeg(int width, int height) {
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  // A fixed seed keeps the picture, and so the work per decode, the same on every run.
  std::mt19937 rng(42);
  std::normal_distribution<double> noise(0.0, 6.0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double fx = static_cast<double>(x) / width, fy = static_cast<double>(y) / height;
      const double base[3] = {50 + 160 * fx, 40 + 170 * fy, 210 - 150 * fx * fy};
      for (int c = 0; c < 3; ++c) {
        // A sine ripple of amplitude 20 plus noise with standard deviation 6; the sum is clamped
        // to 0..255 and rounded.
        const double v = base[c] + 20 * std::sin(0.02 * x + 0.03 * y + 2 * c) + noise(rng);
        rgb[(static_cast<size_t>(y) * width + x) * 3 + c] =
            static_cast<uint8_t>(std::lround(std::fmin(255, std::fmax(0, v))));
      }
    }
  }
  tjhandle handle = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // A pitch of 0 means rows are width * 3 bytes. Because the output pointer starts null,
  // tjCompress2 allocates the buffer, which tjFree releases once it has been copied.
  if (tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_420, 85,
                  0) != 0) {
    std::fprintf(stderr, "tjCompress2: %s\n", tjGetErrorStr2(handle));
    std::abort();
  }
  Bytes out(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(handle);
  return out;
}

// Caches one encoding per size. std::map references stay valid as entries are added, so returned
// references remain usable. A successful encode is never empty, which makes empty() a safe "not
// yet made" test.
const Bytes& Picture(int width, int height) {
  static std::map<std::pair<int, int>, Bytes> pictures;
  Bytes& p = pictures[{width, height}];
  if (p.empty()) p = MakeJpeg(width, height);
  return p;
}

void SetRate(benchmark::State& state, int width, int height) {
  state.counters["MP/s"] = benchmark::Counter(static_cast<double>(width) * height / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Ours(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  const Bytes& jpeg = Picture(width, height);
  // One decoder is reused across iterations. Each iteration parses the header again, so header
  // parsing counts toward the measured time.
  jpegdec::JpegDecoder decoder;
  for (auto _ : state) {
    if (decoder.AnalyzeHeader(jpeg.data(), jpeg.size()) != 0 || decoder.Decode() != 0) {
      state.SkipWithError("decoding failed");
      break;
    }
    // Touching the first plane keeps the decode result alive for the optimiser.
    benchmark::DoNotOptimize(decoder.plane(0));
  }
  SetRate(state, width, height);
}

// flags 0: libjpeg-turbo's default (smooth chroma upsampling); TJFLAG_FASTUPSAMPLE replicates
// chroma like ours.
void BM_LibjpegTurbo(benchmark::State& state, int flags) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  const Bytes& jpeg = Picture(width, height);
  // The output buffer is allocated once, outside the loop, so allocation is not timed.
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  tjhandle handle = tjInitDecompress();
  for (auto _ : state) {
    if (tjDecompress2(handle, jpeg.data(), jpeg.size(), rgb.data(), width, 0, height, TJPF_RGB,
                      flags) != 0) {
      state.SkipWithError("tjDecompress2 failed");
      break;
    }
    benchmark::DoNotOptimize(rgb.data());
  }
  tjDestroy(handle);
  SetRate(state, width, height);
}

void BM_LibjpegTurboDefault(benchmark::State& state) { BM_LibjpegTurbo(state, 0); }
void BM_LibjpegTurboFastUpsample(benchmark::State& state) {
  BM_LibjpegTurbo(state, TJFLAG_FASTUPSAMPLE);
}

BENCHMARK(BM_Ours)->Args({640, 480})->Args({1920, 1080})->Args({4096, 4096})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibjpegTurboDefault)->Args({640, 480})->Args({1920, 1080})->Args({4096, 4096})->Unit(benchmark::kMillisecond);
// Runs only the two smaller sizes; the 4096 x 4096 picture is decoded only by the first two
// benchmarks.
BENCHMARK(BM_LibjpegTurboFastUpsample)
    ->Args({640, 480})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
