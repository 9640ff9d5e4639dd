// 32 bytes at a time with AVX2. Built with -mavx2 and only called after the processor
// said it has AVX2.
#include "passes_impl.h"

#if defined(__AVX2__)
#include <immintrin.h>

namespace cryptogram::internal {
namespace {

// Supplies the Ops set that passes_impl.h needs over 256-bit registers, so each shared pass moves
// 32 bytes per vector step.
struct Avx2Ops {
  using V = __m256i;
  static constexpr size_t kWidth = 32;

  static V Load(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  static void Store(uint8_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static V Splat(uint8_t b) { return _mm256_set1_epi8(static_cast<char>(b)); }
  static V Reverse(V v) {
    const V in_lane = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,  //
                                       15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    // AVX2 byte shuffles stay inside each 128-bit half, so the shuffle reverses each half and the
    // 64-bit permute swaps the halves: byte 0 ends at 31, byte 16 at 15.
    return _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, in_lane), _MM_SHUFFLE(1, 0, 3, 2));
  }
  static V Add(V a, V b) { return _mm256_add_epi8(a, b); }
  static V Sub(V a, V b) { return _mm256_sub_epi8(a, b); }
  // The cross-half permute forms {cur high half, next low half}; aligning each half down one byte
  // pulls cur[16] into byte 15 and next[0] into byte 31.
  static V JoinDown(V cur, V next) {
    return _mm256_alignr_epi8(_mm256_permute2x128_si256(cur, next, 0x21), cur, 1);
  }
  static V JoinUp(V prev, V cur) {
    // Same pairing as JoinDown, aligned by 15, so byte 0 becomes prev[31] and byte 16 becomes
    // cur[15].
    return _mm256_alignr_epi8(cur, _mm256_permute2x128_si256(prev, cur, 0x21), 15);
  }
  static uint8_t First(V v) { return static_cast<uint8_t>(_mm256_extract_epi8(v, 0)); }
  static uint8_t Last(V v) { return static_cast<uint8_t>(_mm256_extract_epi8(v, 31)); }

  template <bool kRight>
  struct Bits {
    // At s = 0 the neighbour mask casts to zero, so Apply returns own unchanged, as the byte
    // version does.
    explicit Bits(unsigned s)
        : own_count(_mm_cvtsi32_si128(static_cast<int>(s))),
          neighbour_count(_mm_cvtsi32_si128(static_cast<int>(8 - s))),
          own_mask(Splat(static_cast<uint8_t>(kRight ? 0xFFu >> s : 0xFFu << s))),
          neighbour_mask(Splat(static_cast<uint8_t>(kRight ? 0xFFu << (8 - s) : 0xFFu >> (8 - s)))) {}
    // With no 8-bit shift, each 16-bit shift leaks bits from the other byte of its word; the masks
    // clear them.
    V Apply(V own, V neighbour) const {
      if constexpr (kRight) {
        return _mm256_or_si256(
            _mm256_and_si256(_mm256_srl_epi16(own, own_count), own_mask),
            _mm256_and_si256(_mm256_sll_epi16(neighbour, neighbour_count), neighbour_mask));
      } else {
        return _mm256_or_si256(
            _mm256_and_si256(_mm256_sll_epi16(own, own_count), own_mask),
            _mm256_and_si256(_mm256_srl_epi16(neighbour, neighbour_count), neighbour_mask));
      }
    }
    __m128i own_count;
    __m128i neighbour_count;
    V own_mask;
    V neighbour_mask;
  };
};

}  // namespace

// Built once at compile time; the pointer stays valid for the whole run.
const Passes* Avx2Passes() {
  static constexpr Passes passes = MakePasses<Avx2Ops>();
  return &passes;
}

}  // namespace cryptogram::internal

#else

namespace cryptogram::internal {
const Passes* Avx2Passes() { return nullptr; }
}  // namespace cryptogram::internal

#endif
