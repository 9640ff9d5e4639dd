/*
 * Seals a payload into a byte body and opens it again. The body holds a random 15-bit seed in
 * little-endian order, then the payload length and the payload. Everything after the seed is
 * encrypted in place, keyed by the seed written as decimal text plus the caller's second key.
 * UnsealBody rebuilds the same first key from the stored seed, so both sides must keep this layout
 * and key form.
 */
#include "store/sealed_body.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "byteorder/byte_order.h"
#include "cache/divide_part_file.h"
#include "platform/random.h"

namespace {

constexpr uint32_t kMinBlock = 256;

// The seed: secure random bits, in the range the run-time generator gave (0 .. 32767).
uint32_t NewSeed() {
  uint16_t bits = 0;
  if (!platform::SecureRandomBytes(&bits, sizeof bits)) throw std::bad_alloc();
  return bits & 0x7FFFu;
}

void SeedKey(uint32_t seed, char (&key)[16]) {
  // Zero-padded to 11 digits: seed 42 gives "00000000042", which fits in key's 16 bytes with its
  // terminator.
  std::snprintf(key, sizeof key, "%011ld", static_cast<long>(seed));
}

}  // namespace

uint32_t SealedBlockLength(SealedKind kind, uint32_t n) {
  // Either kind leaves at least 256 bytes plus 4 for the length field: n = 10 gives 260, n = 300
  // gives 304.
  if (kind == SealedKind::kText) return n < kMinBlock ? kMinBlock + 4 : n + 4;
  return (n > kMinBlock ? n : kMinBlock) + 4;
}

std::vector<uint8_t> SealBody(QB7Cryptogram* crypt, SealedKind kind, std::string_view payload,
                              const char* key2) {
  const auto n = static_cast<uint32_t>(payload.size());
  const uint32_t block_length = SealedBlockLength(kind, n);
  // The seed is at 0, the length at 4 and the payload from 8. Since block_length is at least n +
  // 4, the payload always fits, with zero padding after it.
  std::vector<uint8_t> body(4 + size_t{block_length}, 0);
  const uint32_t seed = NewSeed();
  byte_order::StoreLE32(body.data(), seed);
  byte_order::StoreLE32(body.data() + 4, n);
  if (n != 0) std::memcpy(body.data() + 8, payload.data(), n);
  char key1[16];
  SeedKey(seed, key1);
  if (!crypt->Encrypt(key1, key2 != nullptr ? key2 : "", "", body.data() + 4, block_length))
    throw std::bad_alloc();
  return body;
}

std::optional<std::string> UnsealBody(QB7Cryptogram* crypt, const std::vector<uint8_t>& body,
                                      const char* key2) {
  if (body.empty()) return std::nullopt;
  if (body.size() <= 8) throw CDividePartException(CDividePartException::kSealedShort);
  std::vector<uint8_t> block(body.begin() + 4, body.end());
  char key1[16];
  SeedKey(byte_order::LoadLE32(body.data()), key1);
  if (!crypt->Decrypt(key1, key2 != nullptr ? key2 : "", "", block.data(),
                      static_cast<uint32_t>(block.size()))) {
    throw std::bad_alloc();
  }
  const auto n = static_cast<int32_t>(byte_order::LoadLE32(block.data()));
  // A length that is negative as int32, or larger than the room after the length field, gives no
  // value instead of a read past the block.
  if (n < 0 || static_cast<uint64_t>(n) > block.size() - 4) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(block.data() + 4), static_cast<size_t>(n));
}
