// The system's reversible cipher under three text keys, on a byte buffer in place.
//
// Everything here is pure computation: no state survives a call and nothing touches the
// operating system. The only failure is running out of memory for the key blocks; the
// buffer is then left untouched.
#ifndef OVALIN_PLUGINS_CRYP_CRYPTOGRAM_H_
#define OVALIN_PLUGINS_CRYP_CRYPTOGRAM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace cryptogram {

// Which code runs the buffer passes. Every engine gives identical bytes; kBest picks the
// fastest one this processor supports.
enum class Engine { kBest, kPortable, kSse2, kAvx2 };

// The engines this build and this processor can run, kBest excluded.
std::vector<Engine> AvailableEngines();
const char* EngineName(Engine engine);

// A key's length as the cipher counts it: its characters modulo 65536.
uint16_t KeyLength(const char* key);

// A key shorter than 128 characters (or of length 0 modulo 65536) is padded to 128 bytes;
// a longer one is used as it is.
size_t PaddedLength(const char* key);
// Writes the PaddedLength(key) bytes of the padded key to `out`.
void PadKey(const char* key, uint8_t* out);

// The combine step: w (x_len + y_len bytes) becomes x followed by y, with every other pair
// swapped from both ends inwards, less x over its first part and plus y over its second.
void Combine(const uint8_t* x, size_t x_len, const uint8_t* y, size_t y_len, uint8_t* w);

// The three values that steer one call.
struct Derived {
  unsigned s = 4;  // bit rotation, 1 .. 7
  uint32_t e = 0;  // byte rotation; its parity picks the key
  bool d = false;  // true: Encrypt rotates right
};

// The padded keys and the two key blocks built from three keys.
class KeyBlocks {
 public:
  // False when memory ran out (nothing else can fail).
  bool Build(const char* key1, const char* key2, const char* key3);

  // Padded key 1, 2 or 3.
  std::span<const uint8_t> padded(int which) const;
  // Block A = combine(P2, P1) and block B = combine(P3, P1), in full.
  std::span<const uint8_t> a() const { return {a_, a_size_}; }
  std::span<const uint8_t> b() const { return {b_, b_size_}; }
  // The block lengths as the derived values see them: the sums in 16 bits.
  uint16_t la() const { return static_cast<uint16_t>(a_size_); }
  uint16_t lb() const { return static_cast<uint16_t>(b_size_); }

  Derived Derive(uint32_t length) const;

 private:
  std::unique_ptr<uint8_t[]> storage_;
  const uint8_t* padded_[3] = {};
  size_t padded_size_[3] = {};
  const uint8_t* a_ = nullptr;
  size_t a_size_ = 0;
  const uint8_t* b_ = nullptr;
  size_t b_size_ = 0;
};

// buffer[i] += key[i mod length] (or -=); an empty key gives its terminating zero.
void AddKey(const char* key, uint8_t* buffer, uint32_t length, Engine engine = Engine::kBest);
void SubtractKey(const char* key, uint8_t* buffer, uint32_t length,
                 Engine engine = Engine::kBest);

// Moves byte i to (i + e) mod length, then rotates the whole buffer right by s bits
// (0 .. 7; the first bit of the buffer is byte 0's most significant bit).
void RotateRight(uint8_t* buffer, uint32_t length, uint32_t e, unsigned s,
                 Engine engine = Engine::kBest);
// The exact inverse of RotateRight with the same e and s.
void RotateLeft(uint8_t* buffer, uint32_t length, uint32_t e, unsigned s,
                Engine engine = Engine::kBest);

// Scramble and unscramble in place. False (buffer untouched) only when memory ran out.
bool Encrypt(const char* key1, const char* key2, const char* key3, uint8_t* buffer,
             uint32_t length, Engine engine = Engine::kBest);
bool Decrypt(const char* key1, const char* key2, const char* key3, uint8_t* buffer,
             uint32_t length, Engine engine = Engine::kBest);

}  // namespace cryptogram

#endif  // OVALIN_PLUGINS_CRYP_CRYPTOGRAM_H_
