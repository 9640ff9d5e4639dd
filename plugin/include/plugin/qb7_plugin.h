// The plug-in core: the only place where plug-in modules are loaded.
//
// interface.ini beside the core library maps class names to module files ([class] name=file)
// and interface names to classes ([InterfaceName] 0=class). Every export but
// QB7GetInterfaceIni runs under one process-wide lock, including the calls into plug-ins.
#ifndef OVALIN_PLUGIN_QB7_PLUGIN_H_
#define OVALIN_PLUGIN_QB7_PLUGIN_H_

#include "plugin/qb7_interfaces.h"

// Error codes of QB7CreateInterface and QB7CreateClassObject. A plug-in's own failure code
// arrives as its low byte, unsigned (1 .. 255): -1, -2 and -6 become 255, 254 and 250.
enum QB7PluginError {
  QB7_OK = 0,
  QB7_ERR_PATH_OR_MEMORY = -1,    // a path could not be built, or memory ran out
  QB7_ERR_REFUSED = -2,           // the object refused the interface name
  QB7_ERR_NOT_INITIALIZED = -3,
  QB7_ERR_NO_CLASS = -4,          // empty class name, or no [class] entry for it
  QB7_ERR_LOAD = -5,              // the module fails to load or lacks an export
};

extern "C" {
// First call finds the core's own folder; later calls count up. One-byte result.
__attribute__((visibility("default"))) bool QB7Initialize();
// Counts down; at 0 every loaded module is unloaded without asking it. Always true.
__attribute__((visibility("default"))) bool QB7Uninitialize();
// Creates an object of `class_name`; *out holds one reference on success.
__attribute__((visibility("default"))) int QB7CreateInterface(const char* class_name, QB7Base** out);
// Creates the class that implements `interface_name` (null or empty class: looked up in
// interface.ini) and asks it for that interface.
__attribute__((visibility("default"))) int QB7CreateClassObject(const char* class_name,
                                                               const char* interface_name,
                                                               void** out);
// Writes the full path of interface.ini; answers its length, or 0.
__attribute__((visibility("default"))) int QB7GetInterfaceIni(char* buffer, int size);
// Unloads the module of `class_name`, or every module when null, as long as each agrees.
// (The name is spelled so on purpose: it is the export's established name.)
__attribute__((visibility("default"))) bool QB7UnloadLibray(const char* class_name);
}

#endif  // OVALIN_PLUGIN_QB7_PLUGIN_H_
