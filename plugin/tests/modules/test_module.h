// Shared by the test modules (each named MODULE_TAG by the build): the exports' linkage, and the
// tallies "loaded" (in memory now) and "load_events" (times brought into memory).
#ifndef OVALIN_PLUGIN_TESTS_MODULES_TEST_MODULE_H_
#define OVALIN_PLUGIN_TESTS_MODULES_TEST_MODULE_H_

#include "plugin/qb7_interfaces.h"
#include "probe.h"

#define TEST_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

__attribute__((constructor)) static void CountModuleLoaded() {
  ProbeCount(MODULE_TAG, "loaded", 1);
  ProbeCount(MODULE_TAG, "load_events", 1);
}
__attribute__((destructor)) static void CountModuleUnloaded() {
  ProbeCount(MODULE_TAG, "loaded", -1);
}

#endif  // OVALIN_PLUGIN_TESTS_MODULES_TEST_MODULE_H_
