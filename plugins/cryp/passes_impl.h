// The buffer passes, written once over a small set of vector operations ("Ops") and compiled
// by each engine's own source file. Everything here has internal linkage, so engines built
// with different instruction sets never share a compiled function.
//
// Ops provides: V, kWidth, Load, Store, Splat, Reverse (element order), Add, Sub (per byte,
// modulo 256), JoinDown(cur, next) = {cur[1..W-1], next[0]}, JoinUp(prev, cur) =
// {prev[W-1], cur[0..W-2]}, First, Last, and Bits<kRight>(s).Apply(own, neighbour).
#ifndef OVALIN_PLUGINS_CRYP_PASSES_IMPL_H_
#define OVALIN_PLUGINS_CRYP_PASSES_IMPL_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "passes.h"

namespace cryptogram::internal {
namespace {

// The repeating key, kWidth bytes at a time from any phase. Short keys are laid out
// repeatedly so that a load never wraps; a long key wraps at most once per load.
template <class Ops>
class KeyStream {
 public:
  static constexpr size_t kWidth = Ops::kWidth;

  explicit KeyStream(const KeyRef& key) {
    if (key.length < kExpandBelow) {
      period_ = key.length * ((kExpandBelow + key.length - 1) / key.length);
      for (size_t j = 0; j < period_ + kWidth; ++j) expanded_[j] = key.bytes[j % key.length];
      bytes_ = expanded_;
      direct_limit_ = period_ + kWidth;
    } else {
      period_ = key.length;
      bytes_ = key.bytes;
      direct_limit_ = key.length;
    }
  }

  size_t PhaseOf(size_t index) const { return index % period_; }
  size_t Next(size_t phase) const {
    phase += kWidth;
    return phase >= period_ ? phase - period_ : phase;
  }
  size_t Previous(size_t phase) const {
    return phase >= kWidth ? phase - kWidth : phase + period_ - kWidth;
  }
  uint8_t ByteAt(size_t index) const { return bytes_[index % period_]; }

  typename Ops::V At(size_t phase) const {
    if (phase + kWidth <= direct_limit_) return Ops::Load(bytes_ + phase);
    uint8_t joined[kWidth];
    const size_t head = period_ - phase;
    std::memcpy(joined, bytes_ + phase, head);
    std::memcpy(joined + head, bytes_, kWidth - head);
    return Ops::Load(joined);
  }

 private:
  // At least this long once laid out; also longer than any vector.
  static constexpr size_t kExpandBelow = 256;

  const uint8_t* bytes_;
  size_t period_;
  size_t direct_limit_;
  uint8_t expanded_[2 * kExpandBelow + kWidth];
};

template <KeyMode kMode>
constexpr bool kKeyAtSource = kMode == KeyMode::kAddAtSource || kMode == KeyMode::kSubtractAtSource;
template <KeyMode kMode>
constexpr bool kKeyAdds = kMode == KeyMode::kAddAtSource || kMode == KeyMode::kAddAtDestination;

template <class Ops, KeyMode kMode>
typename Ops::V KeyStep(typename Ops::V v, typename Ops::V k) {
  if constexpr (kKeyAdds<kMode>) {
    return Ops::Add(v, k);
  } else {
    return Ops::Sub(v, k);
  }
}

// Reverses [lo, hi) in place, working inwards from both ends; the key is indexed by the
// absolute position a byte comes from or goes to.
template <class Ops, KeyMode kMode>
void ReversePiece(uint8_t* t, size_t lo, size_t hi, const KeyStream<Ops>* key) {
  constexpr size_t kWidth = Ops::kWidth;
  using V = typename Ops::V;
  size_t p = lo;
  size_t end = hi;
  if (end - p >= 2 * kWidth) {
    size_t front_phase = 0;
    size_t back_phase = 0;
    if constexpr (kMode != KeyMode::kNone) {
      front_phase = key->PhaseOf(p);
      back_phase = key->PhaseOf(end - kWidth);
    }
    do {
      const V front = Ops::Load(t + p);
      const V back = Ops::Load(t + end - kWidth);
      V to_front;
      V to_back;
      if constexpr (kMode == KeyMode::kNone) {
        to_front = Ops::Reverse(back);
        to_back = Ops::Reverse(front);
      } else {
        const V key_front = key->At(front_phase);
        const V key_back = key->At(back_phase);
        if constexpr (kKeyAtSource<kMode>) {
          to_front = Ops::Reverse(KeyStep<Ops, kMode>(back, key_back));
          to_back = Ops::Reverse(KeyStep<Ops, kMode>(front, key_front));
        } else {
          to_front = KeyStep<Ops, kMode>(Ops::Reverse(back), key_front);
          to_back = KeyStep<Ops, kMode>(Ops::Reverse(front), key_back);
        }
        front_phase = key->Next(front_phase);
        back_phase = key->Previous(back_phase);
      }
      Ops::Store(t + p, to_front);
      Ops::Store(t + end - kWidth, to_back);
      p += kWidth;
      end -= kWidth;
    } while (end - p >= 2 * kWidth);
  }

  // The middle: fewer than two vectors.
  const size_t m = end - p;
  uint8_t mid[2 * kWidth];
  std::memcpy(mid, t + p, m);
  for (size_t j = 0; j < m; ++j) {
    uint8_t v = mid[m - 1 - j];
    if constexpr (kMode != KeyMode::kNone) {
      const uint8_t k = key->ByteAt(kKeyAtSource<kMode> ? end - 1 - j : p + j);
      v = static_cast<uint8_t>(kKeyAdds<kMode> ? v + k : v - k);
    }
    t[p + j] = v;
  }
}

template <class Ops, KeyMode kMode>
void ReverseBothPieces(uint8_t* t, size_t n, size_t split, const KeyStream<Ops>* key) {
  ReversePiece<Ops, kMode>(t, 0, split, key);
  ReversePiece<Ops, kMode>(t, split, n, key);
}

template <class Ops>
void ReversePieces(uint8_t* t, size_t n, size_t split, const KeyRef* key, KeyMode mode) {
  if (mode == KeyMode::kNone) {
    ReverseBothPieces<Ops, KeyMode::kNone>(t, n, split, nullptr);
    return;
  }
  const KeyStream<Ops> stream(*key);
  switch (mode) {
    case KeyMode::kAddAtSource:
      ReverseBothPieces<Ops, KeyMode::kAddAtSource>(t, n, split, &stream);
      break;
    case KeyMode::kSubtractAtSource:
      ReverseBothPieces<Ops, KeyMode::kSubtractAtSource>(t, n, split, &stream);
      break;
    case KeyMode::kAddAtDestination:
      ReverseBothPieces<Ops, KeyMode::kAddAtDestination>(t, n, split, &stream);
      break;
    case KeyMode::kSubtractAtDestination:
      ReverseBothPieces<Ops, KeyMode::kSubtractAtDestination>(t, n, split, &stream);
      break;
    case KeyMode::kNone:
      break;
  }
}

template <bool kRight>
uint8_t RotateBitsOfByte(unsigned s, unsigned own, unsigned neighbour) {
  if constexpr (kRight) {
    return static_cast<uint8_t>((own >> s) | (neighbour << (8 - s)));
  } else {
    return static_cast<uint8_t>((own << s) | (neighbour >> (8 - s)));
  }
}

// out[m] from own = in[n-1-m] and its neighbour (see Neighbour). Working inwards from both
// ends, the one neighbour byte already overwritten is carried from the previous step.
template <class Ops, Neighbour kNeighbour, bool kRight>
void ReverseRotateBitsOf(uint8_t* t, size_t n, unsigned s) {
  constexpr size_t kWidth = Ops::kWidth;
  constexpr bool kUpper = kNeighbour == Neighbour::kUpper;
  using V = typename Ops::V;
  const typename Ops::template Bits<kRight> bits(s);
  V carry = Ops::Splat(kUpper ? t[0] : t[n - 1]);
  size_t p = 0;
  size_t end = n;
  while (end - p >= 2 * kWidth) {
    const V front = Ops::Load(t + p);
    const V back = Ops::Load(t + end - kWidth);
    V front_neighbours;
    V back_neighbours;
    if constexpr (kUpper) {
      front_neighbours = Ops::Load(t + p + 1);
      back_neighbours = Ops::JoinDown(back, carry);
      carry = back;
    } else {
      front_neighbours = Ops::JoinUp(carry, front);
      back_neighbours = Ops::Load(t + end - kWidth - 1);
      carry = front;
    }
    Ops::Store(t + p, bits.Apply(Ops::Reverse(back), Ops::Reverse(back_neighbours)));
    Ops::Store(t + end - kWidth, bits.Apply(Ops::Reverse(front), Ops::Reverse(front_neighbours)));
    p += kWidth;
    end -= kWidth;
  }

  // The middle: mid[1 + k] is t[p + k], framed by the carried neighbours.
  const size_t m = end - p;
  uint8_t mid[2 * kWidth + 2];
  mid[0] = Ops::Last(carry);
  std::memcpy(mid + 1, t + p, m);
  mid[m + 1] = Ops::First(carry);
  for (size_t j = 0; j < m; ++j) {
    const uint8_t own = mid[m - j];
    const uint8_t neighbour = kUpper ? mid[m - j + 1] : mid[m - j - 1];
    t[p + j] = RotateBitsOfByte<kRight>(s, own, neighbour);
  }
}

template <class Ops>
void ReverseRotateBits(uint8_t* t, size_t n, unsigned s, Neighbour neighbour, bool right) {
  if (n == 0) return;
  if (neighbour == Neighbour::kUpper) {
    if (right) {
      ReverseRotateBitsOf<Ops, Neighbour::kUpper, true>(t, n, s);
    } else {
      ReverseRotateBitsOf<Ops, Neighbour::kUpper, false>(t, n, s);
    }
  } else {
    if (right) {
      ReverseRotateBitsOf<Ops, Neighbour::kLower, true>(t, n, s);
    } else {
      ReverseRotateBitsOf<Ops, Neighbour::kLower, false>(t, n, s);
    }
  }
}

template <class Ops, KeyMode kMode>
void ApplyKeyOf(uint8_t* t, size_t n, const KeyStream<Ops>& key) {
  constexpr size_t kWidth = Ops::kWidth;
  size_t i = 0;
  for (size_t phase = 0; n - i >= kWidth; i += kWidth, phase = key.Next(phase)) {
    Ops::Store(t + i, KeyStep<Ops, kMode>(Ops::Load(t + i), key.At(phase)));
  }
  for (; i < n; ++i) {
    const uint8_t k = key.ByteAt(i);
    t[i] = static_cast<uint8_t>(kKeyAdds<kMode> ? t[i] + k : t[i] - k);
  }
}

template <class Ops>
void ApplyKey(uint8_t* t, size_t n, const KeyRef& key, bool add) {
  const KeyStream<Ops> stream(key);
  if (add) {
    ApplyKeyOf<Ops, KeyMode::kAddAtSource>(t, n, stream);
  } else {
    ApplyKeyOf<Ops, KeyMode::kSubtractAtSource>(t, n, stream);
  }
}

// dst[q] from own[q] and nb[q], whole vectors only, keyed at the destination; dst_index is the
// absolute position of dst[0] for the key. Returns the bytes done. Back to front the vectors end
// at count, and the bytes left over are [0, count - done).
template <class Ops, KeyMode kMode, bool kRight, bool kBackward = false>
size_t RotateKeyedRun(uint8_t* dst, const uint8_t* own, const uint8_t* nb, size_t count,
                      size_t dst_index, const KeyStream<Ops>& key,
                      const typename Ops::template Bits<kRight>& bits) {
  static_assert(!kKeyAtSource<kMode>, "the one-pass rotation keys what it writes");
  constexpr size_t kWidth = Ops::kWidth;
  using V = typename Ops::V;
  if (count < kWidth) return 0;
  const size_t chunks = count / kWidth;
  const size_t first = kBackward ? count - kWidth : 0;
  size_t q = first;
  size_t dst_phase = key.PhaseOf(dst_index + first);
  for (size_t c = 0; c < chunks; ++c) {
    const V r = bits.Apply(Ops::Load(own + q), Ops::Load(nb + q));
    Ops::Store(dst + q, KeyStep<Ops, kMode>(r, key.At(dst_phase)));
    dst_phase = kBackward ? key.Previous(dst_phase) : key.Next(dst_phase);
    q = kBackward ? q - kWidth : q + kWidth;
  }
  return chunks * kWidth;
}

// Outputs are written back to front. Reading x[j] for output m, only j > m could already be
// overwritten, which happens for the sources [off, n) alone (and their neighbours x[off - 1]
// and x[0]): those are read from a copy taken first, n - off + 2 bytes.
template <class Ops, KeyMode kMode, bool kNext, bool kRight>
void RotateKeyedBackOf(uint8_t* t, size_t n, size_t off, unsigned s, const KeyStream<Ops>& key,
                       uint8_t* saved) {
  // saved[1 + j - off] = x[j] for j in [off - 1, n), saved[n - off + 1] = x[0].
  std::memcpy(saved, t + off - 1, n - off + 1);
  saved[n - off + 1] = t[0];
  const typename Ops::template Bits<kRight> bits(s);
  const auto step = [](uint8_t v, uint8_t k) {
    return static_cast<uint8_t>(kKeyAdds<kMode> ? v + k : v - k);
  };
  const auto source = [&](size_t j) {
    return j + 1 >= off ? saved[1 + j - off] : (j == 0 ? saved[n - off + 1] : t[j]);
  };
  const auto one = [&](size_t m) {
    const size_t j = m + off < n ? m + off : m + off - n;
    const size_t k = kNext ? (j + 1 == n ? 0 : j + 1) : (j == 0 ? n - 1 : j - 1);
    t[m] = step(RotateBitsOfByte<kRight>(s, source(j), source(k)), key.ByteAt(m));
  };

  // Outputs [n - off, n) from x[0 ..]; without kNext the first one's neighbour wraps to x[n - 1].
  const size_t second = n - off;
  const size_t second_begin = kNext ? second : second + 1;
  {
    const size_t count = n - second_begin;
    const size_t j0 = second_begin - second;
    const size_t k0 = kNext ? j0 + 1 : j0 - 1;
    const size_t done = RotateKeyedRun<Ops, kMode, kRight, true>(t + second_begin, t + j0,
                                                                 t + k0, count, second_begin,
                                                                 key, bits);
    for (size_t m = second_begin + (count - done); m-- > second;) one(m);
  }

  // Outputs [0, n - off) from the copy; with kNext the last one's neighbour is x[0], whose
  // key index is not in sequence.
  const size_t first_end = kNext ? second - 1 : second;
  if (kNext) one(second - 1);
  const size_t done = RotateKeyedRun<Ops, kMode, kRight>(t, saved + 1, kNext ? saved + 2 : saved,
                                                         first_end, 0, key, bits);
  for (size_t m = done; m < first_end; ++m) one(m);
}

template <class Ops, KeyMode kMode>
void RotateKeyedMode(uint8_t* t, size_t n, size_t off, unsigned s, bool right, bool next,
                     const KeyStream<Ops>& key, uint8_t* saved) {
  if (next) {
    if (right) {
      RotateKeyedBackOf<Ops, kMode, true, true>(t, n, off, s, key, saved);
    } else {
      RotateKeyedBackOf<Ops, kMode, true, false>(t, n, off, s, key, saved);
    }
  } else {
    if (right) {
      RotateKeyedBackOf<Ops, kMode, false, true>(t, n, off, s, key, saved);
    } else {
      RotateKeyedBackOf<Ops, kMode, false, false>(t, n, off, s, key, saved);
    }
  }
}

template <class Ops>
void RotateKeyed(uint8_t* t, size_t n, size_t off, unsigned s, bool right, bool next,
                 const KeyRef& key, KeyMode mode, uint8_t* saved) {
  const KeyStream<Ops> stream(key);
  switch (mode) {
    case KeyMode::kAddAtDestination:
      RotateKeyedMode<Ops, KeyMode::kAddAtDestination>(t, n, off, s, right, next, stream, saved);
      break;
    case KeyMode::kSubtractAtDestination:
      RotateKeyedMode<Ops, KeyMode::kSubtractAtDestination>(t, n, off, s, right, next, stream,
                                                            saved);
      break;
    case KeyMode::kNone:
    case KeyMode::kAddAtSource:
    case KeyMode::kSubtractAtSource:
      break;
  }
}

template <class Ops>
constexpr Passes MakePasses() {
  return Passes{&ReversePieces<Ops>, &ReverseRotateBits<Ops>, &ApplyKey<Ops>, &RotateKeyed<Ops>};
}

}  // namespace
}  // namespace cryptogram::internal

#endif  // OVALIN_PLUGINS_CRYP_PASSES_IMPL_H_
