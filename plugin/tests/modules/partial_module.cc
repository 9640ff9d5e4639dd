// A test module that lacks one of the two plug-in exports (HAS_CREATE_OBJECT or
// HAS_CAN_UNLOADNOW says which one it has).
#include "test_module.h"

#ifdef HAS_CREATE_OBJECT
TEST_MODULE_EXPORT int qb7_create_object(const char*, QB7Base** out) {
  ProbeCount(MODULE_TAG, "created", 1);
  if (out) *out = nullptr;
  return -2;
}
#endif

#ifdef HAS_CAN_UNLOADNOW
TEST_MODULE_EXPORT bool qb7_can_unloadnow() { return true; }
#endif
