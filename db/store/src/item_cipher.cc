/*
 * Enciphers and deciphers item sections with single DES in CBC mode or triple DES in ECB mode,
 * using key schedules built from key texts with DES_string_to_key, and computes MD5 digests.
 * Decipher and Encipher send the two block cipher ids to DecipherBlocks and EncipherBlocks and
 * copy any other id through unchanged. A block section starts with its plain length as a
 * big-endian 16-bit prefix, followed by whole 8-byte blocks. Plain data is zero padded on the way
 * in and cut back to the stored length on the way out.
 */
#include "store/item_cipher.h"

#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "byteorder/byte_order.h"
#include "store/item_data_format.h"

namespace qb7data {
namespace {

constexpr size_t kBlock = 8;
// Width of the big-endian plain length in front of the cipher blocks, which caps plain data at
// 65535 bytes.
constexpr size_t kPlainLengthSize = 2;

void Report(const char* message) { std::fprintf(stderr, "%s\n", message); }

// The key-schedule calls of OpenSSL are deprecated but are the only ones that check DES key
// parity and weak keys; they stay inside this block.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// A key schedule made from a key text; the key bytes are cleared once the schedule exists.
class KeySchedule {
 public:
  // When asked for, the IV is a copy of the derived key bytes, taken before the key is cleansed.
  // DES_set_key_checked returns 0 only for a key with good parity that is not weak, so ok_ is
  // false for any other key.
  KeySchedule(const char* key_text, DES_cblock* iv_out) {
    DES_cblock key;
    DES_string_to_key(key_text, &key);
    if (iv_out) std::memcpy(iv_out, &key, sizeof key);
    ok_ = DES_set_key_checked(&key, &schedule_) == 0;
    OPENSSL_cleanse(&key, sizeof key);
  }
  // Clears the expanded schedule so no key material outlives the object.
  ~KeySchedule() { OPENSSL_cleanse(&schedule_, sizeof schedule_); }
  // Copying is deleted so that exactly one object owns and clears each schedule.
  KeySchedule(const KeySchedule&) = delete;
  KeySchedule& operator=(const KeySchedule&) = delete;

  bool ok() const { return ok_; }
  DES_key_schedule* get() { return &schedule_; }

 private:
  DES_key_schedule schedule_{};
  bool ok_ = false;
};

// DES_ncbc_encrypt advances iv as it runs, which is why each caller builds a new IV for each call.
// Here length is always a whole number of blocks because it comes from CbcSize.
void DesCbc(const uint8_t* in, uint8_t* out, size_t length, KeySchedule* key, DES_cblock* iv,
            int direction) {
  DES_ncbc_encrypt(in, out, static_cast<long>(length), key->get(), iv, direction);
}

// Each 8-byte block goes through DES_ecb3_encrypt with the three schedules in order. The length
// must be a multiple of kBlock, which EcbSize ensures.
void TripleDesEcb(const uint8_t* in, uint8_t* out, size_t length, KeySchedule keys[3],
                  int direction) {
  for (size_t i = 0; i < length; i += kBlock) {
    DES_cblock block_in;
    DES_cblock block_out;
    std::memcpy(&block_in, in + i, kBlock);
    DES_ecb3_encrypt(&block_in, &block_out, keys[0].get(), keys[1].get(), keys[2].get(),
                     direction);
    std::memcpy(out + i, &block_out, kBlock);
  }
}

#pragma GCC diagnostic pop

// Rounds up to whole blocks and adds nothing for an exact fit: 0 gives 0, 10 gives 16, 16 gives
// 16.
size_t CbcSize(size_t plain) { return (plain + kBlock - 1) / kBlock * kBlock; }
// Always adds padding, so an exact fit takes one more block: 0 gives 8, 10 gives 16, 16 gives 24.
size_t EcbSize(size_t plain) { return (plain / kBlock + 1) * kBlock; }

// The constructors have already built the schedules. This only reports the first one whose key was
// rejected, then stops.
bool MakeTripleDesKeys(KeySchedule* keys) {
  static const char* const kErrors[3] = {"qb7_encrypt_ecb2_des: Key1 error",
                                         "qb7_encrypt_ecb2_des: Key2 error",
                                         "qb7_encrypt_ecb2_des: Key3 error"};
  for (int i = 0; i < 3; ++i) {
    if (!keys[i].ok()) {
      Report(kErrors[i]);
      return false;
    }
  }
  return true;
}

bool DecipherBlocks(uint16_t cipher_id, const uint8_t* stored, size_t length,
                    std::vector<uint8_t>* plain) {
  if (length < kPlainLengthSize) return false;
  const size_t plain_length = byte_order::LoadBE16(stored);
  const uint8_t* cipher = stored + kPlainLengthSize;
  const size_t cipher_length = length - kPlainLengthSize;
  // The block count comes from the stored plain length, not from the cipher size, and cipher bytes
  // past it are ignored. Example: a plain length of 16 needs 16 cipher bytes under CBC but 24
  // under ECB.
  const size_t blocks =
      cipher_id == kCipherDesCbc ? CbcSize(plain_length) : EcbSize(plain_length);
  if (blocks > cipher_length) return false;

  std::vector<uint8_t> out(blocks);
  if (cipher_id == kCipherDesCbc) {
    DES_cblock iv;
    KeySchedule key(kDesCbcKeyText, &iv);
    if (!key.ok()) {
      Report("qb7_encrypt_ncbc_des: Key error");
      return false;
    }
    DesCbc(cipher, out.data(), blocks, &key, &iv, DES_DECRYPT);
  } else {
    KeySchedule keys[3] = {{kTripleDesKeyText + kTripleDesKeyStarts[0], nullptr},
                           {kTripleDesKeyText + kTripleDesKeyStarts[1], nullptr},
                           {kTripleDesKeyText + kTripleDesKeyStarts[2], nullptr}};
    if (!MakeTripleDesKeys(keys)) return false;
    TripleDesEcb(cipher, out.data(), blocks, keys, DES_DECRYPT);
  }
  // Drops the zero padding so the result has exactly the stored plain length.
  out.resize(plain_length);
  *plain = std::move(out);
  return true;
}

bool EncipherBlocks(uint16_t cipher_id, const uint8_t* plain, size_t length,
                    std::vector<uint8_t>* stored) {
  if (length > 0xFFFF) return false;
  const size_t blocks = cipher_id == kCipherDesCbc ? CbcSize(length) : EcbSize(length);
  // Zero bytes fill the tail of the last block; an empty input under ECB becomes one all-zero
  // block.
  std::vector<uint8_t> padded(blocks, 0);
  if (length) std::memcpy(padded.data(), plain, length);
  std::vector<uint8_t> out(kPlainLengthSize + blocks);
  byte_order::StoreBE16(out.data(), static_cast<uint16_t>(length));
  if (cipher_id == kCipherDesCbc) {
    DES_cblock iv;
    KeySchedule key(kDesCbcKeyText, &iv);
    if (!key.ok()) return false;
    DesCbc(padded.data(), out.data() + kPlainLengthSize, blocks, &key, &iv, DES_ENCRYPT);
  } else {
    KeySchedule keys[3] = {{kTripleDesKeyText + kTripleDesKeyStarts[0], nullptr},
                           {kTripleDesKeyText + kTripleDesKeyStarts[1], nullptr},
                           {kTripleDesKeyText + kTripleDesKeyStarts[2], nullptr}};
    if (!MakeTripleDesKeys(keys)) return false;
    TripleDesEcb(padded.data(), out.data() + kPlainLengthSize, blocks, keys, DES_ENCRYPT);
  }
  *stored = std::move(out);
  return true;
}

}  // namespace

bool Decipher(uint16_t cipher_id, const uint8_t* stored, size_t length,
              std::vector<uint8_t>* plain) {
  // The output is cleared first so a failure never leaves partial data behind.
  plain->clear();
  try {
    if (cipher_id == kCipherDesCbc || cipher_id == kCipherTripleDes) {
      return DecipherBlocks(cipher_id, stored, length, plain);
    }
    if (cipher_id != kCipherPlain) {
      std::fprintf(stderr, "Given EncryptID is Not Yet Implymented: id: %d\n", cipher_id);
    }
    plain->assign(stored, stored + length);
    return true;
  } catch (const std::bad_alloc&) {
    plain->clear();
    return false;
  }
}

bool Encipher(uint16_t cipher_id, const uint8_t* plain, size_t length,
              std::vector<uint8_t>* stored) {
  stored->clear();
  try {
    if (cipher_id == kCipherDesCbc || cipher_id == kCipherTripleDes) {
      return EncipherBlocks(cipher_id, plain, length, stored);
    }
    stored->assign(plain, plain + length);
    return true;
  } catch (const std::bad_alloc&) {
    stored->clear();
    return false;
  }
}

bool Md5Digest(const void* data, size_t length, uint8_t digest[16]) {
  unsigned int size = 0;
  // EVP_Digest returns 1 on success, and the size check confirms that a full 16-byte digest was
  // written.
  return EVP_Digest(data, length, digest, &size, EVP_md5(), nullptr) == 1 && size == 16;
}

}  // namespace qb7data
