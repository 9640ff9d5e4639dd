// The 3-bit scramble that hides the profile key in the registry and the names in the default
// skin package: every byte inverted, then the whole string rotated right by three bits as one
// bit string whose most significant bit is the top bit of byte 0.
#ifndef OVALIN_APP_PROFILE_SCRAMBLE_H_
#define OVALIN_APP_PROFILE_SCRAMBLE_H_

#include <cstddef>
#include <cstdint>

namespace ovalin {

void Scramble3(uint8_t* bytes, size_t size);
// The inverse: rotate left by three bits, then invert.
void Unscramble3(uint8_t* bytes, size_t size);

}  // namespace ovalin

#endif  // OVALIN_APP_PROFILE_SCRAMBLE_H_
