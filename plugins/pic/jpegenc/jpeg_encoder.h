// The picture plug-in's baseline JPEG encoder. It always writes one kind of file: JFIF 1.02,
// three components with luminance sampled 2 x 2 against each chroma component, fixed
// quantisation tables, the typical Huffman tables of ITU T.81 Annex K and one interleaved scan.
// Pure computation: no operating-system calls, no state between calls, safe on any thread.
#ifndef OVALIN_PLUGINS_PIC_JPEGENC_JPEG_ENCODER_H_
#define OVALIN_PLUGINS_PIC_JPEGENC_JPEG_ENCODER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace jpegenc {

// Result codes of Encode.
constexpr int kOk = 0;
constexpr int kErrorMemory = -2000;      // memory ran out, or any other failure
constexpr int kErrorBuffer = -10001;     // the output cannot be held
constexpr int kErrorHuffman = -10002;    // a value had no Huffman code

// The largest output Encode produces by default: sizes of encoded pictures travel as unsigned
// 32-bit numbers.
constexpr size_t kMaxOutputSize = 0xFFFFFFFFu;

struct EncodeParams {
  int component_count = 3;       // only 3 is supported
  const char* comment = nullptr;  // written as a COM segment (with its NUL) when not null
  uint8_t density_unit = 1;       // 0 none (aspect ratio), 1 dots per inch, 2 dots per cm
  uint16_t x_density = 72;
  uint16_t y_density = 72;
};

// Encodes three planes of width x height bytes (row-major, top row first) into *out, which is
// replaced. 0, or a negative code with *out emptied. The output grows as needed up to
// `max_output` bytes; beyond that the answer is kErrorBuffer. Width and height must be
// 1 ... 65535; the comment at most 65532 bytes; otherwise kErrorMemory.
int Encode(const uint8_t* red, const uint8_t* green, const uint8_t* blue, int width, int height,
           const EncodeParams& params, std::vector<uint8_t>* out,
           size_t max_output = kMaxOutputSize);

// Exposed for tests: the quantisation tables in natural (row-major) order, the natural index of
// each zig-zag position, and the quantised coefficients of one 8 x 8 block of samples
// (row-major, level-shifted, each of magnitude 128 at most) in natural order as the encoder
// computes them; the table entries must not be 0.
extern const uint8_t kLuminanceQuantisation[64];
extern const uint8_t kChrominanceQuantisation[64];
extern const uint8_t kZigZagToNatural[64];
void QuantisedBlock(const int samples[64], const uint8_t quantisation[64], int coefficients[64]);
// Whether the transform may use AVX2 where the processor has it (the default); answers the
// previous setting. Tests clear it to check the SSE2 path on such a processor too.
bool AllowAvx2ForTesting(bool allowed);

}  // namespace jpegenc

#endif  // OVALIN_PLUGINS_PIC_JPEGENC_JPEG_ENCODER_H_
