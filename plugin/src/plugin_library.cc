/*
 * Wraps one plug-in module, resolving its two exports lazily through EntryPoint and caching them
 * by slot.
 */
#include "plugin_library.h"

namespace plugin {
namespace {

// Indexed by Slot, whose values start at 1; slot 0 is never used.
constexpr const char* kEntryPointNames[] = {nullptr, QB7_CREATE_OBJECT_EXPORT,
                                            QB7_CAN_UNLOADNOW_EXPORT};

}  // namespace

bool PluginLibrary::Load(std::string_view path) {
  Unload();
  if (!library_.Load(path)) return false;
  if (!CreateObject() || !CanUnloadNow()) {
    Unload();
    return false;
  }
  return true;
}

void PluginLibrary::Unload() {
  // The cache is emptied before unloading so that no address into the released module survives.
  entry_points_.fill(nullptr);
  library_.Unload();
}

void* PluginLibrary::EntryPoint(Slot slot) {
  if (!entry_points_[slot] && library_.IsLoaded()) {
    entry_points_[slot] = library_.Symbol(kEntryPointNames[slot]);
  }
  return entry_points_[slot];
}

QB7CreateObjectFunc PluginLibrary::CreateObject() {
  return reinterpret_cast<QB7CreateObjectFunc>(EntryPoint(kCreateObjectSlot));
}

QB7CanUnloadNowFunc PluginLibrary::CanUnloadNow() {
  return reinterpret_cast<QB7CanUnloadNowFunc>(EntryPoint(kCanUnloadNowSlot));
}

}  // namespace plugin
