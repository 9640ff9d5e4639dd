/*
 * Undoes the 3-bit scramble in place over any byte count, with zero bytes a no-op. Scramble3
 * inverts each byte and rotates the whole string right by three bits. Unscramble3 rotates left and
 * then inverts.
 */
#include "profile/scramble.h"

namespace ovalin {

void Scramble3(uint8_t* bytes, size_t size) {
  if (size == 0) return;
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(~bytes[i]);
  // The last byte's low three bits wrap round into byte 0. They are saved before the loop
  // overwrites that byte.
  const uint8_t last_low = bytes[size - 1] & 0x07;
  // Going from the end down means each step reads bytes[i - 1] before it is changed. Example:
  // {0x00, 0xFF} inverts to {0xFF, 0x00} and comes out as {0x1F, 0xE0}.
  for (size_t i = size - 1; i > 0; --i) {
    bytes[i] = static_cast<uint8_t>((bytes[i] >> 3) | ((bytes[i - 1] & 0x07) << 5));
  }
  bytes[0] = static_cast<uint8_t>((bytes[0] >> 3) | (last_low << 5));
}

void Unscramble3(uint8_t* bytes, size_t size) {
  if (size == 0) return;
  // Byte 0 is overwritten first, so its top three bits, which wrap to the last byte, are saved
  // beforehand. The loop runs upward for the same reason.
  const uint8_t first_high = bytes[0] >> 5;
  for (size_t i = 0; i + 1 < size; ++i) {
    bytes[i] = static_cast<uint8_t>((bytes[i] << 3) | (bytes[i + 1] >> 5));
  }
  bytes[size - 1] = static_cast<uint8_t>((bytes[size - 1] << 3) | first_high);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(~bytes[i]);
}

}  // namespace ovalin
