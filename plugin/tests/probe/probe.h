// A tally shared by the plug-in core's tests and their test modules: the modules count what
// happens to them (loaded, objects alive, questions asked) and the tests read the counts.
// A module counts "loaded" up in its constructor function and down in its destructor function,
// so a count of 0 means that the module really left the process.
#ifndef OVALIN_PLUGIN_TESTS_PROBE_PROBE_H_
#define OVALIN_PLUGIN_TESTS_PROBE_PROBE_H_

#define PROBE_EXPORT __attribute__((visibility("default")))

extern "C" {
PROBE_EXPORT void ProbeCount(const char* module, const char* what, int delta);
PROBE_EXPORT int ProbeRead(const char* module, const char* what);
// Forgets every count but "loaded", which must follow the modules that are really in memory.
PROBE_EXPORT void ProbeResetEvents();
}

#endif  // OVALIN_PLUGIN_TESTS_PROBE_PROBE_H_
