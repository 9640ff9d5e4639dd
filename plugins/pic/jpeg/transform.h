// The decoder's arithmetic after entropy decoding: dequantisation with the table-driven inverse
// transform, and the colour conversion. All 32-bit integer arithmetic wraps (damaged data may
// carry any value), so every way of summing gives the same samples; the kernels differ in
// speed only.
#ifndef OVALIN_PLUGINS_PIC_JPEG_TRANSFORM_H_
#define OVALIN_PLUGINS_PIC_JPEG_TRANSFORM_H_

#include <cstddef>
#include <cstdint>

namespace jpegdec::internal {

// table[i][k] for output sample i = 8y + x and coefficient k = 8v + u:
// truncate(100 a(v) a(u) cos((2y+1) v p) cos((2x+1) u p)), p = 0.196349540625 (pi / 16),
// a(0) = 1 / 1.41421356, a(k) = 1 otherwise. Built once, on first use.
using TransformTable = int32_t[64][64];
const TransformTable& GetTransformTable();

// Level shift and scale: sample = (sum + bias) / 400, truncated toward zero.
inline constexpr int32_t kBias8Bit = 819200 - 768000;
inline constexpr int32_t kBiasOther = 819200;

// One quantisation table's share of the transform, made once per decoding.
struct alignas(32) ScaledTable {
  // weight[k][i] = q[k] * table[i][k] (wrapping).
  int32_t weight[64][64];
  // For the coefficient pair (2p, 2p + 1): the two weights of output i side by side as
  // 16-bit numbers, when every weight fits (pairs_usable).
  int16_t pairs[32][64][2];
  bool pairs_usable;
  // table[i][0] is the same for every i, so a block with only a DC coefficient is flat.
  bool dc_flat;
};
void BuildScaledTable(const uint16_t q[64], ScaledTable* out);

struct Kernels {
  // Sample i = 8y + x goes to out[y * stride + x]:
  // (sum over k of coef[k] * weight[k][i] + bias) / 400. `mask` has a bit for every natural
  // position k whose coefficient is non-zero (the others must be 0).
  void (*transform)(const ScaledTable& table, const int32_t* coef, uint64_t mask, int32_t bias,
                    int32_t* out, size_t stride);
  // R, G and B of `count` pixels from Y, Cb and Cr samples:
  //   R = Y + 1.402 (Cr - 128), G = Y - 0.3441 (Cb - 128) - 0.7139 (Cr - 128),
  //   B = Y + 1.7718 (Cb - 128), in double precision, negative to 0, above 255 to 255, else
  //   truncated.
  // Pixel i takes Cb and Cr at i / chroma_step (1 or 2: chroma repeated across).
  void (*convert)(const int32_t* y, const int32_t* cb, const int32_t* cr, size_t count,
                  int chroma_step, uint8_t* r, uint8_t* g, uint8_t* b);
  // The same with Cb = Cr = 128: all three are Y clamped.
  void (*convert_grey)(const int32_t* y, size_t count, uint8_t* r, uint8_t* g, uint8_t* b);
};

const Kernels& PortableKernels();
// Null when this build has no AVX2 kernels; call only when the processor has AVX2.
const Kernels* Avx2Kernels();
// AVX2 when the processor has it, else portable.
const Kernels& BestKernels();

}  // namespace jpegdec::internal

#endif  // OVALIN_PLUGINS_PIC_JPEG_TRANSFORM_H_
