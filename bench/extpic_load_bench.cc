// Loading a 1920x1080 PNG and JPEG (quality 85, 4:2:0) from memory: through the staged extpic.so
// (GraphicsMagick) and qb7pic.so (our own JPEG decoder), each via QB7Picture::LoadMemory into a
// held packed bitmap, beside Qt's image reader (QImage::loadFromData), all single-threaded.
// The pictures are photo-like (gradients, waves and noise) and made once by GraphicsMagick.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <magick/api.h>

#include <QImage>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "plugin/qb7_interfaces.h"

namespace {

// Picture size shared by the encoder, the width check after each load and the megapixel rate.
constexpr int kWidth = 1920, kHeight = 1080;
using Bytes = std::vector<uint8_t>;

// Builds a synthetic picture in memory and encodes it with GraphicsMagick under the coder named by
// `coder`, returning the encoded bytes; any failure aborts the process.
Bytes Encode(const char* coder) {
  std::vector<uint8_t> bgr(static_cast<size_t>(kWidth) * kHeight * 3);
  // A fixed seed makes the noise, and so the encoded files, the same on every run, which keeps
  // timings comparable between runs.
  std::mt19937 rng(42);
  std::normal_distribution<double> noise(0.0, 6.0);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const double fx = static_cast<double>(x) / kWidth, fy = static_cast<double>(y) / kHeight;
      // Per-channel gradients in B, G, R order to match the "BGR" map below; at x = 0, y = 0 they
      // are {210, 40, 50} before the ripple and noise are added.
      const double base[3] = {210 - 150 * fx * fy, 40 + 170 * fy, 50 + 160 * fx};
      for (int c = 0; c < 3; ++c) {
        // Adds a diagonal sine ripple of amplitude 20, phase-shifted per channel, and Gaussian
        // noise with standard deviation 6, so the picture compresses like a photo rather than a
        // flat gradient.
        const double v = base[c] + 20 * std::sin(0.02 * x + 0.03 * y + 2 * c) + noise(rng);
        // Clamps before rounding so out-of-range values saturate: v = -3.2 gives 0 and v = 261.7
        // gives 255.
        bgr[(static_cast<size_t>(y) * kWidth + x) * 3 + c] = static_cast<uint8_t>(std::lround(std::fmin(255, std::fmax(0, v))));
      }
    }
  }
  ExceptionInfo exception;
  GetExceptionInfo(&exception);
  // Each pixel is three one-byte samples (CharPixel) read in the order the "BGR" map names them.
  Image* image = ConstituteImage(kWidth, kHeight, "BGR", CharPixel, bgr.data(), &exception);
  ImageInfo* info = CloneImageInfo(nullptr);
  // The coder is set on both the ImageInfo and the Image so the blob writer encodes in the
  // requested format.
  std::snprintf(info->magick, sizeof info->magick, "%s", coder);
  std::snprintf(image->magick, sizeof image->magick, "%s", coder);
  // Quality 85 and a 2x2 sampling factor give the 4:2:0 JPEG described above; the same settings
  // are also passed for PNG.
  info->quality = 85;
  CloneString(&info->sampling_factor, "2x2");
  size_t length = 0;
  // If ConstituteImage failed, no blob is attempted and the error path below reports the
  // exception's reason.
  void* blob = image ? ImageToBlob(info, image, &length, &exception) : nullptr;
  if (!blob) {
    // The reason can be null, so an empty string is printed in its place.
    std::fprintf(stderr, "making the %s picture failed: %s\n", coder, exception.reason ? exception.reason : "");
    std::abort();
  }
  // The blob is copied into the vector before MagickFree releases GraphicsMagick's buffer.
  Bytes out(static_cast<uint8_t*>(blob), static_cast<uint8_t*>(blob) + length);
  MagickFree(blob);
  DestroyImageInfo(info);
  DestroyImage(image);
  DestroyExceptionInfo(&exception);
  return out;
}

// Function-local static, so each picture is encoded once, on first use. The benchmarks evaluate it
// as an argument, before their timed loop begins.
const Bytes& Png() {
  static const Bytes png = Encode("PNG");
  return png;
}
const Bytes& Jpeg() {
  static const Bytes jpeg = Encode("JPEG");
  return jpeg;
}

// One object of a staged picture plug-in, kept for the whole run.
QB7Picture* Plugin(const char* file, const char* class_name) {
  // OVALIN_STAGE_DIR overrides the build's default stage directory.
  const char* stage = std::getenv("OVALIN_STAGE_DIR");
  const std::string path = std::string(stage ? stage : OVALIN_DEFAULT_STAGE_DIR) + "/" + file;
  // RTLD_NOW makes unresolved symbols fail here instead of in the middle of a benchmark.
  // RTLD_LOCAL keeps each plug-in's symbols out of the global namespace.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "%s\n", dlerror());
    std::abort();
  }
  // The module is never closed, so the code behind the returned object stays loaded for the whole
  // run.
  auto create = reinterpret_cast<QB7CreateObjectFunc>(dlsym(module, QB7_CREATE_OBJECT_EXPORT));
  QB7Base* object = nullptr;
  // A missing factory or a nonzero result from it aborts the run.
  if (!create || create(class_name, &object) != 0) std::abort();
  return static_cast<QB7Picture*>(object);
}

void SetRate(benchmark::State& state) {
  // kIsIterationInvariantRate multiplies the value by the iteration count and divides by the
  // elapsed time. For example, 2.0736 MP per load at 50 loads in 1 s reports 103.68 MP/s.
  state.counters["MP/s"] = benchmark::Counter(static_cast<double>(kWidth) * kHeight / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

void LoadThrough(benchmark::State& state, QB7Picture* picture, const Bytes& bytes) {
  for (auto _ : state) {
    // The width check catches a load that reports success but yields a picture of another size.
    if (!picture->LoadMemory(bytes.data(), static_cast<uint32_t>(bytes.size())) || picture->GetWidth() != kWidth) {
      state.SkipWithError("loading failed");
      break;
    }
  }
  SetRate(state);
}

void LoadWithQt(benchmark::State& state, const Bytes& bytes, const char* format) {
  // One QImage is reused across iterations, as the plug-in object is.
  QImage image;
  for (auto _ : state) {
    // The format argument is passed to Qt as a hint, so it does not have to guess the type from
    // the data.
    if (!image.loadFromData(bytes.data(), static_cast<int>(bytes.size()), format) || image.width() != kWidth) {
      state.SkipWithError("loading failed");
      break;
    }
    // Keeps the decoded pixels observable so the load cannot be optimised away.
    benchmark::DoNotOptimize(image.constBits());
  }
  SetRate(state);
}

// One object per plug-in is created on first call and shared by every benchmark that uses it.
QB7Picture* Extpic() {
  static QB7Picture* picture = Plugin("extpic.so", "ExtPicture");
  return picture;
}
QB7Picture* Qb7pic() {
  static QB7Picture* picture = Plugin("qb7pic.so", "QB7Picture");
  return picture;
}

void BM_PngExtpic(benchmark::State& state) { LoadThrough(state, Extpic(), Png()); }
void BM_PngQt(benchmark::State& state) { LoadWithQt(state, Png(), "PNG"); }
void BM_JpegExtpic(benchmark::State& state) { LoadThrough(state, Extpic(), Jpeg()); }
void BM_JpegQb7pic(benchmark::State& state) { LoadThrough(state, Qb7pic(), Jpeg()); }
void BM_JpegQt(benchmark::State& state) { LoadWithQt(state, Jpeg(), "JPEG"); }

BENCHMARK(BM_PngExtpic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngQt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegExtpic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegQb7pic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegQt)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // GraphicsMagick must be initialised before Encode runs, which happens lazily inside the first
  // PNG or JPEG benchmark.
  InitializeMagick(nullptr);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
