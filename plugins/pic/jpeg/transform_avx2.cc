// The kernels with AVX2. Built with -mavx2 (never with FMA, which would round the colour
// products differently) and only called after the processor said it has AVX2.
#include "transform.h"

#if defined(__AVX2__)
#include <immintrin.h>

namespace jpegdec::internal {
namespace {

// Signed 32-bit division by 400, truncating toward zero: the high half of x * ceil(2^39 / 400)
// shifted by 7, plus one for negative x.
inline __m256i DivideBy400(__m256i x) {
  const __m256i magic = _mm256_set1_epi32(1374389535);
  // Each mul_epi32 multiplies the low signed 32 bits of every 64-bit lane into a full 64-bit
  // product: even covers lanes 0, 2, 4 and 6 directly, and odd covers the lanes above them after a
  // 32-bit shift. The blend collects the high half of each product. Example: x = 400 gives a
  // product just above 2^39, high half 128, shifted to 1; x = -1 gives high half -1, shifted -1,
  // minus -1 gives 0.
  const __m256i even = _mm256_mul_epi32(x, magic);
  const __m256i odd = _mm256_mul_epi32(_mm256_srli_epi64(x, 32), magic);
  const __m256i high = _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
  return _mm256_sub_epi32(_mm256_srai_epi32(high, 7), _mm256_srai_epi32(x, 31));
}

void TransformAvx2(const ScaledTable& t, const int32_t* coef, uint64_t mask, int32_t bias,
                   int32_t* out, size_t stride) {
  // The same single-product case as the portable kernel, divided with scalar C++ division.
  if ((mask & ~uint64_t{1}) == 0 && t.dc_flat) {
    const uint32_t sum = static_cast<uint32_t>(coef[0]) * static_cast<uint32_t>(t.weight[0][0]) +
                         static_cast<uint32_t>(bias);
    const __m256i v = _mm256_set1_epi32(static_cast<int32_t>(sum) / 400);
    for (int j = 0; j < 8; ++j) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j * stride), v);
    return;
  }
  __m256i acc[8];
  for (int j = 0; j < 8; ++j) acc[j] = _mm256_set1_epi32(bias);
  // The paired path reads each coefficient as its low 16 bits. It is taken only when every weight
  // fits 16 bits and coef[0] lies in the 16-bit range.
  if (t.pairs_usable && coef[0] >= -32768 && coef[0] <= 32767) {
    // Two coefficients per multiply-add: (c[2p], c[2p+1]) against their weights side by side.
    uint64_t pairs = (mask | (mask >> 1)) & 0x5555555555555555ull;
    for (; pairs != 0; pairs &= pairs - 1) {
      const int p = __builtin_ctzll(pairs) >> 1;
      const uint32_t both = static_cast<uint16_t>(coef[2 * p]) |
                            static_cast<uint32_t>(static_cast<uint16_t>(coef[2 * p + 1])) << 16;
      const __m256i c = _mm256_set1_epi32(static_cast<int32_t>(both));
      // The loads are aligned because ScaledTable is 32-byte aligned and each pairs[p] and
      // weight[k] row is 256 bytes. Each row gives eight vectors of eight outputs.
      const __m256i* w = reinterpret_cast<const __m256i*>(t.pairs[p]);
      for (int j = 0; j < 8; ++j) {
        // madd_epi16 multiplies the interleaved 16-bit weights by c[2p] and c[2p + 1] and adds
        // each pair into one 32-bit lane, which then joins the sum with wrapping.
        acc[j] = _mm256_add_epi32(acc[j], _mm256_madd_epi16(_mm256_load_si256(w + j), c));
      }
    }
  } else {
    for (; mask != 0; mask &= mask - 1) {
      const int k = __builtin_ctzll(mask);
      const __m256i c = _mm256_set1_epi32(coef[k]);
      const __m256i* w = reinterpret_cast<const __m256i*>(t.weight[k]);
      for (int j = 0; j < 8; ++j) {
        // mullo keeps the low 32 bits of each product, the same wrapping product as the portable
        // kernel.
        acc[j] = _mm256_add_epi32(acc[j], _mm256_mullo_epi32(_mm256_load_si256(w + j), c));
      }
    }
  }
  // acc[j] holds row j.
  for (int j = 0; j < 8; ++j) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j * stride), DivideBy400(acc[j]));
  }
}

inline uint8_t Clamp(double v) {
  if (v < 0) return 0;
  if (v > 255) return 255;
  return static_cast<uint8_t>(static_cast<int>(v));
}

// Four pixels: the double results clamped to 0 .. 255 and truncated.
struct Rgb4 {
  __m128i r, g, b;
};
// Four chroma samples: at i .. i + 3, or each of i, i + 1 twice.
template <int kStep>
inline __m128i LoadChroma(const int32_t* c) {
  // Step 2 loads two samples and repeats each: c0, c0, c1, c1.
  if constexpr (kStep == 1) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
  } else {
    const __m128i two = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c));
    return _mm_unpacklo_epi32(two, two);
  }
}

template <int kStep>
inline Rgb4 Convert4(const int32_t* y, const int32_t* cb, const int32_t* cr) {
  // Separate multiplies and adds in the scalar formula's order. max and min clamp before cvttpd
  // truncates, and the inputs are converted integers, never NaN, so every result is 0 to 255.
  const __m256d zero = _mm256_setzero_pd();
  const __m256d top = _mm256_set1_pd(255.0);
  const __m256d half = _mm256_set1_pd(128.0);
  const __m256d yy = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y)));
  const __m256d dcb = _mm256_sub_pd(_mm256_cvtepi32_pd(LoadChroma<kStep>(cb)), half);
  const __m256d dcr = _mm256_sub_pd(_mm256_cvtepi32_pd(LoadChroma<kStep>(cr)), half);
  const __m256d r = _mm256_add_pd(yy, _mm256_mul_pd(_mm256_set1_pd(1.402), dcr));
  const __m256d g = _mm256_sub_pd(_mm256_sub_pd(yy, _mm256_mul_pd(_mm256_set1_pd(0.3441), dcb)),
                                  _mm256_mul_pd(_mm256_set1_pd(0.7139), dcr));
  const __m256d b = _mm256_add_pd(yy, _mm256_mul_pd(_mm256_set1_pd(1.7718), dcb));
  return Rgb4{_mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(r, zero), top)),
              _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(g, zero), top)),
              _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(b, zero), top))};
}

inline void Store8(uint8_t* out, __m128i low, __m128i high) {
  // packs_epi32 saturates to 16 bits and packus_epi16 to 0 to 255; the low eight bytes, the eight
  // pixels in order, are stored.
  const __m128i words = _mm_packs_epi32(low, high);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
}

template <int kStep>
void ConvertRow(const int32_t* y, const int32_t* cb, const int32_t* cr, size_t count, uint8_t* r,
                uint8_t* g, uint8_t* b) {
  size_t i = 0;
  // Eight pixels per pass; the second half's chroma starts 4 / kStep samples on. With kStep 2 and
  // i = 8, the halves read chroma 4 and 5, then 6 and 7.
  for (; i + 8 <= count; i += 8) {
    const size_t j = i / kStep;
    const Rgb4 lo = Convert4<kStep>(y + i, cb + j, cr + j);
    const Rgb4 hi = Convert4<kStep>(y + i + 4, cb + j + 4 / kStep, cr + j + 4 / kStep);
    Store8(r + i, lo.r, hi.r);
    Store8(g + i, lo.g, hi.g);
    Store8(b + i, lo.b, hi.b);
  }
  // The remaining pixels, fewer than eight, use the same double formulas one at a time.
  for (; i < count; ++i) {
    const size_t j = i / kStep;
    const double yy = y[i];
    const double dcb = static_cast<double>(cb[j]) - 128.0;
    const double dcr = static_cast<double>(cr[j]) - 128.0;
    r[i] = Clamp(yy + 1.402 * dcr);
    g[i] = Clamp(yy - 0.3441 * dcb - 0.7139 * dcr);
    b[i] = Clamp(yy + 1.7718 * dcb);
  }
}

void ConvertAvx2(const int32_t* y, const int32_t* cb, const int32_t* cr, size_t count,
                 int chroma_step, uint8_t* r, uint8_t* g, uint8_t* b) {
  if (chroma_step == 1) {
    ConvertRow<1>(y, cb, cr, count, r, g, b);
  } else {
    ConvertRow<2>(y, cb, cr, count, r, g, b);
  }
}

void ConvertGreyAvx2(const int32_t* y, size_t count, uint8_t* r, uint8_t* g, uint8_t* b) {
  size_t i = 0;
  // Out-of-range values saturate in Store8: 300 and 70000 both give 255, and -5 gives 0, as the
  // scalar clamp below does.
  for (; i + 8 <= count; i += 8) {
    // The saturating packs clamp to 0 .. 255.
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i + 4));
    Store8(r + i, lo, hi);
    Store8(g + i, lo, hi);
    Store8(b + i, lo, hi);
  }
  for (; i < count; ++i) {
    const uint8_t v = y[i] < 0 ? 0 : y[i] > 255 ? 255 : static_cast<uint8_t>(y[i]);
    r[i] = v;
    g[i] = v;
    b[i] = v;
  }
}

}  // namespace

// Returned on any processor; the AVX2 check is BestKernels' job.
const Kernels* Avx2Kernels() {
  static const Kernels kernels = {TransformAvx2, ConvertAvx2, ConvertGreyAvx2};
  return &kernels;
}

}  // namespace jpegdec::internal

#else

namespace jpegdec::internal {
// A build without -mavx2 has no kernels here, and BestKernels then uses the portable ones.
const Kernels* Avx2Kernels() { return nullptr; }
}  // namespace jpegdec::internal

#endif
