/*
 * Implements the cipher literally on std::string keys and byte vectors. Keys are padded to at
 * least 128 bytes, and pairs of padded keys are combined into blocks a and b. From those blocks
 * Derive takes a bit shift s, a byte move e and a direction d. Encrypt applies one key by byte
 * addition or subtraction (chosen by e's parity) and then rotates the buffer in direction d.
 * Decrypt runs the inverse steps in reverse order, so each call needs the same three keys and
 * buffer length as its partner.
 */
#include "reference_cipher.h"

#include <utility>

namespace reference {
namespace {

// Lengths count modulo 65536.
unsigned Length16(const std::string& key) { return static_cast<unsigned>(key.size() % 65536); }

// An empty key gives first byte 0, which makes its padding depend on position alone.
uint8_t FirstByte(const std::string& key) { return key.empty() ? 0 : static_cast<uint8_t>(key[0]); }

// The key byte at step j of the repeating walk, j wrapping after the last character; a key
// of length 0 keeps giving its byte 0 (the terminating zero when empty).
uint8_t KeyByteAt(const std::string& key, size_t j) { return static_cast<uint8_t>(key.c_str()[j]); }

// sign is +1 or -1. The cast wraps each byte modulo 256, so adding and then subtracting the same
// key restores the buffer.
void ApplyKey(const std::string& key, Bytes& buffer, int sign) {
  const size_t length = Length16(key);
  size_t j = 0;
  for (size_t i = 0; i < buffer.size(); ++i) {
    buffer[i] = static_cast<uint8_t>(buffer[i] + sign * KeyByteAt(key, j));
    ++j;
    if (j >= length) j = 0;
  }
}

}  // namespace

// Only keys shorter than 128 are padded, and always to exactly 128 bytes. For example, "A" becomes
// 0x41, 0x41 & 1, 0x41 | 2, and so on up to position 127.
Bytes PaddedKey(const std::string& key) {
  const unsigned length = Length16(key);
  Bytes out(key.begin(), key.begin() + length);
  if (length < 128) {
    const unsigned k0 = FirstByte(key);
    for (unsigned j = length; j < 128; ++j) {
      if (j % 2 == 0) {
        out.push_back(static_cast<uint8_t>(k0 | j));
      } else {
        out.push_back(static_cast<uint8_t>(k0 & j));
      }
    }
  }
  return out;
}

// Pairs (0, last), (2, last - 2) and onward are swapped while the indices have not met. Then x is
// subtracted from the first x.size() bytes and y is added to the rest.
Bytes Combine(const Bytes& x, const Bytes& y) {
  Bytes w = x;
  w.insert(w.end(), y.begin(), y.end());
  long i = 0;
  long k = static_cast<long>(w.size()) - 1;
  while (i < k) {
    std::swap(w[i], w[k]);
    i += 2;
    k -= 2;
  }
  for (size_t t = 0; t < x.size(); ++t) w[t] = static_cast<uint8_t>(w[t] - x[t]);
  for (size_t t = 0; t < y.size(); ++t) {
    w[x.size() + t] = static_cast<uint8_t>(w[x.size() + t] + y[t]);
  }
  return w;
}

Values Derive(const std::string& key1, const std::string& key2, const std::string& key3,
              uint32_t length) {
  const Bytes p1 = PaddedKey(key1);
  const Bytes p2 = PaddedKey(key2);
  const Bytes p3 = PaddedKey(key3);
  const Bytes a = Combine(p2, p1);
  const Bytes b = Combine(p3, p1);
  // Block lengths count modulo 65536, as the key lengths do.
  const long la = static_cast<long>((p1.size() + p2.size()) % 65536);
  const long lb = static_cast<long>((p1.size() + p3.size()) % 65536);

  Values v{};
  v.s = 4;
  // The search starts at the middle of b; if no byte there has non-zero low bits, s stays 4.
  for (long i = lb / 2; i < lb; ++i) {
    if ((b[i] & 7) != 0) {
      v.s = b[i] & 7;
      break;
    }
  }

  // The walk reads little-endian words of a from la / 4 up to la - 4, with la's bits ORed into
  // each one, and stops at the first non-zero word below length. For la = 256 with nothing found,
  // i ends at 252, which becomes e.
  long i = la / 4;
  bool found = false;
  uint32_t word = 0;
  while (i < la - 4) {
    word = static_cast<uint32_t>(a[i]) | static_cast<uint32_t>(a[i + 1]) << 8 |
           static_cast<uint32_t>(a[i + 2]) << 16 | static_cast<uint32_t>(a[i + 3]) << 24;
    word |= static_cast<uint32_t>(la);
    if (word != 0 && word < length) {
      found = true;
      break;
    }
    ++i;
  }
  if (!found) {
    v.e = static_cast<uint32_t>(i);
  } else if (static_cast<long>(word) > la - 4) {
    v.e = length / 4;
  } else {
    v.e = word;
  }

  const size_t at = static_cast<size_t>(lb / 3);
  // d is bit 2 of a[lb / 3], or false when that index lies past a.
  v.d = at < a.size() && (a[at] & 4) != 0;
  return v;
}

void AddKey(const std::string& key, Bytes& buffer) { ApplyKey(key, buffer, 1); }
void SubtractKey(const std::string& key, Bytes& buffer) { ApplyKey(key, buffer, -1); }

void RotateRight(Bytes& buffer, uint32_t e, unsigned s) {
  const size_t n = buffer.size();
  if (n == 0) return;
  Bytes moved(n);
  // Each byte moves e % n places to the right, wrapping at the end.
  for (size_t i = 0; i < n; ++i) moved[(i + e % n) % n] = buffer[i];
  if (s != 0) {
    for (size_t i = 0; i < n; ++i) {
      const unsigned previous = moved[(i + n - 1) % n];
      // Each byte takes its own high bits shifted down by s and the previous byte's low s bits.
      // The wrap makes the first byte take its bits from the last.
      buffer[i] = static_cast<uint8_t>((moved[i] >> s) | (previous << (8 - s)));
    }
  } else {
    buffer = moved;
  }
}

void RotateLeft(Bytes& buffer, uint32_t e, unsigned s) {
  const size_t n = buffer.size();
  if (n == 0) return;
  Bytes moved(n);
  // This mirrors RotateRight: bytes move e % n places to the left, and each byte takes bits from
  // the next one.
  for (size_t i = 0; i < n; ++i) moved[(i + n - e % n) % n] = buffer[i];
  if (s != 0) {
    for (size_t i = 0; i < n; ++i) {
      const unsigned next = moved[(i + 1) % n];
      buffer[i] = static_cast<uint8_t>((moved[i] << s) | (next >> (8 - s)));
    }
  } else {
    buffer = moved;
  }
}

void Encrypt(const std::string& key1, const std::string& key2, const std::string& key3,
             Bytes& buffer) {
  const Values v = Derive(key1, key2, key3, static_cast<uint32_t>(buffer.size()));
  // Odd e adds key 3; even e subtracts key 2. Key 1 takes part only through the derived values.
  if (v.e % 2 == 1) {
    AddKey(key3, buffer);
  } else {
    SubtractKey(key2, buffer);
  }
  if (v.d) {
    RotateRight(buffer, v.e, v.s);
  } else {
    RotateLeft(buffer, v.e, v.s);
  }
}

void Decrypt(const std::string& key1, const std::string& key2, const std::string& key3,
             Bytes& buffer) {
  const Values v = Derive(key1, key2, key3, static_cast<uint32_t>(buffer.size()));
  // The rotation is undone first, because Encrypt rotated last.
  if (v.d) {
    RotateLeft(buffer, v.e, v.s);
  } else {
    RotateRight(buffer, v.e, v.s);
  }
  if (v.e % 2 == 1) {
    SubtractKey(key3, buffer);
  } else {
    AddKey(key2, buffer);
  }
}

}  // namespace reference
