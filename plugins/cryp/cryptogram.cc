#include "cryptogram.h"

#include <cstring>
#include <memory>
#include <new>

#include "byteorder/byte_order.h"
#include "passes.h"

namespace cryptogram {
namespace {

using internal::KeyMode;
using internal::KeyRef;
using internal::Neighbour;
using internal::Passes;

constexpr size_t kPadTo = 128;
constexpr size_t kOnePassUpTo = size_t{16} << 20;

bool HasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool has = [] {
    __builtin_cpu_init();
    return internal::Avx2Passes() != nullptr && __builtin_cpu_supports("avx2");
  }();
  return has;
#else
  return false;
#endif
}

const Passes& PassesFor(Engine engine) {
  if (engine == Engine::kBest) {
    engine = HasAvx2() ? Engine::kAvx2 : Engine::kSse2;
  }
  if (engine == Engine::kAvx2 && HasAvx2()) return *internal::Avx2Passes();
  if (engine != Engine::kPortable && internal::Sse2Passes() != nullptr) {
    return *internal::Sse2Passes();
  }
  return internal::PortablePasses();
}

// The key as the add step walks it: a key of length 0 (modulo 65536) repeats its first
// byte, which for an empty key is the terminating zero.
KeyRef KeyToAdd(const char* key) {
  const uint16_t length = KeyLength(key);
  return KeyRef{reinterpret_cast<const uint8_t*>(key), length == 0 ? 1u : length};
}

bool Run(bool encrypt, const char* key1, const char* key2, const char* key3, uint8_t* buffer,
         uint32_t length, Engine engine) {
  // Everything that can fail happens before the buffer is touched.
  KeyBlocks blocks;
  if (!blocks.Build(key1, key2, key3)) return false;
  const Derived v = blocks.Derive(length);
  if (length == 0) return true;

  const bool odd = (v.e & 1) != 0;
  const KeyRef key = KeyToAdd(odd ? key3 : key2);
  const KeyMode mode = encrypt ? (odd ? KeyMode::kAddAtSource : KeyMode::kSubtractAtSource)
                               : (odd ? KeyMode::kSubtractAtDestination : KeyMode::kAddAtDestination);
  // A right rotation by r reverses the pieces split at n - r, then the whole; a left one
  // splits at r. Decrypt runs the same two reversals in the other order.
  const size_t n = length;
  const size_t r = v.e % n;
  const size_t split = v.d ? n - r : r;
  const Neighbour neighbour = v.d ? Neighbour::kUpper : Neighbour::kLower;
  const Passes& passes = PassesFor(engine);

  // Decrypt's two reversals together are a byte rotation, done in one pass, back to front,
  // when the bytes it would overwrite before reading them are the fewer and can be copied
  // aside. Encrypt measured no faster that way and keeps two passes.
  const size_t off = (n - split) % n;
  if (!encrypt && off > n - off && n <= kOnePassUpTo) {
    const std::unique_ptr<uint8_t[]> saved(new (std::nothrow) uint8_t[n - off + 2]);
    if (saved != nullptr) {
      passes.rotate_keyed(buffer, n, off, v.s, !v.d, v.d, key, mode, saved.get());
      return true;
    }
  }
  if (encrypt) {
    passes.reverse_pieces(buffer, n, split, &key, mode);
    passes.reverse_rotate_bits(buffer, n, v.s, neighbour, v.d);
  } else {
    passes.reverse_rotate_bits(buffer, n, v.s, neighbour, !v.d);
    passes.reverse_pieces(buffer, n, split, &key, mode);
  }
  return true;
}

}  // namespace

std::vector<Engine> AvailableEngines() {
  std::vector<Engine> engines{Engine::kPortable};
  if (internal::Sse2Passes() != nullptr) engines.push_back(Engine::kSse2);
  if (HasAvx2()) engines.push_back(Engine::kAvx2);
  return engines;
}

const char* EngineName(Engine engine) {
  switch (engine) {
    case Engine::kBest:
      return "best";
    case Engine::kPortable:
      return "portable";
    case Engine::kSse2:
      return "sse2";
    case Engine::kAvx2:
      return "avx2";
  }
  return "?";
}

uint16_t KeyLength(const char* key) { return static_cast<uint16_t>(std::strlen(key)); }

size_t PaddedLength(const char* key) {
  const uint16_t length = KeyLength(key);
  return length < kPadTo ? kPadTo : length;
}

void PadKey(const char* key, uint8_t* out) {
  const size_t length = KeyLength(key);
  std::memcpy(out, key, length);
  const unsigned k0 = static_cast<uint8_t>(key[0]);
  for (size_t j = length; j < kPadTo; ++j) {
    out[j] = static_cast<uint8_t>(j % 2 == 0 ? (k0 | j) : (k0 & j));
  }
}

void Combine(const uint8_t* x, size_t x_len, const uint8_t* y, size_t y_len, uint8_t* w) {
  const size_t n = x_len + y_len;
  // An empty side may come as a null pointer.
  if (x_len != 0) std::memcpy(w, x, x_len);
  if (y_len != 0) std::memcpy(w + x_len, y, y_len);
  for (ptrdiff_t i = 0, k = static_cast<ptrdiff_t>(n) - 1; i < k; i += 2, k -= 2) {
    const uint8_t held = w[i];
    w[i] = w[k];
    w[k] = held;
  }
  for (size_t i = 0; i < x_len; ++i) w[i] = static_cast<uint8_t>(w[i] - x[i]);
  for (size_t i = 0; i < y_len; ++i) w[x_len + i] = static_cast<uint8_t>(w[x_len + i] + y[i]);
}

bool KeyBlocks::Build(const char* key1, const char* key2, const char* key3) {
  const size_t l1 = PaddedLength(key1);
  const size_t l2 = PaddedLength(key2);
  const size_t l3 = PaddedLength(key3);
  const size_t total = 3 * l1 + 2 * l2 + 2 * l3;
  uint8_t* memory = new (std::nothrow) uint8_t[total];
  if (memory == nullptr) return false;
  storage_.reset(memory);

  uint8_t* p1 = memory;
  uint8_t* p2 = p1 + l1;
  uint8_t* p3 = p2 + l2;
  uint8_t* a = p3 + l3;
  uint8_t* b = a + l1 + l2;
  PadKey(key1, p1);
  PadKey(key2, p2);
  PadKey(key3, p3);
  Combine(p2, l2, p1, l1, a);
  Combine(p3, l3, p1, l1, b);
  padded_[0] = p1;
  padded_[1] = p2;
  padded_[2] = p3;
  padded_size_[0] = l1;
  padded_size_[1] = l2;
  padded_size_[2] = l3;
  a_ = a;
  a_size_ = l1 + l2;
  b_ = b;
  b_size_ = l1 + l3;
  return true;
}

std::span<const uint8_t> KeyBlocks::padded(int which) const {
  if (which < 1 || which > 3) return {};
  return {padded_[which - 1], padded_size_[which - 1]};
}

Derived KeyBlocks::Derive(uint32_t length) const {
  Derived v;
  const int64_t la = this->la();
  const int64_t lb = this->lb();

  // s: the low three bits of the first byte of B from LB / 2 on that has any.
  v.s = 4;
  for (int64_t i = lb / 2; i < lb; ++i) {
    if ((b_[i] & 7) != 0) {
      v.s = b_[i] & 7;
      break;
    }
  }

  // e: walk A's 32-bit words from LA / 4; without a fitting word e is where the walk stopped.
  int64_t i = la / 4;
  bool found = false;
  uint32_t word = 0;
  for (; i < la - 4; ++i) {
    word = byte_order::LoadLE32(a_ + i) | static_cast<uint32_t>(la);
    if (word != 0 && word < length) {
      found = true;
      break;
    }
  }
  if (!found) {
    v.e = static_cast<uint32_t>(i);
  } else if (static_cast<int64_t>(word) > la - 4) {
    v.e = length / 4;
  } else {
    v.e = word;
  }

  // d: indexes A with B's length; keys far apart in length would reach past A, and then
  // the direction is simply left.
  const size_t at = static_cast<size_t>(lb / 3);
  v.d = at < a_size_ && (a_[at] & 4) != 0;
  return v;
}

void AddKey(const char* key, uint8_t* buffer, uint32_t length, Engine engine) {
  PassesFor(engine).apply_key(buffer, length, KeyToAdd(key), true);
}

void SubtractKey(const char* key, uint8_t* buffer, uint32_t length, Engine engine) {
  PassesFor(engine).apply_key(buffer, length, KeyToAdd(key), false);
}

void RotateRight(uint8_t* buffer, uint32_t length, uint32_t e, unsigned s, Engine engine) {
  if (length == 0) return;
  const Passes& passes = PassesFor(engine);
  passes.reverse_pieces(buffer, length, length - e % length, nullptr, KeyMode::kNone);
  passes.reverse_rotate_bits(buffer, length, s & 7, Neighbour::kUpper, true);
}

void RotateLeft(uint8_t* buffer, uint32_t length, uint32_t e, unsigned s, Engine engine) {
  if (length == 0) return;
  const Passes& passes = PassesFor(engine);
  passes.reverse_pieces(buffer, length, e % length, nullptr, KeyMode::kNone);
  passes.reverse_rotate_bits(buffer, length, s & 7, Neighbour::kLower, false);
}

bool Encrypt(const char* key1, const char* key2, const char* key3, uint8_t* buffer,
             uint32_t length, Engine engine) {
  return Run(true, key1, key2, key3, buffer, length, engine);
}

bool Decrypt(const char* key1, const char* key2, const char* key3, uint8_t* buffer,
             uint32_t length, Engine engine) {
  return Run(false, key1, key2, key3, buffer, length, engine);
}

}  // namespace cryptogram
