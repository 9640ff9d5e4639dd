// A slow, literal rendering of the cipher, step by step as the cipher is defined, to check
// the fast library against. Nothing here is clever on purpose.
#ifndef OVALIN_PLUGINS_CRYP_TESTS_REFERENCE_CIPHER_H_
#define OVALIN_PLUGINS_CRYP_TESTS_REFERENCE_CIPHER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace reference {

using Bytes = std::vector<uint8_t>;

Bytes PaddedKey(const std::string& key);
Bytes Combine(const Bytes& x, const Bytes& y);

struct Values {
  unsigned s;
  uint32_t e;
  bool d;
};
Values Derive(const std::string& key1, const std::string& key2, const std::string& key3,
              uint32_t length);

void AddKey(const std::string& key, Bytes& buffer);
void SubtractKey(const std::string& key, Bytes& buffer);
void RotateRight(Bytes& buffer, uint32_t e, unsigned s);
void RotateLeft(Bytes& buffer, uint32_t e, unsigned s);

void Encrypt(const std::string& key1, const std::string& key2, const std::string& key3,
             Bytes& buffer);
void Decrypt(const std::string& key1, const std::string& key2, const std::string& key3,
             Bytes& buffer);

}  // namespace reference

#endif  // OVALIN_PLUGINS_CRYP_TESTS_REFERENCE_CIPHER_H_
