// A slow, literal decoder for comparison: one bit at a time, the full 64 x 64 table product
// for every block, each pixel converted on its own. Header analysis is the shared one.
#ifndef OVALIN_PLUGINS_PIC_JPEG_TESTS_REFERENCE_DECODER_H_
#define OVALIN_PLUGINS_PIC_JPEG_TESTS_REFERENCE_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace jpegref {

struct Result {
  int32_t analysis = 0;  // result code of the header analysis
  int32_t code = 0;      // result code of the decoding
  std::vector<uint8_t> planes[3];
  // Where the reading stood after the last block (the end of the compressed image).
  size_t end_of_image = 0;
};

Result Decode(const uint8_t* data, size_t length);

// The transform table computed here from its definition.
const int32_t (&Table())[64][64];

// The colour conversion of one pixel.
void ConvertPixel(int32_t y, int32_t cb, int32_t cr, uint8_t* r, uint8_t* g, uint8_t* b);

}  // namespace jpegref

#endif  // OVALIN_PLUGINS_PIC_JPEG_TESTS_REFERENCE_DECODER_H_
