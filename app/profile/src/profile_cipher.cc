#include <openssl/crypto.h>
#include <openssl/des.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "byteorder/byte_order.h"
#include "platform/random.h"
#include "profile/profile_file.h"

namespace ovalin {
namespace {

// The DES key-schedule calls are deprecated in OpenSSL 3 but are the only ones that check key
// parity and weak keys, which the file format relies on; they stay inside this block.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

class ProfileCipher {
 public:
  explicit ProfileCipher(const ProfileKey& key) {
    char text[sizeof(ProfileKey) + 1] = {};
    std::memcpy(text, key.data(), key.size());
    DES_cblock block;
    DES_string_to_key(text, &block);
    std::memcpy(&iv_, &block, sizeof iv_);
    ok_ = DES_set_key_checked(&block, &schedule_) == 0;
    OPENSSL_cleanse(&block, sizeof block);
    OPENSSL_cleanse(text, sizeof text);
  }
  ~ProfileCipher() {
    OPENSSL_cleanse(&schedule_, sizeof schedule_);
    OPENSSL_cleanse(&iv_, sizeof iv_);
  }
  ProfileCipher(const ProfileCipher&) = delete;
  ProfileCipher& operator=(const ProfileCipher&) = delete;

  bool ok() const { return ok_; }
  void Run(const uint8_t* in, uint8_t* out, size_t length, int direction) {
    DES_cblock iv;
    std::memcpy(&iv, &iv_, sizeof iv);
    DES_ncbc_encrypt(in, out, static_cast<long>(length), &schedule_, &iv, direction);
  }

 private:
  DES_key_schedule schedule_{};
  DES_cblock iv_{};
  bool ok_ = false;
};

#pragma GCC diagnostic pop

constexpr size_t kCipherSize = kProfileFileSize - 2;

}  // namespace

bool DrawProfileKey(ProfileKey* key) {
  for (uint8_t& byte : *key) {
    // Draw until non-zero: a zero would end the key text and weaken the key.
    do {
      if (!platform::SecureRandomBytes(&byte, 1)) return false;
    } while (byte == 0);
  }
  return true;
}

bool EncipherProfile(const UserProfile& profile, const ProfileKey& key, std::string* file) {
  file->clear();
  ProfileCipher cipher(key);
  if (!cipher.ok()) return false;
  std::vector<uint8_t> plain(kCipherSize, 0);
  std::memcpy(plain.data(), profile.record().data(), kProfileRecordSize);
  std::string out(kProfileFileSize, '\0');
  uint8_t* bytes = reinterpret_cast<uint8_t*>(out.data());
  byte_order::StoreLE16(bytes, static_cast<uint16_t>(kProfileRecordSize));
  cipher.Run(plain.data(), bytes + 2, kCipherSize, DES_ENCRYPT);
  OPENSSL_cleanse(plain.data(), plain.size());
  *file = std::move(out);
  return true;
}

bool DecipherProfile(std::string_view file, const ProfileKey& key, UserProfile* profile) {
  if (file.size() < 2) return false;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(file.data());
  const size_t plain_size = byte_order::LoadLE16(bytes);
  const size_t cipher_size = (file.size() - 2) / 8 * 8;
  if (plain_size < kProfileMagicSize || cipher_size < plain_size) return false;
  ProfileCipher cipher(key);
  if (!cipher.ok()) return false;
  std::vector<uint8_t> plain(cipher_size, 0);
  cipher.Run(bytes + 2, plain.data(), cipher_size, DES_DECRYPT);
  bool ok = std::memcmp(plain.data(), kProfileMagic, kProfileMagicSize) == 0;
  if (ok) {
    // A shorter record written elsewhere leaves the rest empty; a longer one is cut.
    UserProfile read;
    std::memcpy(read.record().data(), plain.data(), std::min(plain_size, kProfileRecordSize));
    *profile = read;
  }
  OPENSSL_cleanse(plain.data(), plain.size());
  return ok;
}

}  // namespace ovalin
