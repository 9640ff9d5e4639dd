/*
 * Checks the cryptogram library against the literal cipher in reference_cipher, step by step:
 * padding, combining, derived values, key steps, rotations, and whole encrypt and decrypt calls.
 * Each step is run on every engine that AvailableEngines offers. Keys come from a hand-picked list
 * plus seeded random sets, and buffers come from seeded patterns, so a failing case repeats
 * exactly. Several tests record which derivation branches were reached (found word, walk end, both
 * directions, both parities) and fail if one was never seen, so a change of inputs cannot quietly
 * skip a branch. A replaced nothrow array new lets one test make the key-block allocation fail.
 */
#include "cryptogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "reference_cipher.h"

// Lets a test make the cipher's (nothrow) allocation of its key blocks fail.
namespace {
// Thread-local, so only allocations on the thread that sets it fail; other threads' nothrow
// allocations are unaffected.
thread_local bool fail_nothrow_arrays = false;
}  // namespace

// Replaces the global nothrow array form. With the flag off, it forwards to the throwing form and
// turns any exception into nullptr, which keeps the nothrow contract.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (fail_nothrow_arrays) return nullptr;
  try {
    return ::operator new[](size);
  } catch (...) {
    return nullptr;
  }
}

namespace {

using Bytes = std::vector<uint8_t>;

struct KeySet {
  std::string key1;
  std::string key2;
  std::string key3;
};

// The same seed always gives the same bytes, so expected and actual buffers can be rebuilt
// independently.
Bytes Pattern(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// The length runs from 0 to max_length inclusive. Bytes run from 1 to 255, so no byte is zero and
// c_str() never cuts the key short.
std::string RandomKey(std::mt19937& random, size_t max_length) {
  std::string key(random() % (max_length + 1), ' ');
  for (auto& c : key) c = static_cast<char>(1 + random() % 255);
  return key;
}

// Hand-picked keys: the callers' eight-digit form, empty keys 2 and 3, keys around the
// padding limit, keys of very different lengths, bytes with the high bit set.
std::vector<KeySet> FixedKeySets() {
  return {
      {"00012345", "00000042", "00031999"},
      {"00000000", "00000001", "00000002"},
      {"a", "b", "c"},
      {"", "", ""},
      {"key one", "", "key three"},
      {"key one", "key two", ""},
      {std::string(127, 'x'), std::string(128, 'y'), std::string(200, 'z')},
      {std::string(300, 'p'), "short", std::string(129, 'q')},
      {"k", "k2", std::string(1000, 'w')},
      {"\xff\x80\x7f", "\x81", "\xfe\xfd\xfc\xfb\xfa"},
  };
}

std::vector<KeySet> RandomKeySets(int count, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<KeySet> sets;
  for (int i = 0; i < count; ++i) {
    // Mostly the callers' short keys, now and then a long one.
    const size_t longest = i % 4 == 3 ? 400 : 40;
    sets.push_back({RandomKey(random, longest), RandomKey(random, longest), RandomKey(random, longest)});
  }
  return sets;
}

// A failed Build is reported but the derivation still runs, so the caller always gets a value
// back.
cryptogram::Derived DeriveOf(const KeySet& k, uint32_t length) {
  cryptogram::KeyBlocks blocks;
  EXPECT_TRUE(blocks.Build(k.key1.c_str(), k.key2.c_str(), k.key3.c_str()));
  return blocks.Derive(length);
}

// A key set whose walk for e finds a word below `length`, so that e becomes length / 4.
KeySet KeysWhoseWalkFinds(uint32_t length) {
  // The fixed seed makes the search find the same key set on every run. A candidate counts only
  // when both the library and the reference land on length / 4.
  std::mt19937 random(7);
  for (int attempt = 0; attempt < 200000; ++attempt) {
    KeySet k{RandomKey(random, 20), RandomKey(random, 20), RandomKey(random, 20)};
    const cryptogram::Derived v = DeriveOf(k, length);
    if (v.e == length / 4 && reference::Derive(k.key1, k.key2, k.key3, length).e == length / 4) {
      return k;
    }
  }
  // After reporting, the empty key set is returned, so the calling test goes on with keys that
  // fail its own check.
  ADD_FAILURE() << "no key set found whose walk finds a word below " << length;
  return {};
}

// The buffer size is narrowed to the library's 32-bit length; every test buffer here fits.
bool EncryptBytes(const KeySet& k, Bytes& buffer, cryptogram::Engine engine = cryptogram::Engine::kBest) {
  return cryptogram::Encrypt(k.key1.c_str(), k.key2.c_str(), k.key3.c_str(), buffer.data(),
                             static_cast<uint32_t>(buffer.size()), engine);
}

bool DecryptBytes(const KeySet& k, Bytes& buffer, cryptogram::Engine engine = cryptogram::Engine::kBest) {
  return cryptogram::Decrypt(k.key1.c_str(), k.key2.c_str(), k.key3.c_str(), buffer.data(),
                             static_cast<uint32_t>(buffer.size()), engine);
}

// A round trip over empty, tiny, 8-byte, 260-byte and 100000-byte buffers with two key sets, one
// of them with an empty key 2.
TEST(Qb7crypCipherTest, DecryptRestoresWhatEncryptScrambled) {
  const KeySet keys[] = {{"00012345", "00000042", "00031999"}, {"abc", "", "xyz"}};
  for (const KeySet& k : keys) {
    for (uint32_t n : {0u, 1u, 7u, 8u, 260u, 100000u}) {
      SCOPED_TRACE("length " + std::to_string(n) + " key1 " + k.key1);
      const Bytes plain = Pattern(n, n + 1);
      Bytes buffer = plain;
      ASSERT_TRUE(EncryptBytes(k, buffer));
      if (n >= 7) {
        EXPECT_NE(buffer, plain);
      }
      ASSERT_TRUE(DecryptBytes(k, buffer));
      EXPECT_EQ(buffer, plain);
    }
  }
}

TEST(Qb7crypCipherTest, ZeroLengthLeavesTheBufferAloneAndSucceeds) {
  // Guard bytes show that a zero length writes nothing even though a real buffer is passed.
  uint8_t guard[4] = {1, 2, 3, 4};
  EXPECT_TRUE(cryptogram::Encrypt("00012345", "00000042", "00031999", guard, 0));
  EXPECT_TRUE(cryptogram::Decrypt("00012345", "00000042", "00031999", guard, 0));
  EXPECT_EQ(guard[0], 1);
  EXPECT_EQ(guard[1], 2);
  EXPECT_EQ(guard[2], 3);
  EXPECT_EQ(guard[3], 4);
}

// Decrypting with keys 2 and 3 exchanged must not bring the plain text back, so the library cannot
// be treating those two keys the same.
TEST(Qb7crypCipherTest, SwappingKeysTwoAndThreeDoesNotRestore) {
  const KeySet k{"00012345", "00000042", "00031999"};
  const KeySet swapped{k.key1, k.key3, k.key2};
  for (uint32_t n : {8u, 260u, 100000u}) {
    SCOPED_TRACE(n);
    const Bytes plain = Pattern(n, 3);
    Bytes buffer = plain;
    ASSERT_TRUE(EncryptBytes(k, buffer));
    ASSERT_TRUE(DecryptBytes(swapped, buffer));
    EXPECT_NE(buffer, plain);
  }
}

TEST(Qb7crypCipherTest, OutOfMemoryForTheKeyBlocksFailsWithTheBufferUntouched) {
  const Bytes plain = Pattern(1000, 5);
  Bytes buffer = plain;
  // The flag is cleared before any EXPECT, so only the two cipher calls see failing allocations.
  fail_nothrow_arrays = true;
  const bool encrypted = cryptogram::Encrypt("a", "b", "c", buffer.data(), 1000);
  const bool decrypted = cryptogram::Decrypt("a", "b", "c", buffer.data(), 1000);
  fail_nothrow_arrays = false;
  EXPECT_FALSE(encrypted);
  EXPECT_FALSE(decrypted);
  EXPECT_EQ(buffer, plain);
  // And with memory the same call goes through.
  EXPECT_TRUE(cryptogram::Encrypt("a", "b", "c", buffer.data(), 1000));
  EXPECT_NE(buffer, plain);
}

TEST(Qb7crypCipherTest, KeyOf127CharactersIsPaddedAndOf128IsUsedAsItIs) {
  // Key 1 is one short of 128, so exactly one pad byte is added at position 127.
  const std::string key127(127, 'K');  // 'K' = 0x4B
  const std::string key128 = std::string(127, 'K') + "L";
  cryptogram::KeyBlocks blocks;
  ASSERT_TRUE(blocks.Build(key127.c_str(), key128.c_str(), "M"));

  const auto p1 = blocks.padded(1);
  ASSERT_EQ(p1.size(), 128u);
  EXPECT_EQ(p1[126], 'K');
  // Position 127 is odd, so the pad byte is 0x4B & 127, which is 0x4B.
  EXPECT_EQ(p1[127], 0x4B & 127);  // odd position: k0 AND j

  const auto p2 = blocks.padded(2);
  ASSERT_EQ(p2.size(), 128u);
  EXPECT_EQ(Bytes(p2.begin(), p2.end()), Bytes(key128.begin(), key128.end()));

  // A 129-character key stays 129 long, and the block lengths follow.
  const std::string key129(129, 'Z');
  ASSERT_TRUE(blocks.Build(key128.c_str(), key129.c_str(), key129.c_str()));
  EXPECT_EQ(blocks.padded(2).size(), 129u);
  // Block lengths are sums of padded lengths: la is 128 + 129 = 257 (keys 1 and 2), and lb is 128
  // + 129 = 257 (keys 1 and 3).
  EXPECT_EQ(blocks.la(), 257);
  EXPECT_EQ(blocks.lb(), 257);
}

TEST(Qb7crypCipherTest, PaddingRepeatsTheFirstByteMixedWithThePosition) {
  // "A" is 0x41: position 1 (odd) 0x41 & 1, position 2 (even) 0x41 | 2, position 127 0x41 & 127.
  ASSERT_EQ(cryptogram::PaddedLength("A"), 128u);
  uint8_t padded[128];
  cryptogram::PadKey("A", padded);
  EXPECT_EQ(padded[0], 0x41);
  EXPECT_EQ(padded[1], 0x01);
  EXPECT_EQ(padded[2], 0x43);
  EXPECT_EQ(padded[3], 0x01);
  EXPECT_EQ(padded[4], 0x45);
  // Position 126 is even: 0x41 | 126 gives 0x7F.
  EXPECT_EQ(padded[126], 0x7F);
  EXPECT_EQ(padded[127], 0x41);
  // An empty key pads with 0 | j and 0 & j.
  cryptogram::PadKey("", padded);
  EXPECT_EQ(padded[0], 0);
  // An empty key pads with first byte 0, so even position 6 gives 6 and odd position 7 gives 0.
  EXPECT_EQ(padded[6], 6);
  EXPECT_EQ(padded[7], 0);

  // The lengths straddle 127, 128 and 129. The key characters stay between 'A' and 'A' + 49, so
  // none is zero.
  for (size_t length : {0u, 1u, 5u, 126u, 127u, 128u, 129u, 300u}) {
    std::string key(length, ' ');
    for (size_t i = 0; i < length; ++i) key[i] = static_cast<char>('A' + (i * 7 + length) % 50);
    Bytes out(cryptogram::PaddedLength(key.c_str()));
    cryptogram::PadKey(key.c_str(), out.data());
    EXPECT_EQ(out, reference::PaddedKey(key)) << "length " << length;
  }
}

TEST(Qb7crypCipherTest, CombineSwapsEveryOtherPairThenTakesAndAddsTheKeys) {
  struct Case {
    Bytes x, y, expected;
  };
  const Case cases[] = {
      // [1 2 3] -> swap 0,2 -> [3 2 1] -> minus x [2 0 1] -> plus y [2 0 4]
      {{1, 2}, {3}, {2, 0, 4}},
      // [1 2 3 4] -> swap 0,3 -> [4 2 3 1] -> minus x [3 0 3 1] -> plus y [3 0 6 5]
      {{1, 2}, {3, 4}, {3, 0, 6, 5}},
      // [10 20 30 40 50 60] -> swaps (0,5), (2,3) -> [60 20 40 30 50 10] -> [50 0 10 30 50 10]
      // -> plus y at 3.. [50 0 10 70 100 70]
      {{10, 20, 30}, {40, 50, 60}, {50, 0, 10, 70, 100, 70}},
      // Byte arithmetic wraps: [5] -> minus 5 = 0; [0 255] -> swap -> [255 0] -> [255-0 0+255]
      {{5}, {}, {0}},
      {{0}, {255}, {255, 255}},
  };
  for (const Case& c : cases) {
    // The output is as long as both inputs together.
    Bytes w(c.x.size() + c.y.size());
    cryptogram::Combine(c.x.data(), c.x.size(), c.y.data(), c.y.size(), w.data());
    EXPECT_EQ(w, c.expected);
    EXPECT_EQ(reference::Combine(c.x, c.y), c.expected);
  }
}

TEST(Qb7crypCipherTest, DerivedValuesMatchTheReference) {
  std::vector<KeySet> sets = FixedKeySets();
  for (const KeySet& k : RandomKeySets(200, 11)) sets.push_back(k);
  // Each flag marks one branch of the derivation. The test fails unless the fixed and random sets
  // together reach all of them.
  bool seen_found = false;
  bool seen_walk_end = false;
  bool seen_d[2] = {};
  bool seen_parity[2] = {};
  for (const KeySet& k : sets) {
    // A length of 0xFFFFFFFF lets almost any walked word count as found. Lengths up to 256 leave
    // short padded keys nothing below the length, so the walk runs to its end.
    for (uint32_t length : {0u, 1u, 255u, 256u, 257u, 260u, 100000u, 1u << 24, 1u << 28, 0xFFFFFFFFu}) {
      const cryptogram::Derived got = DeriveOf(k, length);
      const reference::Values want = reference::Derive(k.key1, k.key2, k.key3, length);
      ASSERT_EQ(got.s, want.s) << k.key1 << " / " << k.key2 << " / " << k.key3 << " length " << length;
      ASSERT_EQ(got.e, want.e) << k.key1 << " / " << k.key2 << " / " << k.key3 << " length " << length;
      ASSERT_EQ(got.d, want.d) << k.key1 << " / " << k.key2 << " / " << k.key3 << " length " << length;
      // s is either the default 4 or a non-zero low three bits, so it always lies between 1 and 7.
      EXPECT_GE(got.s, 1u);
      EXPECT_LE(got.s, 7u);
      if (length == 0xFFFFFFFFu) seen_found = seen_found || got.e == length / 4;
      // 252 is la - 4 for la = 256, where an unsuccessful walk stops.
      if (length <= 256) seen_walk_end = seen_walk_end || got.e == 252;
      // d is a bool, so it indexes seen_d directly; e % 2 does the same for seen_parity.
      seen_d[got.d] = true;
      seen_parity[got.e % 2] = true;
    }
  }
  EXPECT_TRUE(seen_found);
  EXPECT_TRUE(seen_walk_end);
  EXPECT_TRUE(seen_d[0] && seen_d[1]);
  EXPECT_TRUE(seen_parity[0] && seen_parity[1]);
}

TEST(Qb7crypCipherTest, DerivedValuesForTheCallersKeysOnShortBuffers) {
  // Callers' keys make LA = 256: nothing below a short length can be found, so e is LA - 4
  // and, 252 being even, key 2 is subtracted.
  const cryptogram::Derived v = DeriveOf({"00012345", "00000042", "00031999"}, 260);
  EXPECT_EQ(v.e, 252u);
}

// Keys of 0, 1, 16, 64, 256, 257 and 1001 characters check the wrap back to key byte 0 at, below
// and above 256.
TEST(Qb7crypCipherTest, KeyStepsMatchTheReference) {
  const std::string keys[] = {"", "k", "0123456789abcdef", std::string(63, 'x') + "y",
                              std::string(255, 'a') + "b", std::string(256, 'c') + "d",
                              std::string(1000, 'e') + "f"};
  for (cryptogram::Engine engine : cryptogram::AvailableEngines()) {
    SCOPED_TRACE(cryptogram::EngineName(engine));
    for (const std::string& key : keys) {
      // Lengths 15, 16, 17, 31, 32, 33 sit on both sides of multiples of 16. Each engine must
      // match the reference there, including the tail bytes.
      for (uint32_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 100u, 1001u, 5000u}) {
        const Bytes plain = Pattern(n, n);
        Bytes got = plain;
        Bytes want = plain;
        cryptogram::AddKey(key.c_str(), got.data(), n, engine);
        reference::AddKey(key, want);
        ASSERT_EQ(got, want) << "add, key length " << key.size() << " n " << n;
        cryptogram::SubtractKey(key.c_str(), got.data(), n, engine);
        reference::SubtractKey(key, want);
        ASSERT_EQ(got, want) << "subtract, key length " << key.size() << " n " << n;
        // Subtracting the same key after adding it must restore the pattern exactly, with byte
        // arithmetic wrapping both ways.
        EXPECT_EQ(got, plain);
      }
    }
  }
}

TEST(Qb7crypCipherTest, RotationsMatchTheReference) {
  std::vector<uint32_t> lengths;
  // Every length from 0 to 130 is tried, plus a few larger ones, so each small length meets every
  // shift.
  for (uint32_t n = 0; n <= 130; ++n) lengths.push_back(n);
  for (uint32_t n : {255u, 256u, 257u, 1000u, 4099u}) lengths.push_back(n);
  for (cryptogram::Engine engine : cryptogram::AvailableEngines()) {
    SCOPED_TRACE(cryptogram::EngineName(engine));
    for (uint32_t n : lengths) {
      const Bytes plain = Pattern(n, n * 3 + 1);
      // Byte moves of 0, n and 3n must leave bytes in place. n + 3 and 0xFFFFFFFF check that e is
      // taken modulo n.
      for (uint32_t e : {0u, 1u, 5u, n / 2, n, n + 3, 3 * n, 0xFFFFFFFFu}) {
        for (unsigned s = 0; s < 8; ++s) {
          Bytes got = plain;
          Bytes want = plain;
          cryptogram::RotateRight(got.data(), n, e, s, engine);
          reference::RotateRight(want, e, s);
          ASSERT_EQ(got, want) << "right n " << n << " e " << e << " s " << s;
          got = plain;
          want = plain;
          cryptogram::RotateLeft(got.data(), n, e, s, engine);
          reference::RotateLeft(want, e, s);
          ASSERT_EQ(got, want) << "left n " << n << " e " << e << " s " << s;
          // RotateRight with the same e and s must undo RotateLeft for every engine.
          cryptogram::RotateRight(got.data(), n, e, s, engine);
          ASSERT_EQ(got, plain) << "left then right n " << n << " e " << e << " s " << s;
        }
      }
    }
  }
}

// The fast cipher against the literal one, every engine, over many lengths and key sets.
TEST(Qb7crypCipherTest, EncryptAndDecryptMatchTheReference) {
  std::vector<KeySet> sets = FixedKeySets();
  for (const KeySet& k : RandomKeySets(12, 23)) sets.push_back(k);

  std::vector<uint32_t> lengths;
  for (uint32_t n = 0; n <= 300; ++n) lengths.push_back(n);
  // The added lengths sit just below, at and above powers of two, plus one far longer buffer.
  for (uint32_t n : {511u, 512u, 513u, 1023u, 4097u, 65537u}) lengths.push_back(n);

  bool seen_no_move = false;
  bool seen_d[2] = {};
  bool seen_parity[2] = {};
  for (cryptogram::Engine engine : cryptogram::AvailableEngines()) {
    SCOPED_TRACE(cryptogram::EngineName(engine));
    for (const KeySet& k : sets) {
      for (uint32_t n : lengths) {
        const cryptogram::Derived v = DeriveOf(k, n);
        // e % n == 0 means the byte move leaves every byte where it was. The test requires that
        // case to come up at least once.
        if (n > 0) seen_no_move = seen_no_move || v.e % n == 0;
        seen_d[v.d] = true;
        seen_parity[v.e % 2] = true;

        const Bytes plain = Pattern(n, n + 17);
        Bytes got = plain;
        Bytes want = plain;
        ASSERT_TRUE(EncryptBytes(k, got, engine));
        reference::Encrypt(k.key1, k.key2, k.key3, want);
        ASSERT_EQ(got, want) << "encrypt n " << n << " keys " << k.key1 << " / " << k.key2 << " / " << k.key3;
        ASSERT_TRUE(DecryptBytes(k, got, engine));
        reference::Decrypt(k.key1, k.key2, k.key3, want);
        // The reference must restore its own output; this guards the reference before the library
        // is compared with it.
        ASSERT_EQ(want, plain);
        ASSERT_EQ(got, plain) << "decrypt n " << n;
      }
    }
  }
  EXPECT_TRUE(seen_no_move);
  EXPECT_TRUE(seen_d[0] && seen_d[1]);
  EXPECT_TRUE(seen_parity[0] && seen_parity[1]);
}

TEST(Qb7crypCipherTest, LargeBuffersMatchTheReferenceWhenTheWalkFindsAWord) {
  // These lengths are too long for the random length coverage above. A key set is searched for so
  // that the found-word branch, with e = n / 4, runs on a large buffer.
  for (uint32_t n : {100000u, (1u << 20) + 3}) {
    const KeySet k = KeysWhoseWalkFinds(n);
    ASSERT_EQ(DeriveOf(k, n).e, n / 4);
    for (cryptogram::Engine engine : cryptogram::AvailableEngines()) {
      SCOPED_TRACE(cryptogram::EngineName(engine));
      const Bytes plain = Pattern(n, 99);
      Bytes got = plain;
      Bytes want = plain;
      ASSERT_TRUE(EncryptBytes(k, got, engine));
      reference::Encrypt(k.key1, k.key2, k.key3, want);
      ASSERT_EQ(got, want) << "n " << n;
      ASSERT_TRUE(DecryptBytes(k, got, engine));
      ASSERT_EQ(got, plain) << "n " << n;
    }
  }
}

TEST(Qb7crypCipherTest, EveryEngineIsOffered) {
  const std::vector<cryptogram::Engine> engines = cryptogram::AvailableEngines();
  ASSERT_FALSE(engines.empty());
  // The portable engine is always offered, and it comes first.
  EXPECT_EQ(engines.front(), cryptogram::Engine::kPortable);
#if defined(__x86_64__)
  // SSE2 is part of every x86-64 processor.
  EXPECT_NE(std::find(engines.begin(), engines.end(), cryptogram::Engine::kSse2), engines.end());
#endif
}

}  // namespace
