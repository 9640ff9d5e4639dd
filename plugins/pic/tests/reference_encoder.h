// A literal, slow JPEG encoder written straight from the encoding rules, with no shortcut, for
// comparing the real encoder's output byte for byte.
#ifndef OVALIN_PLUGINS_PIC_TESTS_REFERENCE_ENCODER_H_
#define OVALIN_PLUGINS_PIC_TESTS_REFERENCE_ENCODER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace reference {

// The JPEG bytes of the three planes (width x height, top row first), with the comment written
// when not null and the given density.
std::vector<uint8_t> Encode(const uint8_t* red, const uint8_t* green, const uint8_t* blue, int width,
                            int height, const char* comment, int unit, int x_density, int y_density);

// F(v, u) truncated and divided by the table entry, natural order, for one block of samples.
void QuantisedBlock(const int samples[64], const uint8_t quantisation[64], int coefficients[64]);

}  // namespace reference

#endif  // OVALIN_PLUGINS_PIC_TESTS_REFERENCE_ENCODER_H_
