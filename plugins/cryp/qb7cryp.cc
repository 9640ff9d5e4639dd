// The cryptogram plug-in module: one class, QB7Cryptogram, over the cryptogram library.
#include <cstring>
#include <mutex>
#include <new>

#include "cryptogram.h"
#include "plugin/qb7_interfaces.h"

namespace {

constexpr const char kClassName[] = "QB7Cryptogram";

// Live objects of this module, for qb7_can_unloadnow; objects come and go on any thread.
std::mutex live_lock;
long live_objects = 0;

class Cryptogram final : public QB7Cryptogram {
 public:
  Cryptogram() {
    std::lock_guard<std::mutex> hold(live_lock);
    ++live_objects;
  }
  ~Cryptogram() {
    std::lock_guard<std::mutex> hold(live_lock);
    --live_objects;
  }
  Cryptogram(const Cryptogram&) = delete;
  Cryptogram& operator=(const Cryptogram&) = delete;

  bool QueryInterface(const char* name, QB7Base** out) override {
    if (out == nullptr) return false;
    *out = nullptr;
    if (name == nullptr || std::strcmp(name, kClassName) != 0) return false;
    ++references_;
    *out = this;
    return true;
  }

  void Destroy() override {
    // A Destroy without a reference handed out still ends the object rather than leak it.
    if (--references_ <= 0) delete this;
  }

  bool Encrypt(const char* key1, const char* key2, const char* key3, unsigned char* buffer,
               uint32_t length) override {
    if (key1 == nullptr || key2 == nullptr || key3 == nullptr) return false;
    if (buffer == nullptr && length != 0) return false;
    return cryptogram::Encrypt(key1, key2, key3, buffer, length);
  }

  bool Decrypt(const char* key1, const char* key2, const char* key3, unsigned char* buffer,
               uint32_t length) override {
    if (key1 == nullptr || key2 == nullptr || key3 == nullptr) return false;
    if (buffer == nullptr && length != 0) return false;
    return cryptogram::Decrypt(key1, key2, key3, buffer, length);
  }

  bool Reserved4(const char* /*text*/) override { return false; }
  bool Reserved5(unsigned char* /*buffer*/, uint32_t /*count*/, uint32_t /*value1*/,
                 uint32_t /*value2*/, BOOL /*flag*/) override {
    return false;
  }

 private:
  int32_t references_ = 0;
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int qb7_create_object(const char* class_name,
                                                             QB7Base** out) {
  if (out == nullptr) return -2;
  *out = nullptr;
  if (class_name == nullptr || std::strcmp(class_name, kClassName) != 0) return -2;
  Cryptogram* object = nullptr;
  try {
    object = new Cryptogram();
  } catch (...) {
    return -1;
  }
  if (!object->QueryInterface(class_name, out)) {
    delete object;
    return -2;
  }
  return 0;
}

__attribute__((visibility("default"))) bool qb7_can_unloadnow() {
  std::lock_guard<std::mutex> hold(live_lock);
  return live_objects == 0;
}

}  // extern "C"
