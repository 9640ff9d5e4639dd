/*
 * Builds the shared transform table once, folds one quantisation table into it with
 * BuildScaledTable, and supplies the portable kernels that apply the result. A ScaledTable must be
 * built before the transform kernel is given it. The portable transform sums only the coefficients
 * whose mask bit is set, in wrapping 32-bit arithmetic. BestKernels picks the AVX2 set instead
 * when the build has one and the processor reports AVX2.
 */
#include "transform.h"

#include <cmath>

namespace jpegdec::internal {
namespace {

struct TableHolder {
  TransformTable table;

  TableHolder() {
    const double p = 0.196349540625;
    const double a0 = 1.0 / 1.41421356;
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        for (int v = 0; v < 8; ++v) {
          for (int u = 0; u < 8; ++u) {
            const double av = v == 0 ? a0 : 1.0;
            const double au = u == 0 ? a0 : 1.0;
            const double e = 100.0 * av * au * std::cos((2 * y + 1) * v * p) *
                             std::cos((2 * x + 1) * u * p);
            table[8 * y + x][8 * v + u] = static_cast<int32_t>(e);
          }
        }
      }
    }
  }
};

// Reads the wrapped sum as signed and divides, truncating toward zero: 51200 / 400 = 128, and -799
// / 400 = -1.
int32_t Divide(uint32_t sum) { return static_cast<int32_t>(sum) / 400; }

void TransformPortable(const ScaledTable& t, const int32_t* coef, uint64_t mask, int32_t bias,
                       int32_t* out, size_t stride) {
  // A mask with no bit other than bit 0 needs one product: with dc_flat every output sample equals
  // the first, so all 64 get that value.
  if ((mask & ~uint64_t{1}) == 0 && t.dc_flat) {
    const int32_t v = Divide(static_cast<uint32_t>(coef[0]) * static_cast<uint32_t>(t.weight[0][0]) +
                             static_cast<uint32_t>(bias));
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) out[y * stride + x] = v;
    }
    return;
  }
  uint32_t acc[64];
  for (int i = 0; i < 64; ++i) acc[i] = static_cast<uint32_t>(bias);
  // Visits each set bit once, lowest first, clearing it with mask & (mask - 1); coefficients
  // without a bit are never read.
  for (; mask != 0; mask &= mask - 1) {
    const int k = __builtin_ctzll(mask);
    const uint32_t c = static_cast<uint32_t>(coef[k]);
    const int32_t* w = t.weight[k];
    for (int i = 0; i < 64; ++i) acc[i] += c * static_cast<uint32_t>(w[i]);
  }
  for (int i = 0; i < 64; ++i) out[(i >> 3) * stride + (i & 7)] = Divide(acc[i]);
}

uint8_t Clamp(double v) {
  if (v < 0) return 0;
  if (v > 255) return 255;
  return static_cast<uint8_t>(static_cast<int>(v));
}

void ConvertPortable(const int32_t* y, const int32_t* cb, const int32_t* cr, size_t count,
                     int chroma_step, uint8_t* r, uint8_t* g, uint8_t* b) {
  for (size_t i = 0; i < count; ++i) {
    // With chroma_step 2, pixels 4 and 5 both take chroma sample 2.
    const size_t j = chroma_step == 1 ? i : i / 2;
    const double yy = y[i];
    const double dcb = static_cast<double>(cb[j]) - 128.0;
    const double dcr = static_cast<double>(cr[j]) - 128.0;
    r[i] = Clamp(yy + 1.402 * dcr);
    g[i] = Clamp(yy - 0.3441 * dcb - 0.7139 * dcr);
    b[i] = Clamp(yy + 1.7718 * dcb);
  }
}

void ConvertGreyPortable(const int32_t* y, size_t count, uint8_t* r, uint8_t* g, uint8_t* b) {
  for (size_t i = 0; i < count; ++i) {
    const uint8_t v = y[i] < 0 ? 0 : y[i] > 255 ? 255 : static_cast<uint8_t>(y[i]);
    r[i] = v;
    g[i] = v;
    b[i] = v;
  }
}

// Asks the processor once; the answer is kept in a function-local static.
bool HasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
#else
  return false;
#endif
}

}  // namespace

const TransformTable& GetTransformTable() {
  static const TableHolder holder;
  return holder.table;
}

// Every weight is stored twice: in full as 32 bits in weight[k][i], and as its low 16 bits in
// pairs. Coefficient k = 5, for example, lands in pairs[2][i][1]. The pairs are marked usable only
// when all 64 x 64 weights lie in -32767 to 32767.
void BuildScaledTable(const uint16_t q[64], ScaledTable* out) {
  const TransformTable& table = GetTransformTable();
  bool fits = true;
  bool flat = true;
  for (int k = 0; k < 64; ++k) {
    for (int i = 0; i < 64; ++i) {
      // At most 65535 * 100 in magnitude: exact in 32 bits.
      const int32_t w = static_cast<int32_t>(q[k]) * table[i][k];
      out->weight[k][i] = w;
      if (w < -32767 || w > 32767) fits = false;
      out->pairs[k / 2][i][k % 2] = static_cast<int16_t>(w);
    }
  }
  // Depends only on the transform table, not on q.
  for (int i = 1; i < 64; ++i) flat = flat && table[i][0] == table[0][0];
  out->pairs_usable = fits;
  out->dc_flat = flat;
}

const Kernels& PortableKernels() {
  static const Kernels kernels = {TransformPortable, ConvertPortable, ConvertGreyPortable};
  return kernels;
}

// Avx2Kernels is checked first, so HasAvx2 is asked only when the build has AVX2 kernels.
const Kernels& BestKernels() {
  const Kernels* avx2 = Avx2Kernels();
  if (avx2 != nullptr && HasAvx2()) return *avx2;
  return PortableKernels();
}

}  // namespace jpegdec::internal
