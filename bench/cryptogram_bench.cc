// Encrypt and Decrypt throughput against memcpy of the same buffer size in the same run.
//   build/bench/cryptogram_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cryptogram.h"

namespace {

constexpr int64_t kMiB = 1 << 20;
const char kKey1[] = "00012345";
const char kKey2[] = "00000042";
const char kKey3[] = "00031999";

std::vector<uint8_t> Filled(int64_t size) {
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  // Multiplying by 131 and adding 7, kept to a byte, gives varied input: bytes 0, 1 and 2 are 7,
  // 138 and 13.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  return bytes;
}

cryptogram::Engine EngineArg(const benchmark::State& state) {
  // The second benchmark argument carries the engine, set as an integer by CipherArgs.
  return static_cast<cryptogram::Engine>(state.range(1));
}

void BM_Memcpy(benchmark::State& state) {
  const std::vector<uint8_t> source = Filled(state.range(0));
  std::vector<uint8_t> target(source.size(), 0);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size());
    // DoNotOptimize and ClobberMemory keep the copy from being dropped as unused.
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  // Bytes per second come from the iterations times the buffer size.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

template <bool kEncrypt>
void BM_Cipher(benchmark::State& state) {
  const cryptogram::Engine engine = EngineArg(state);
  // The buffer is ciphered in place, so each iteration works on the previous iteration's output.
  std::vector<uint8_t> buffer = Filled(state.range(0));
  const uint32_t length = static_cast<uint32_t>(buffer.size());
  for (auto _ : state) {
    const bool done = kEncrypt ? cryptogram::Encrypt(kKey1, kKey2, kKey3, buffer.data(), length, engine)
                               : cryptogram::Decrypt(kKey1, kKey2, kKey3, buffer.data(), length, engine);
    if (!done) state.SkipWithError("out of memory");
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  // The engine's name labels each result, since the arguments only show its number.
  state.SetLabel(cryptogram::EngineName(engine));
}

void CipherArgs(benchmark::internal::Benchmark* b) {
  // Two sizes times four engines make eight runs each for BM_Encrypt and BM_Decrypt.
  for (int64_t size : {kMiB, 64 * kMiB}) {
    for (cryptogram::Engine engine : {cryptogram::Engine::kBest, cryptogram::Engine::kPortable,
                                      cryptogram::Engine::kSse2, cryptogram::Engine::kAvx2}) {
      b->Args({size, static_cast<int64_t>(engine)});
    }
  }
}

BENCHMARK(BM_Memcpy)->Arg(kMiB)->Arg(64 * kMiB);
BENCHMARK_TEMPLATE(BM_Cipher, true)->Name("BM_Encrypt")->Apply(CipherArgs);
BENCHMARK_TEMPLATE(BM_Cipher, false)->Name("BM_Decrypt")->Apply(CipherArgs);

}  // namespace

BENCHMARK_MAIN();
