// The cipher as a QB7Cryptogram object without the plug-in core: for tests, fuzz targets and
// benchmarks that give the item store its cipher directly. Not counted; its owner keeps it.
#ifndef OVALIN_PLUGINS_CRYP_DIRECT_CRYPTOGRAM_H_
#define OVALIN_PLUGINS_CRYP_DIRECT_CRYPTOGRAM_H_

#include <cstdint>

#include "cryptogram.h"
#include "plugin/qb7_interfaces.h"

namespace cryptogram {

class DirectCryptogram final : public QB7Cryptogram {
 public:
  bool QueryInterface(const char*, QB7Base** out) override {
    if (out != nullptr) *out = nullptr;
    return false;
  }
  void Destroy() override {}
  bool Encrypt(const char* k1, const char* k2, const char* k3, unsigned char* buffer,
               uint32_t length) override {
    return cryptogram::Encrypt(k1, k2, k3, buffer, length);
  }
  bool Decrypt(const char* k1, const char* k2, const char* k3, unsigned char* buffer,
               uint32_t length) override {
    return cryptogram::Decrypt(k1, k2, k3, buffer, length);
  }
  bool Reserved4(const char*) override { return false; }
  bool Reserved5(unsigned char*, uint32_t, uint32_t, uint32_t, BOOL) override { return false; }
};

}  // namespace cryptogram

#endif  // OVALIN_PLUGINS_CRYP_DIRECT_CRYPTOGRAM_H_
