// A fixture over a plug-in module of the staged program folder, loaded with dlopen as the plug-in
// core loads it and reached only through its two exports.
#ifndef OVALIN_TESTING_TEST_SUPPORT_STAGED_MODULE_H_
#define OVALIN_TESTING_TEST_SUPPORT_STAGED_MODULE_H_

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "plugin/qb7_interfaces.h"

namespace test_support {

// `kFileName` is the module's file name inside $OVALIN_STAGE_DIR, e.g. "qb7cryp.so". Every test
// starts with no object of the module alive.
template <const char* kFileName>
class StagedModuleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* stage = std::getenv("OVALIN_STAGE_DIR");
    ASSERT_NE(stage, nullptr);
    const std::string path = std::string(stage) + "/" + kFileName;
    module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    create_ = reinterpret_cast<QB7CreateObjectFunc>(dlsym(module_, QB7_CREATE_OBJECT_EXPORT));
    can_unload_ = reinterpret_cast<QB7CanUnloadNowFunc>(dlsym(module_, QB7_CAN_UNLOADNOW_EXPORT));
  }
  static void TearDownTestSuite() {
    if (module_ != nullptr) dlclose(module_);
    module_ = nullptr;
    create_ = nullptr;
    can_unload_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(create_, nullptr);
    ASSERT_NE(can_unload_, nullptr);
    ASSERT_TRUE(can_unload_()) << "an earlier test left an object alive";
  }

  static inline void* module_ = nullptr;
  static inline QB7CreateObjectFunc create_ = nullptr;
  static inline QB7CanUnloadNowFunc can_unload_ = nullptr;
};

}  // namespace test_support

#endif  // OVALIN_TESTING_TEST_SUPPORT_STAGED_MODULE_H_
