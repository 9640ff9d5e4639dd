// The x86-64 baseline engine: 16 bytes at a time with SSE2.
#include "passes_impl.h"

#if defined(__SSE2__)
#include <emmintrin.h>

namespace cryptogram::internal {
namespace {

// Supplies the Ops set that passes_impl.h needs over 128-bit registers, 16 bytes per vector step.
struct Sse2Ops {
  using V = __m128i;
  static constexpr size_t kWidth = 16;

  static V Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void Store(uint8_t* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static V Splat(uint8_t b) { return _mm_set1_epi8(static_cast<char>(b)); }
  static V Reverse(V v) {
    // Dwords, then words within dwords, then bytes within words (SSE2 has no byte shuffle).
    v = _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));
    v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
    v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
    // The last step swaps the two bytes of every 16-bit word by ORing shifts by 8 each way;
    // together, the steps put byte 0 at 15 and byte 15 at 0.
    return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
  }
  static V Add(V a, V b) { return _mm_add_epi8(a, b); }
  static V Sub(V a, V b) { return _mm_sub_epi8(a, b); }
  static V JoinDown(V cur, V next) {
    // The whole-register shift moves cur down a byte and leaves byte 15 zero, which next shifted
    // up by 15 fills with next[0].
    return _mm_or_si128(_mm_srli_si128(cur, 1), _mm_slli_si128(next, 15));
  }
  static V JoinUp(V prev, V cur) {
    // Mirror of JoinDown: cur moves up a byte and prev[15] fills byte 0.
    return _mm_or_si128(_mm_slli_si128(cur, 1), _mm_srli_si128(prev, 15));
  }
  static uint8_t First(V v) { return static_cast<uint8_t>(_mm_cvtsi128_si32(v)); }
  // Word 7 holds bytes 14 and 15; shifting it right by 8 leaves byte 15.
  static uint8_t Last(V v) { return static_cast<uint8_t>(_mm_extract_epi16(v, 7) >> 8); }

  // Byte shifts made from 16-bit shifts, masking off the bits that crossed into a neighbour.
  template <bool kRight>
  struct Bits {
    // The counts sit in a register's low bits, as _mm_srl_epi16 and _mm_sll_epi16 read them; at s
    // = 0 the neighbour mask casts to zero and Apply returns own.
    explicit Bits(unsigned s)
        : own_count(_mm_cvtsi32_si128(static_cast<int>(s))),
          neighbour_count(_mm_cvtsi32_si128(static_cast<int>(8 - s))),
          own_mask(Splat(static_cast<uint8_t>(kRight ? 0xFFu >> s : 0xFFu << s))),
          neighbour_mask(Splat(static_cast<uint8_t>(kRight ? 0xFFu << (8 - s) : 0xFFu >> (8 - s)))) {}
    V Apply(V own, V neighbour) const {
      if constexpr (kRight) {
        return _mm_or_si128(_mm_and_si128(_mm_srl_epi16(own, own_count), own_mask),
                            _mm_and_si128(_mm_sll_epi16(neighbour, neighbour_count), neighbour_mask));
      } else {
        return _mm_or_si128(_mm_and_si128(_mm_sll_epi16(own, own_count), own_mask),
                            _mm_and_si128(_mm_srl_epi16(neighbour, neighbour_count), neighbour_mask));
      }
    }
    V own_count;
    V neighbour_count;
    V own_mask;
    V neighbour_mask;
  };
};

}  // namespace

// Built once at compile time; the pointer stays valid for the whole run.
const Passes* Sse2Passes() {
  static constexpr Passes passes = MakePasses<Sse2Ops>();
  return &passes;
}

}  // namespace cryptogram::internal

#else

namespace cryptogram::internal {
const Passes* Sse2Passes() { return nullptr; }
}  // namespace cryptogram::internal

#endif
