// The two side interfaces of a picture plug-in's object, QB7EnumPicType and QB7LastError, as
// sub-objects that hand every call to their owner (the QB7Picture object), so that reference
// counting and QueryInterface stay the owner's. The owner offers GetTypeName, GetTypeCount,
// GetFileType, GetMemoryType, last_error and SetLastError besides QueryInterface and Destroy.
#ifndef OVALIN_PLUGIN_PICTURE_FACETS_H_
#define OVALIN_PLUGIN_PICTURE_FACETS_H_

#include <cstdint>

#include "plugin/qb7_interfaces.h"

namespace qb7 {

template <class Owner>
class EnumPicTypeFacet final : public QB7EnumPicType {
 public:
  explicit EnumPicTypeFacet(Owner* owner) : owner_(owner) {}
  bool QueryInterface(const char* name, QB7Base** out) override {
    return owner_->QueryInterface(name, out);
  }
  void Destroy() override { owner_->Destroy(); }
  int32_t GetTypeName(int32_t index, char* buffer, int32_t size) override {
    return owner_->GetTypeName(index, buffer, size);
  }
  int32_t GetTypeCount() override { return owner_->GetTypeCount(); }
  int32_t GetFileType(const char* path) override { return owner_->GetFileType(path); }
  int32_t GetMemoryType(const void* data, uint32_t length) override {
    return owner_->GetMemoryType(data, length);
  }

 private:
  Owner* const owner_;
};

template <class Owner>
class LastErrorFacet final : public QB7LastError {
 public:
  explicit LastErrorFacet(Owner* owner) : owner_(owner) {}
  bool QueryInterface(const char* name, QB7Base** out) override {
    return owner_->QueryInterface(name, out);
  }
  void Destroy() override { owner_->Destroy(); }
  int32_t GetLastError() override { return owner_->last_error(); }
  void SetLastError(int32_t code) override { owner_->SetLastError(code); }
  int32_t Reserved(uint32_t, uint32_t) override { return 0; }

 private:
  Owner* const owner_;
};

}  // namespace qb7

#endif  // OVALIN_PLUGIN_PICTURE_FACETS_H_
