// Internal to the plug-in core: one loaded plug-in module and its entry points.
#ifndef OVALIN_PLUGIN_SRC_PLUGIN_LIBRARY_H_
#define OVALIN_PLUGIN_SRC_PLUGIN_LIBRARY_H_

#include <array>
#include <string_view>

#include "platform/library.h"
#include "plugin/qb7_interfaces.h"

namespace plugin {

// A plug-in module: loaded only when it exports both plug-in entry points. Entry points are
// resolved by name on first use and cached; unloading empties the cache. Destroying the record
// unloads the module.
class PluginLibrary {
 public:
  PluginLibrary() = default;
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  // False (nothing loaded) when the module cannot be loaded or lacks an entry point.
  bool Load(std::string_view path);
  void Unload();
  bool IsLoaded() const { return library_.IsLoaded(); }

  // Null when the module is not loaded or lacks the export.
  QB7CreateObjectFunc CreateObject();
  QB7CanUnloadNowFunc CanUnloadNow();

 private:
  enum Slot { kCreateObjectSlot = 1, kCanUnloadNowSlot = 2, kSlotCount };

  void* EntryPoint(Slot slot);

  platform::Library library_;
  std::array<void*, kSlotCount> entry_points_{};
};

}  // namespace plugin

#endif  // OVALIN_PLUGIN_SRC_PLUGIN_LIBRARY_H_
