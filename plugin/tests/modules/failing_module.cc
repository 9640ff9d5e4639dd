// A test plug-in whose every creation fails with CREATE_CODE.
#include "test_module.h"

TEST_MODULE_EXPORT int qb7_create_object(const char*, QB7Base** out) {
  ProbeCount(MODULE_TAG, "created", 1);
  if (out) *out = nullptr;
  return CREATE_CODE;
}

TEST_MODULE_EXPORT bool qb7_can_unloadnow() { return true; }
