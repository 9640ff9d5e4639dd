// The buffer passes behind Encrypt and Decrypt, one table per engine.
//
// A byte rotation is done in place as two reversals: reversing the two pieces on either side
// of a split point, and reversing the whole buffer. The key step rides along with the first
// and the bit rotation with the second, so a call reads and writes the buffer twice.
#ifndef OVALIN_PLUGINS_CRYP_PASSES_H_
#define OVALIN_PLUGINS_CRYP_PASSES_H_

#include <cstddef>
#include <cstdint>

namespace cryptogram::internal {

// A key as the add step walks it: `length` >= 1 bytes, repeating.
struct KeyRef {
  const uint8_t* bytes;
  size_t length;
};

// What the piece reversal does with the key: nothing, or add or subtract it at the index a
// byte comes from (before the move) or at the index it goes to (after the move).
enum class KeyMode { kNone, kAddAtSource, kSubtractAtSource, kAddAtDestination, kSubtractAtDestination };

// The whole-buffer reversal fused with a bit rotation: out[m] is made from in[n-1-m] (own)
// and a neighbour, in[n-m] (kUpper, in[n] being in[0]) or in[n-2-m] (kLower, in[-1] being
// in[n-1]). Right: (own >> s) | (neighbour << (8-s)); left: (own << s) | (neighbour >> (8-s)).
enum class Neighbour { kUpper, kLower };

struct Passes {
  // Reverses [0, split) and [split, n) in place, applying the key as `mode` says.
  void (*reverse_pieces)(uint8_t* buffer, size_t n, size_t split, const KeyRef* key, KeyMode mode);
  // Reverses [0, n) in place fused with a bit rotation by s (0 .. 7).
  void (*reverse_rotate_bits)(uint8_t* buffer, size_t n, unsigned s, Neighbour neighbour, bool right);
  // buffer[i] += key[i mod length] (add) or -= (not add).
  void (*apply_key)(uint8_t* buffer, size_t n, const KeyRef& key, bool add);
  // Both reversals of Decrypt in one pass: out[m] is made from own = x[(m + off) mod n] and
  // neighbour x[(m + off + 1) mod n] (next) or x[(m + off - 1) mod n] (not next), rotated as
  // above, and the key applied to out by m (a destination mode; other modes do nothing).
  // n / 2 < off < n; `saved` holds n - off + 2 bytes.
  void (*rotate_keyed)(uint8_t* buffer, size_t n, size_t off, unsigned s, bool right, bool next,
                       const KeyRef& key, KeyMode mode, uint8_t* saved);
};

const Passes& PortablePasses();
// Null when this build has no such engine.
const Passes* Sse2Passes();
const Passes* Avx2Passes();

}  // namespace cryptogram::internal

#endif  // OVALIN_PLUGINS_CRYP_PASSES_H_
