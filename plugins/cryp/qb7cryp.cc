// The cryptogram plug-in module: one class, QB7Cryptogram, over the cryptogram library.
#include "cryptogram.h"
#include "plugin/qb7_interfaces.h"
#include "plugin/qb7_objects.h"

namespace {

// The only class name qb7_create_object builds, and the only name QueryInterface answers with this
// object.
constexpr const char kClassName[] = "QB7Cryptogram";

// Live objects of this module, for qb7_can_unloadnow.
qb7::LiveObjects live_objects;

// Each object registers with live_objects through the Object constructor, so qb7_can_unloadnow
// reports false while any object of this class is still alive.
class Cryptogram final : public qb7::Object<QB7Cryptogram> {
 public:
  explicit Cryptogram(qb7::Lifetime lifetime) : Object(lifetime, &live_objects) {}

  // The answer table holds just the class name, so this object answers no other interface name.
  bool QueryInterface(const char* name, QB7Base** out) override {
    return Answer(name, out, {{kClassName, this}});
  }

  bool Encrypt(const char* key1, const char* key2, const char* key3, unsigned char* buffer,
               uint32_t length) override {
    // Null keys are refused before the library sees them. A null buffer passes only with length 0,
    // so Encrypt(keys, nullptr, 0) still reaches the library and can succeed.
    if (key1 == nullptr || key2 == nullptr || key3 == nullptr) return false;
    if (buffer == nullptr && length != 0) return false;
    return cryptogram::Encrypt(key1, key2, key3, buffer, length);
  }

  bool Decrypt(const char* key1, const char* key2, const char* key3, unsigned char* buffer,
               uint32_t length) override {
    // Decrypt applies the same argument rules as Encrypt, so a call pair with the same keys and
    // length either reaches the library both times or is refused both times.
    if (key1 == nullptr || key2 == nullptr || key3 == nullptr) return false;
    if (buffer == nullptr && length != 0) return false;
    return cryptogram::Decrypt(key1, key2, key3, buffer, length);
  }

  // The two reserved table slots always return false and never read their arguments.
  bool Reserved4(const char* /*text*/) override { return false; }
  bool Reserved5(unsigned char* /*buffer*/, uint32_t /*count*/, uint32_t /*value1*/,
                 uint32_t /*value2*/, BOOL /*flag*/) override {
    return false;
  }
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int qb7_create_object(const char* class_name,
                                                             QB7Base** out) {
  // Any other name gets -2, and *out is cleared when a slot was given.
  if (qb7::NameIs(class_name, kClassName)) return qb7::CreateObject<Cryptogram>(class_name, out);
  if (out != nullptr) *out = nullptr;
  return -2;
}

__attribute__((visibility("default"))) bool qb7_can_unloadnow() { return live_objects.CanUnloadNow(); }

}  // extern "C"
