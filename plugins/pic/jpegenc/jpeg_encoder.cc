/*
 * Encodes three 8-bit planes of red, green and blue as a baseline JPEG with fixed tables. Encode
 * checks the arguments and runs an Encoder, which writes the headers and then, for every 16 x 16
 * MCU, builds four luminance blocks and one subsampled Cb and one Cr block. TransformAndQuantise
 * transforms each block in double precision and redoes exactly any coefficient too near an integer
 * to trust. CodeBlock then Huffman codes the result with a DC predictor per component. GetTables
 * builds the shared tables once. Errors inside are thrown and turned into result codes by Encode,
 * which leaves the output empty on any failure.
 */
#include "jpeg_encoder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// Set only for GCC-compatible x86-64 builds. The AVX2 functions below carry a target attribute and
// run only when GetTables found AVX2 and allow_avx2 is set.
#define OVALIN_JPEGENC_AVX2 1
#endif

#include "out_bit_stream.h"

namespace jpegenc {

// Natural (row-major) order. GetTables stores a transposed copy for the transform, and
// WriteQuantisationTable writes the entries in zig-zag order.
const uint8_t kLuminanceQuantisation[64] = {
    3,  2,  2,  3,  4,  8,  10, 12,  //
    2,  2,  2,  3,  5,  11, 12, 11,  //
    2,  2,  3,  4,  8,  11, 14, 11,  //
    2,  3,  4,  7,  10, 17, 16, 12,  //
    3,  4,  7,  11, 13, 21, 20, 10,  //
    4,  7,  11, 12, 16, 20, 22, 10,  //
    9,  12, 15, 17, 20, 25, 25, 20,  //
    14, 18, 19, 19, 22, 20, 20, 29,
};

const uint8_t kChrominanceQuantisation[64] = {
    9,  10, 11, 12, 13, 14, 15, 20,  //
    10, 11, 12, 13, 14, 15, 20, 20,  //
    11, 12, 13, 14, 15, 20, 20, 20,  //
    12, 13, 14, 15, 20, 20, 20, 20,  //
    13, 14, 15, 20, 20, 20, 20, 20,  //
    14, 15, 20, 20, 20, 20, 20, 20,  //
    15, 20, 20, 20, 20, 20, 20, 20,  //
    20, 20, 20, 20, 20, 20, 20, 20,
};

// Entry k is the natural index of zig-zag position k.
const uint8_t kZigZagToNatural[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  //
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,  //
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,  //
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

namespace {

// The typical Huffman tables (ITU T.81 Annex K): code counts per length 1 ... 16, then values.
struct HuffmanSpec {
  // Number of codes of each length 1 to 16; the counts sum to value_count, for example 1 + 5 + 6 *
  // 1 = 12 for luminance DC.
  uint8_t counts[16];
  const uint8_t* values;
  int value_count;
};

const uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

const uint8_t kLuminanceAcValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07,
    0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0,
    0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28,
    0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
    0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
    0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
    0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
    0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5,
    0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8,
    0xf9, 0xfa,
};

const uint8_t kChrominanceAcValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71,
    0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0,
    0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26,
    0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
    0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
    0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
    0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5,
    0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8,
    0xf9, 0xfa,
};

const HuffmanSpec kLuminanceDc = {{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, kDcValues, 12};
const HuffmanSpec kChrominanceDc = {{0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, kDcValues, 12};
// Lengths 1 to 15 hold 37 codes and length 16 holds 0x7d = 125, giving the 162 values.
const HuffmanSpec kLuminanceAc = {{0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
                                  kLuminanceAcValues, 162};
const HuffmanSpec kChrominanceAc = {{0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
                                    kChrominanceAcValues, 162};

// Code and length of every value (length 0: the value has no code). DC tables use the size
// category as value, AC tables run << 4 | size.
struct HuffmanCodes {
  uint16_t code[256];
  uint8_t length[256];
  int largest_dc_size;  // the largest value of the table
};

// Canonical assignment: the codes of one length are consecutive, and the next length starts at the
// following code shifted left. For luminance DC, value 0 gets 00, values 1 to 5 get 010 to 110,
// and value 6 gets 1110. A value not listed keeps length 0, and largest_dc_size ends up as the
// largest listed value, 11 for both DC tables.
HuffmanCodes MakeCodes(const HuffmanSpec& spec) {
  HuffmanCodes codes{};
  uint32_t code = 0;
  int k = 0;
  for (int length = 1; length <= 16; ++length) {
    for (int i = 0; i < spec.counts[length - 1]; ++i, ++k) {
      const uint8_t value = spec.values[k];
      codes.code[value] = static_cast<uint16_t>(code);
      codes.length[value] = static_cast<uint8_t>(length);
      codes.largest_dc_size = std::max<int>(codes.largest_dc_size, value);
      ++code;
    }
    code <<= 1;
  }
  return codes;
}

// The transform works on the block transposed: index u * 8 + v holds F(v, u).
constexpr int Transposed(int i) { return (i & 7) * 8 + (i >> 3); }

struct Tables {
  // Index 0 is luminance and 1 chrominance, matching the table ids written in the headers.
  HuffmanCodes dc[2];
  HuffmanCodes ac[2];
  // basis[u][n] = a(u) / 2 * c[u][n]: F(v, u) = sum over y, x of basis[v][y] basis[u][x] f(x, y).
  double basis[8][8];
  // c[u][n] and a(u) in extended precision, for coefficients decided exactly.
  long double cosine[8][8];
  long double scale[8];
  // Per table (0 luminance, 1 chrominance), transposed.
  alignas(64) double inverse_quantisation[2][64];
  uint8_t quantisation[2][64];
  // The transposed index of each zig-zag position.
  uint8_t zigzag[64];
  // Whether the processor has AVX2.
  bool avx2;
};

// The double transform below differs from the extended-precision sum by rounding alone: some
// 1e-12 at most for samples of magnitude 128 or less. Only a coefficient this close to a
// non-zero integer could truncate differently, and is decided exactly.
constexpr double kDoubtMargin = 1e-9;

// Built once on the first call and shared; the processor check runs inside, so avx2 stays fixed
// for the whole run.
const Tables& GetTables() {
  static const Tables tables = [] {
    Tables t{};
#if defined(OVALIN_JPEGENC_AVX2)
    __builtin_cpu_init();
    t.avx2 = __builtin_cpu_supports("avx2");
#endif
    t.dc[0] = MakeCodes(kLuminanceDc);
    t.dc[1] = MakeCodes(kChrominanceDc);
    t.ac[0] = MakeCodes(kLuminanceAc);
    t.ac[1] = MakeCodes(kChrominanceAc);
    for (int u = 0; u < 8; ++u) {
      // a(u) is the constant for u = 0 and 1 otherwise; the cosines use the same value for pi / 16
      // as the decoder's table.
      t.scale[u] = u == 0 ? 0.707106782373095L : 1.0L;
      for (int n = 0; n < 8; ++n) {
        t.cosine[u][n] = std::cos(static_cast<long double>(u * (2 * n + 1)) * 0.196349540625L);
      }
    }
    for (int u = 0; u < 8; ++u) {
      // basis is the double rounding of the extended-precision products, so the fast path and
      // ExactCoefficient start from the same cosines.
      for (int n = 0; n < 8; ++n) t.basis[u][n] = static_cast<double>(t.scale[u] * 0.5L * t.cosine[u][n]);
    }
    for (int i = 0; i < 64; ++i) {
      t.quantisation[0][Transposed(i)] = kLuminanceQuantisation[i];
      t.quantisation[1][Transposed(i)] = kChrominanceQuantisation[i];
      // One division per entry here lets Quantise multiply instead of divide.
      t.inverse_quantisation[0][Transposed(i)] = 1.0 / kLuminanceQuantisation[i];
      t.inverse_quantisation[1][Transposed(i)] = 1.0 / kChrominanceQuantisation[i];
      // Maps each zig-zag position to the transposed layout the coefficients come out in, for
      // CodeBlock.
      t.zigzag[i] = static_cast<uint8_t>(Transposed(kZigZagToNatural[i]));
    }
    return t;
  }();
  return tables;
}

// The coefficient F(v, u) exactly as defined: the truncated extended-precision sum.
int ExactCoefficient(const Tables& t, const double samples[64], int v, int u) {
  // Sums all 64 products in long double in row order, and the cast truncates toward zero: 23.99
  // gives 23 and -0.5 gives 0.
  long double sum = 0.0L;
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      sum += static_cast<long double>(samples[y * 8 + x]) * t.cosine[v][y] * t.cosine[u][x];
    }
  }
  return static_cast<int>(t.scale[v] * t.scale[u] * 0.25L * sum);
}

// F(0, 0) exactly as ExactCoefficient computes it, cheaply: c[0][n] is exactly 1, so the sum is
// the sum of the samples, exact in any order.
int ExactDc(const Tables& t, const double samples[64]) {
  double sum = 0;
  // For whole samples of magnitude 128 at most, such as those built here, every partial sum is
  // exact in double.
  for (int i = 0; i < 64; ++i) sum += samples[i];
  return static_cast<int>(t.scale[0] * t.scale[0] * 0.25L * static_cast<long double>(sum));
}

// The quantised coefficients from the transformed block (transposed), and whether any of them
// lies within the margin of a non-zero integer.
inline bool Quantise(const double* transformed, const double* inverse, int32_t coefficients[64]) {
#if defined(__SSE2__)
  // A coefficient is doubtful when its fraction is within the margin of 0 while its whole part is
  // not 0, or within the margin of plus or minus 1. On both sides of 0 the division truncates to 0
  // anyway. Example: 23.0000000001 and 22.9999999999 are doubtful, and 0.0000000001 is not.
  const __m128d margin = _mm_set1_pd(kDoubtMargin);
  const __m128d low = _mm_set1_pd(-kDoubtMargin);
  const __m128d high = _mm_set1_pd(1.0 - kDoubtMargin);
  const __m128d minus_high = _mm_set1_pd(kDoubtMargin - 1.0);
  const __m128d zero = _mm_setzero_pd();
  __m128d doubt = _mm_setzero_pd();
  // Two doubles per step. The aligned loads need transformed and inverse on 16-byte boundaries,
  // which the alignas declarations of the callers and of Tables give.
  for (int i = 0; i < 64; i += 2) {
    const __m128d f = _mm_load_pd(transformed + i);
    const __m128d whole = _mm_cvtepi32_pd(_mm_cvttpd_epi32(f));
    const __m128d fraction = _mm_sub_pd(f, whole);
    const __m128d near_whole =
        _mm_and_pd(_mm_and_pd(_mm_cmplt_pd(fraction, margin), _mm_cmpgt_pd(fraction, low)), _mm_cmpneq_pd(whole, zero));
    doubt = _mm_or_pd(doubt, _mm_or_pd(near_whole, _mm_or_pd(_mm_cmpgt_pd(fraction, high), _mm_cmplt_pd(fraction, minus_high))));
    // cvttpd_epi32 puts the two truncated quotients in the low 64 bits, stored as two
    // coefficients.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(coefficients + i),
                     _mm_cvttpd_epi32(_mm_mul_pd(f, _mm_load_pd(inverse + i))));
  }
  return _mm_movemask_pd(doubt) != 0;
#else
  // The same test, using the fraction's magnitude.
  bool any = false;
  for (int i = 0; i < 64; ++i) {
    const double f = transformed[i];
    const double whole = static_cast<double>(static_cast<int32_t>(f));
    const double fraction = std::fabs(f - whole);
    any |= (fraction < kDoubtMargin && whole != 0.0) || fraction > 1.0 - kDoubtMargin;
    coefficients[i] = static_cast<int32_t>(f * inverse[i]);
  }
  return any;
#endif
}

// out[k][j] = sum over n of basis[k][n] * in[n][j] for 8 x 8 blocks (row-major).
inline void Transform8(const double (&basis)[8][8], const double* in, double* out) {
#if defined(__SSE2__)
  // Output row k is the sum over n of basis[k][n] times input row n, added in the order n = 0 to 7
  // in every version; here two columns are handled per register.
  for (int k = 0; k < 8; ++k) {
    __m128d b = _mm_set1_pd(basis[k][0]);
    __m128d a0 = _mm_mul_pd(_mm_load_pd(in + 0), b), a1 = _mm_mul_pd(_mm_load_pd(in + 2), b);
    __m128d a2 = _mm_mul_pd(_mm_load_pd(in + 4), b), a3 = _mm_mul_pd(_mm_load_pd(in + 6), b);
    for (int n = 1; n < 8; ++n) {
      b = _mm_set1_pd(basis[k][n]);
      const double* row = in + 8 * n;
      a0 = _mm_add_pd(a0, _mm_mul_pd(_mm_load_pd(row + 0), b));
      a1 = _mm_add_pd(a1, _mm_mul_pd(_mm_load_pd(row + 2), b));
      a2 = _mm_add_pd(a2, _mm_mul_pd(_mm_load_pd(row + 4), b));
      a3 = _mm_add_pd(a3, _mm_mul_pd(_mm_load_pd(row + 6), b));
    }
    _mm_store_pd(out + 8 * k + 0, a0);
    _mm_store_pd(out + 8 * k + 2, a1);
    _mm_store_pd(out + 8 * k + 4, a2);
    _mm_store_pd(out + 8 * k + 6, a3);
  }
#else
  for (int k = 0; k < 8; ++k) {
    for (int j = 0; j < 8; ++j) {
      double sum = 0;
      for (int n = 0; n < 8; ++n) sum += basis[k][n] * in[8 * n + j];
      out[8 * k + j] = sum;
    }
  }
#endif
}

#if defined(OVALIN_JPEGENC_AVX2)
// The same two steps four doubles at a time, for processors with AVX2 (chosen at run time). The
// arithmetic is the same IEEE arithmetic; only the margin decides, never the rounding.
__attribute__((target("avx2"))) bool QuantiseAvx2(const double* transformed, const double* inverse,
                                                  int32_t coefficients[64]) {
  // Four doubles per step, with the same tests and truncation as Quantise; the 256-bit aligned
  // loads need 32-byte alignment.
  const __m256d margin = _mm256_set1_pd(kDoubtMargin);
  const __m256d low = _mm256_set1_pd(-kDoubtMargin);
  const __m256d high = _mm256_set1_pd(1.0 - kDoubtMargin);
  const __m256d minus_high = _mm256_set1_pd(kDoubtMargin - 1.0);
  const __m256d zero = _mm256_setzero_pd();
  __m256d doubt = _mm256_setzero_pd();
  for (int i = 0; i < 64; i += 4) {
    const __m256d f = _mm256_load_pd(transformed + i);
    const __m256d whole = _mm256_cvtepi32_pd(_mm256_cvttpd_epi32(f));
    const __m256d fraction = _mm256_sub_pd(f, whole);
    const __m256d near_whole = _mm256_and_pd(
        _mm256_and_pd(_mm256_cmp_pd(fraction, margin, _CMP_LT_OQ), _mm256_cmp_pd(fraction, low, _CMP_GT_OQ)),
        _mm256_cmp_pd(whole, zero, _CMP_NEQ_OQ));
    doubt = _mm256_or_pd(doubt, _mm256_or_pd(near_whole, _mm256_or_pd(_mm256_cmp_pd(fraction, high, _CMP_GT_OQ),
                                                                       _mm256_cmp_pd(fraction, minus_high, _CMP_LT_OQ))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(coefficients + i),
                     _mm256_cvttpd_epi32(_mm256_mul_pd(f, _mm256_load_pd(inverse + i))));
  }
  return _mm256_movemask_pd(doubt) != 0;
}

// Each output row as two four-wide halves, with the products added in the same n order as
// Transform8.
__attribute__((target("avx2"))) void Transform8Avx2(const double (&basis)[8][8], const double* in, double* out) {
  for (int k = 0; k < 8; ++k) {
    __m256d b = _mm256_set1_pd(basis[k][0]);
    __m256d a0 = _mm256_mul_pd(_mm256_load_pd(in), b), a1 = _mm256_mul_pd(_mm256_load_pd(in + 4), b);
    for (int n = 1; n < 8; ++n) {
      b = _mm256_set1_pd(basis[k][n]);
      a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_load_pd(in + 8 * n), b));
      a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_load_pd(in + 8 * n + 4), b));
    }
    _mm256_store_pd(out + 8 * k, a0);
    _mm256_store_pd(out + 8 * k + 4, a1);
  }
}

#endif

// Cleared by tests to run the SSE2 path on a processor with AVX2.
std::atomic<bool> allow_avx2{true};

// Forward transform and quantisation of one block of level-shifted samples (row-major, each of
// magnitude 128 at most): the quantised coefficients, transposed. `quantisation` and `inverse`
// are transposed too. Every product is made: the cosines with the defined value for pi / 16
// are symmetric about the middle only to about 1e-8, too coarse for the margin.
void TransformAndQuantise(const Tables& t, const double samples[64], const uint8_t* quantisation,
                          const double* inverse, int32_t coefficients[64]) {
  alignas(32) double columns[64];      // columns[v][x]
  alignas(32) double transposed[64];   // transposed[x][v]
  alignas(32) double transformed[64];  // transformed[u][v] = F(v, u)
  // Read once per block, so one block never mixes the two paths.
  const bool avx2 = t.avx2 && allow_avx2.load(std::memory_order_relaxed);
  auto transform = [&](const double* in, double* out) {
#if defined(OVALIN_JPEGENC_AVX2)
    if (avx2) return Transform8Avx2(t.basis, in, out);
#endif
    Transform8(t.basis, in, out);
  };
  // The first pass gives columns[v][x] = sum over y of basis[v][y] f(x, y). After the
  // transposition, the second pass sums over x, giving transformed[u * 8 + v] = F(v, u).
  transform(samples, columns);
  for (int v = 0; v < 8; ++v)
    for (int x = 0; x < 8; ++x) transposed[x * 8 + v] = columns[v * 8 + x];
  transform(transposed, transformed);

  // trunc(trunc(F) / q) = trunc(F / q) for a whole q > 0, so F * (1 / q) decides it whenever
  // F is clearly away from every non-zero integer.
#if defined(OVALIN_JPEGENC_AVX2)
  const bool doubtful = avx2 ? QuantiseAvx2(transformed, inverse, coefficients) : Quantise(transformed, inverse, coefficients);
#else
  const bool doubtful = Quantise(transformed, inverse, coefficients);
#endif
  // Only the flagged coefficients are redone: the exact F is truncated, then divided by the whole
  // q, which equals trunc(F / q). Example: q = 3 and F = 24 exactly gives 8, where a double
  // 23.9999999 would give 7. i = u * 8 + v, so the DC is at 0 and uses the cheaper ExactDc.
  if (!doubtful) return;
  for (int i = 0; i < 64; ++i) {
    const double f = transformed[i];
    const double whole = static_cast<double>(static_cast<int32_t>(f));
    const double fraction = std::fabs(f - whole);
    if ((fraction < kDoubtMargin && whole != 0.0) || fraction > 1.0 - kDoubtMargin) {
      const int u = i >> 3, v = i & 7;
      coefficients[i] = (i == 0 ? ExactDc(t, samples) : ExactCoefficient(t, samples, v, u)) / quantisation[i];
    }
  }
}

// Bits needed for the magnitude: 5 gives 3, 1024 gives 11, and 0 gives 0.
inline int BitCount(unsigned magnitude) {
  return magnitude == 0 ? 0 : 32 - __builtin_clz(magnitude);
}

// Writes into out_ as it goes; predictor_ carries DC values from block to block through the single
// Run.
class Encoder {
 public:
  Encoder(const uint8_t* red, const uint8_t* green, const uint8_t* blue, int width, int height,
          const EncodeParams& params, size_t max_output)
      : red_(red), green_(green), blue_(blue), width_(width), height_(height), params_(params),
        tables_(GetTables()),
        out_(std::max<size_t>(static_cast<size_t>(width) * static_cast<size_t>(height) * 3, 10240),
             max_output) {}

  // MCU counts round up, so width 33 gives 3 columns. Blocks go out in the order the scan header
  // declares: luminance top-left, top-right, bottom-left, bottom-right, then Cb and Cr.
  std::vector<uint8_t> Run() {
    WriteHeaders();
    const int mcu_rows = (height_ + 15) / 16;
    const int mcu_columns = (width_ + 15) / 16;
    for (int n = 0; n < mcu_rows; ++n) {
      for (int m = 0; m < mcu_columns; ++m) {
        BuildMcu(m, n);
        for (int k = 0; k < 4; ++k) CodeBlock(luminance_[k], 0, 0);
        CodeBlock(cb_, 1, 1);
        CodeBlock(cr_, 1, 2);
      }
    }
    out_.SetWord(0xFFD9);
    return out_.Take();
  }

 private:
  // The segment length counts itself, the class and id byte, the 16 counts and the values: 2 + 1 +
  // 16 + 162 = 181 for an AC table. The class goes in the high four bits, so luminance AC is
  // written as 0x10.
  void WriteHuffmanTable(int table_class, int id, const HuffmanSpec& spec) {
    out_.SetWord(0xFFC4);
    out_.SetWord(static_cast<uint16_t>(2 + 1 + 16 + spec.value_count));
    out_.SetByte(static_cast<uint8_t>(table_class << 4 | id));
    out_.CopyByte(spec.counts, 16);
    out_.CopyByte(spec.values, static_cast<size_t>(spec.value_count));
  }

  // Length 67 is 2 + 1 + 64. The id byte's high four bits are 0, meaning 8-bit entries, and the
  // entries follow in zig-zag order.
  void WriteQuantisationTable(int id, const uint8_t* table) {
    out_.SetWord(0xFFDB);
    out_.SetWord(67);
    out_.SetByte(static_cast<uint8_t>(id));
    uint8_t zigzag[64];
    for (int k = 0; k < 64; ++k) zigzag[k] = table[kZigZagToNatural[k]];
    out_.CopyByte(zigzag, 64);
  }

  void WriteHeaders() {
    out_.SetWord(0xFFD8);  // SOI

    // Length 16 covers the length word, five identifier bytes including the terminating zero, two
    // version bytes, the unit, two densities and two zero thumbnail sizes.
    out_.SetWord(0xFFE0);  // APP0
    out_.SetWord(16);
    out_.CopyByte("JFIF", 5);
    out_.SetWord(0x0102);
    out_.SetByte(params_.density_unit);
    out_.SetWord(params_.x_density);
    out_.SetWord(params_.y_density);
    out_.SetByte(0);
    out_.SetByte(0);

    // The text goes out with its terminating zero, hence length + 3 with the length word. Encode
    // limits the text to 65532 bytes so this fits 16 bits.
    if (params_.comment) {  // COM
      const size_t length = std::strlen(params_.comment);
      out_.SetWord(0xFFFE);
      out_.SetWord(static_cast<uint16_t>(length + 3));
      out_.CopyByte(params_.comment, length + 1);
    }

    WriteQuantisationTable(0, kLuminanceQuantisation);
    WriteQuantisationTable(1, kChrominanceQuantisation);
    WriteHuffmanTable(0, 0, kLuminanceDc);
    WriteHuffmanTable(0, 1, kChrominanceDc);
    WriteHuffmanTable(1, 0, kLuminanceAc);
    WriteHuffmanTable(1, 1, kChrominanceAc);

    // Length 17 = 2 + 1 + 2 + 2 + 1 + 3 * 3. The components are ids 0 to 2: luminance at 2 x 2
    // (0x22) with table 0, then Cb and Cr at 1 x 1 with table 1. Encode's checks keep height_ and
    // width_ within 16 bits.
    out_.SetWord(0xFFC0);  // SOF0
    out_.SetWord(17);
    out_.SetByte(8);
    out_.SetWord(static_cast<uint16_t>(height_));
    out_.SetWord(static_cast<uint16_t>(width_));
    out_.SetByte(3);
    const uint8_t components[9] = {0, 0x22, 0, 1, 0x11, 1, 2, 0x11, 1};
    out_.CopyByte(components, sizeof components);

    // Length 12 = 2 + 1 + 3 * 2 + 3. Luminance uses DC and AC tables 0 and chroma tables 1. The
    // last three bytes select coefficients 0 to 63 with no successive approximation.
    out_.SetWord(0xFFDA);  // SOS
    out_.SetWord(12);
    out_.SetByte(3);
    const uint8_t scan[9] = {0, 0x00, 1, 0x11, 2, 0x11, 0, 63, 0};
    out_.CopyByte(scan, sizeof scan);
  }

  // The 16 x 16 pixels of MCU (m, n), edge pixels repeated: four luminance blocks and the
  // chroma of the top-left pixel of every 2 x 2 group.
  void BuildMcu(int m, int n) {
    // Rows can be copied whole only when the MCU lies inside the width; otherwise columns past the
    // edge repeat the last one. For width 20 and m = 1, the columns read are 16 to 19, then 19
    // twelve more times. Rows past the height always repeat the last row.
    const bool inside = 16 * m + 16 <= width_;
    int columns[16];
    for (int dx = 0; dx < 16; ++dx) columns[dx] = std::min(16 * m + dx, width_ - 1);
    for (int dy = 0; dy < 16; ++dy) {
      const size_t row = static_cast<size_t>(std::min(16 * n + dy, height_ - 1)) * static_cast<size_t>(width_);
      alignas(16) uint8_t r[16], g[16], b[16];
      if (inside) {
        std::memcpy(r, red_ + row + 16 * m, 16);
        std::memcpy(g, green_ + row + 16 * m, 16);
        std::memcpy(b, blue_ + row + 16 * m, 16);
      } else {
        for (int dx = 0; dx < 16; ++dx) {
          r[dx] = red_[row + static_cast<size_t>(columns[dx])];
          g[dx] = green_[row + static_cast<size_t>(columns[dx])];
          b[dx] = blue_[row + static_cast<size_t>(columns[dx])];
        }
      }
      ConvertRow(r, g, b, dy);
    }
  }

#if defined(__SSE2__)
  // Sixteen bytes as eight pairs of doubles: out[j] holds pixels 2j and 2j + 1.
  static void Widen(const uint8_t* bytes, __m128d out[8]) {
    // Zero extension to 16 and then 32 bits gives four vectors of four pixels. Each vector gives
    // two pairs, the second after shuffle 0x4E swaps its halves.
    const __m128i zero = _mm_setzero_si128();
    const __m128i all = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    const __m128i low = _mm_unpacklo_epi8(all, zero), high = _mm_unpackhi_epi8(all, zero);
    const __m128i words[4] = {_mm_unpacklo_epi16(low, zero), _mm_unpackhi_epi16(low, zero),
                              _mm_unpacklo_epi16(high, zero), _mm_unpackhi_epi16(high, zero)};
    for (int i = 0; i < 4; ++i) {
      out[2 * i] = _mm_cvtepi32_pd(words[i]);
      out[2 * i + 1] = _mm_cvtepi32_pd(_mm_shuffle_epi32(words[i], 0x4E));
    }
  }
  // Toward zero, as a conversion to int does.
  static __m128d Truncate(__m128d value) { return _mm_cvtepi32_pd(_mm_cvttpd_epi32(value)); }
  // a * x - b * y - c * z, in that order.
  static __m128d Chroma(double a, __m128d x, double b, __m128d y, double c, __m128d z) {
    return _mm_sub_pd(_mm_sub_pd(_mm_mul_pd(_mm_set1_pd(a), x), _mm_mul_pd(_mm_set1_pd(b), y)),
                      _mm_mul_pd(_mm_set1_pd(c), z));
  }

  // Y of sixteen pixels of MCU row dy, and Cb and Cr of every second one on even rows.
  void ConvertRow(const uint8_t* r, const uint8_t* g, const uint8_t* b, int dy) {
    __m128d red[8], green[8], blue[8];
    Widen(r, red);
    Widen(g, green);
    Widen(b, blue);
    const __m128d kr = _mm_set1_pd(0.299), kg = _mm_set1_pd(0.587), kb = _mm_set1_pd(0.114);
    const __m128d level = _mm_set1_pd(128.0);
    for (int j = 0; j < 8; ++j) {
      // Same order of operations as the scalar version: 0.299 r + 0.587 g first, then 0.114 b,
      // then the level shift of 128, truncated toward zero.
      const __m128d y = _mm_sub_pd(
          _mm_add_pd(_mm_add_pd(_mm_mul_pd(kr, red[j]), _mm_mul_pd(kg, green[j])), _mm_mul_pd(kb, blue[j])), level);
      // Pair j holds pixels 2j and 2j + 1; j >> 2 picks the left or right block and dy >> 3 the
      // upper or lower. Example: dy = 9 and j = 5 store pixels 10 and 11 into block 3, row 1,
      // columns 2 and 3.
      _mm_store_pd(luminance_[(dy >> 3) * 2 + (j >> 2)] + (dy & 7) * 8 + 2 * (j & 3), Truncate(y));
    }
    // Chroma is taken on even rows only and, below, from even columns, so each 2 x 2 group is
    // sampled at its top-left pixel, not averaged.
    if (dy & 1) return;
    for (int i = 0; i < 4; ++i) {
      // red[2i] holds pixels 4i and 4i + 1, and red[2i + 1] holds 4i + 2 and 4i + 3, so unpacklo
      // takes 4i and 4i + 2. For i = 1, pixels 4 and 6 become chroma columns 2 and 3.
      const __m128d even_r = _mm_unpacklo_pd(red[2 * i], red[2 * i + 1]);
      const __m128d even_g = _mm_unpacklo_pd(green[2 * i], green[2 * i + 1]);
      const __m128d even_b = _mm_unpacklo_pd(blue[2 * i], blue[2 * i + 1]);
      _mm_store_pd(cb_ + (dy >> 1) * 8 + 2 * i, Truncate(Chroma(0.5, even_b, 0.1687, even_r, 0.3313, even_g)));
      _mm_store_pd(cr_ + (dy >> 1) * 8 + 2 * i, Truncate(Chroma(0.5, even_r, 0.4187, even_g, 0.0813, even_b)));
    }
  }
#else
  void ConvertRow(const uint8_t* r, const uint8_t* g, const uint8_t* b, int dy) {
    for (int dx = 0; dx < 16; ++dx) {
      const double red = r[dx], green = g[dx], blue = b[dx];
      luminance_[(dy >> 3) * 2 + (dx >> 3)][(dy & 7) * 8 + (dx & 7)] =
          static_cast<int>(0.299 * red + 0.587 * green + 0.114 * blue - 128);
      if ((dy & 1) == 0 && (dx & 1) == 0) {
        cb_[(dy >> 1) * 8 + (dx >> 1)] = static_cast<int>(0.5 * blue - 0.1687 * red - 0.3313 * green);
        cr_[(dy >> 1) * 8 + (dx >> 1)] = static_cast<int>(0.5 * red - 0.4187 * green - 0.0813 * blue);
      }
    }
  }
#endif

  // table picks the quantisation and Huffman tables; component picks the DC predictor.
  void CodeBlock(const double samples[64], int table, int component) {
    alignas(32) int32_t coefficients[64];
    TransformAndQuantise(tables_, samples, tables_.quantisation[table], tables_.inverse_quantisation[table],
                         coefficients);

    const HuffmanCodes& dc = tables_.dc[table];
    // The difference from the previous block of the same component; the first block of each
    // component is compared with 0.
    const int diff = coefficients[0] - predictor_[component];
    predictor_[component] = coefficients[0];
    const int dc_size = BitCount(static_cast<unsigned>(std::abs(diff)));
    // A difference of magnitude 2048 or more needs size 12, beyond the DC tables' largest value of
    // 11, and stops encoding with EIndexError.
    if (dc_size > dc.largest_dc_size) throw EIndexError{"CodeHuffman:DC"};
    if (dc_size == 0) {
      out_.PutBits(dc.code[0], dc.length[0]);
    } else {
      out_.PutBits(dc.code[dc_size], dc.length[dc_size]);
      // A negative value is sent as value - 1, whose low size bits are the magnitude's bits
      // inverted: -5 becomes -6, whose low three bits are 010, while 5 is 101.
      out_.PutBits(static_cast<uint32_t>(diff < 0 ? diff - 1 : diff), dc_size);
    }

    // The non-zero coefficients in zig-zag order, as a bit mask.
    int zigzag[64];
    uint64_t nonzero = 0;
    // Position 0 is the DC, so only bits 1 to 63 are set.
    for (int k = 1; k < 64; ++k) {
      zigzag[k] = coefficients[tables_.zigzag[k]];
      nonzero |= static_cast<uint64_t>(zigzag[k] != 0) << k;
    }
    const HuffmanCodes& ac = tables_.ac[table];
    int last = 0;
    while (nonzero) {
      const int k = __builtin_ctzll(nonzero);
      nonzero &= nonzero - 1;
      // Zeros since the previous non-zero position. Example: non-zero values at 3 and 20 give run
      // 2 at k = 3, then run 16 at k = 20, sent as one 0xF0 code followed by run 0.
      int run = k - last - 1;
      last = k;
      while (run > 15) {
        out_.PutBits(ac.code[0xF0], ac.length[0xF0]);
        run -= 16;
      }
      const int value = zigzag[k];
      const int size = BitCount(static_cast<unsigned>(std::abs(value)));
      const int symbol = run << 4 | size;
      // A size above 10, or a symbol the table has no code for, ends encoding with EIndexError.
      if (size > 10 || ac.length[symbol] == 0) throw EIndexError{"CodeHuffman:AC"};
      out_.PutBits(ac.code[symbol], ac.length[symbol]);
      out_.PutBits(static_cast<uint32_t>(value < 0 ? value - 1 : value), size);
    }
    // End of block, unless position 63 held the last non-zero coefficient; a block with no
    // non-zero AC value sends only this code.
    if (last != 63) out_.PutBits(ac.code[0x00], ac.length[0x00]);
  }

  const uint8_t* red_;
  const uint8_t* green_;
  const uint8_t* blue_;
  const int width_;
  const int height_;
  // The caller's params and the shared tables, held by reference; Encode keeps both alive for the
  // Encoder's whole life.
  const EncodeParams& params_;
  const Tables& tables_;
  COutBitStream out_;
  // The last quantised DC of each component, starting at 0 and never reset; the headers declare no
  // restart interval.
  int predictor_[3] = {0, 0, 0};
  // The current MCU's samples, row-major per block: blocks 0 and 1 on top and 2 and 3 below, with
  // Cb and Cr from the 2 x 2 groups. Aligned for the 16- and 32-byte loads in the transform.
  alignas(32) double luminance_[4][64];
  alignas(32) double cb_[64];
  alignas(32) double cr_[64];
};

}  // namespace

// Returns the previous setting, so a test can restore it.
bool AllowAvx2ForTesting(bool allowed) { return allow_avx2.exchange(allowed); }

// Transforms one block given in natural order. The quantisation table and its inverses are
// transposed on the way in and the coefficients transposed back on the way out, so coefficients[i]
// is natural coefficient i.
void QuantisedBlock(const int samples[64], const uint8_t quantisation[64], int coefficients[64]) {
  const Tables& tables = GetTables();
  alignas(32) double block[64];
  uint8_t table[64];
  alignas(32) double inverse[64];
  int32_t transposed[64];
  for (int i = 0; i < 64; ++i) {
    block[i] = samples[i];
    table[Transposed(i)] = quantisation[i];
    inverse[Transposed(i)] = 1.0 / quantisation[i];
  }
  TransformAndQuantise(tables, block, table, inverse, transposed);
  for (int i = 0; i < 64; ++i) coefficients[i] = transposed[Transposed(i)];
}

int Encode(const uint8_t* red, const uint8_t* green, const uint8_t* blue, int width, int height,
           const EncodeParams& params, std::vector<uint8_t>* out, size_t max_output) {
  // The output is cleared first and assigned only after Run returns, so it stays empty on every
  // failure.
  if (!out) return kErrorMemory;
  out->clear();
  // Sizes must fit the 16-bit fields of the frame header, and only three-component input is
  // accepted.
  if (!red || !green || !blue || width < 1 || height < 1 || width > 65535 || height > 65535 ||
      params.component_count != 3) {
    return kErrorMemory;
  }
  // 65532 keeps the comment segment's length, text + 3, within 16 bits.
  if (params.comment && std::strlen(params.comment) > 65532) return kErrorMemory;
  try {
    Encoder encoder(red, green, blue, width, height, params, max_output);
    *out = encoder.Run();
    return kOk;
  } catch (const EBufferError&) {
    return kErrorBuffer;
  } catch (const EIndexError&) {
    return kErrorHuffman;
  } catch (...) {
    return kErrorMemory;
  }
}

}  // namespace jpegenc
