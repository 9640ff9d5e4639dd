#include "plugin/qb7_plugin.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "module_path.h"
#include "platform/path.h"
#include "platform/profile.h"
#include "plugin_library.h"

namespace plugin {
namespace {

constexpr char kInterfaceIni[] = "interface.ini";
constexpr char kClassSection[] = "class";
constexpr char kClassOfInterfaceKey[] = "0";
// Longest class name read from an interface section (a buffer of 257 bytes).
constexpr size_t kMaxClassName = 256;

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Library paths compare without regard to ASCII case, so two spellings of one file share a module.
struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
      const unsigned char ca = static_cast<unsigned char>(AsciiLower(a[i]));
      const unsigned char cb = static_cast<unsigned char>(AsciiLower(b[i]));
      if (ca != cb) return ca < cb;
    }
    return a.size() < b.size();
  }
};

struct Core {
  // Guards everything below; held across the calls into plug-ins.
  std::mutex lock;
  // Guards only the copy of module_folder that QB7GetInterfaceIni takes, which must not wait
  // for `lock`: a plug-in may ask for the registry path while it creates an object.
  std::mutex folder_lock;
  // Ends in '/'; empty exactly while the core is not initialised.
  std::string module_folder;
  int32_t init_count = 0;
  std::map<std::string, std::unique_ptr<PluginLibrary>, CaseInsensitiveLess> libraries;
};

// Never destroyed: modules still in use at process exit stay loaded until the very end.
Core& TheCore() {
  static Core* core = new Core;
  return *core;
}

void SetModuleFolder(Core& core, std::string folder) {
  std::lock_guard hold(core.folder_lock);
  core.module_folder = std::move(folder);
}

std::string CopyModuleFolder(Core& core) {
  std::lock_guard hold(core.folder_lock);
  return core.module_folder;
}

bool InterfaceIniPath(const std::string& folder, std::string* path) {
  path->clear();
  return !folder.empty() && JoinModulePath(folder, kInterfaceIni, path);
}

// A plug-in's failure code is one byte, unsigned.
int PluginCode(int code) { return static_cast<uint8_t>(code); }

// The full path of the module of `class_name` from the [class] section.
// REQUIRES: core.lock held and the core initialised.
int ResolveLibraryPath(const Core& core, const char* class_name, std::string* path) {
  std::string ini;
  if (!InterfaceIniPath(core.module_folder, &ini)) return QB7_ERR_PATH_OR_MEMORY;
  std::string value = platform::GetProfileString(ini, kClassSection, class_name, "");
  if (value.size() >= kMaxPath) value.resize(kMaxPath - 1);
  if (value.empty()) return QB7_ERR_NO_CLASS;
  if (!JoinModulePath(core.module_folder, value, path)) return QB7_ERR_PATH_OR_MEMORY;
  return QB7_OK;
}

// REQUIRES: core.lock held; `out` not null.
int CreateInterfaceLocked(Core& core, const char* class_name, QB7Base** out) {
  *out = nullptr;
  if (!class_name || !*class_name) return QB7_ERR_NO_CLASS;
  if (core.module_folder.empty()) return QB7_ERR_NOT_INITIALIZED;
  std::string path;
  if (int code = ResolveLibraryPath(core, class_name, &path); code != QB7_OK) return code;

  if (auto found = core.libraries.find(path); found != core.libraries.end()) {
    // A module that is loaded stays loaded whatever its answer.
    QB7CreateObjectFunc create = found->second->CreateObject();
    if (!create) return QB7_ERR_LOAD;
    return PluginCode(create(class_name, out));
  }

  auto record = std::make_unique<PluginLibrary>();
  if (!record->Load(path)) return QB7_ERR_LOAD;
  QB7CreateObjectFunc create = record->CreateObject();
  auto entry = core.libraries.emplace(std::move(path), std::move(record)).first;
  const int code = PluginCode(create(class_name, out));
  // A module whose first creation fails leaves again at once.
  if (code != QB7_OK) core.libraries.erase(entry);
  return code;
}

// The module's own answer; a module without the export may go whenever it is loaded.
bool AgreesToUnload(PluginLibrary& library) {
  QB7CanUnloadNowFunc can_unload_now = library.CanUnloadNow();
  return can_unload_now ? can_unload_now() : library.IsLoaded();
}

// REQUIRES: core.lock held.
bool UnloadLibrariesLocked(Core& core, const char* class_name) {
  if (core.module_folder.empty()) return false;
  if (!class_name) {
    // Stops at the first module that refuses; those unloaded before stay unloaded.
    for (auto entry = core.libraries.begin(); entry != core.libraries.end();) {
      if (!AgreesToUnload(*entry->second)) return false;
      entry = core.libraries.erase(entry);
    }
    return true;
  }
  if (!*class_name) return false;
  std::string path;
  if (ResolveLibraryPath(core, class_name, &path) != QB7_OK) return false;
  auto entry = core.libraries.find(path);
  if (entry == core.libraries.end()) return true;
  if (!AgreesToUnload(*entry->second)) return false;
  core.libraries.erase(entry);
  return true;
}

}  // namespace
}  // namespace plugin

using plugin::Core;
using plugin::TheCore;

bool QB7Initialize() {
  Core& core = TheCore();
  try {
    std::lock_guard hold(core.lock);
    if (!core.module_folder.empty()) {
      ++core.init_count;
      return true;
    }
    const std::string module_file =
        platform::ModuleFileOf(reinterpret_cast<const void*>(&QB7Initialize));
    std::string file;
    if (module_file.empty() ||
        !platform::FullPath(platform::ToNativeSeparators(module_file), &file) ||
        file.size() >= plugin::kMaxPath) {
      return false;
    }
    const size_t slash = file.rfind('/');
    if (slash == std::string::npos) return false;
    file.resize(slash + 1);
    plugin::SetModuleFolder(core, std::move(file));
    core.init_count = 1;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool QB7Uninitialize() {
  Core& core = TheCore();
  std::lock_guard hold(core.lock);
  if (core.module_folder.empty()) return true;
  if (--core.init_count > 0) return true;
  core.init_count = 0;
  plugin::SetModuleFolder(core, std::string());
  // The last user is leaving: every module goes, whatever objects it still has.
  core.libraries.clear();
  return true;
}

int QB7CreateInterface(const char* class_name, QB7Base** out) {
  if (out) *out = nullptr;
  if (!class_name || !*class_name) return QB7_ERR_NO_CLASS;
  if (!out) return QB7_ERR_PATH_OR_MEMORY;
  Core& core = TheCore();
  try {
    std::lock_guard hold(core.lock);
    return plugin::CreateInterfaceLocked(core, class_name, out);
  } catch (const std::bad_alloc&) {
    return QB7_ERR_PATH_OR_MEMORY;
  }
}

int QB7CreateClassObject(const char* class_name, const char* interface_name, void** out) {
  if (!out) return QB7_ERR_PATH_OR_MEMORY;
  *out = nullptr;
  Core& core = TheCore();
  try {
    std::lock_guard hold(core.lock);
    std::string looked_up;
    if (!class_name || !*class_name) {
      // The interface's own section names its class; by default the class of the same name.
      std::string ini;
      if (!plugin::InterfaceIniPath(plugin::CopyModuleFolder(core), &ini)) {
        return QB7_ERR_PATH_OR_MEMORY;
      }
      const std::string_view interface = interface_name ? interface_name : "";
      looked_up =
          platform::GetProfileString(ini, interface, plugin::kClassOfInterfaceKey, interface);
      if (looked_up.size() > plugin::kMaxClassName) looked_up.resize(plugin::kMaxClassName);
      class_name = looked_up.c_str();
    }
    QB7Base* object = nullptr;
    const int code = plugin::CreateInterfaceLocked(core, class_name, &object);
    if (code != QB7_OK) return code;
    // No object answers a null name; the caller's reference comes from QueryInterface.
    QB7Base** target = reinterpret_cast<QB7Base**>(out);
    const bool answered = interface_name && object->QueryInterface(interface_name, target);
    object->Destroy();
    if (!answered) {
      *out = nullptr;
      return QB7_ERR_REFUSED;
    }
    return QB7_OK;
  } catch (const std::bad_alloc&) {
    return QB7_ERR_PATH_OR_MEMORY;
  }
}

int QB7GetInterfaceIni(char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  try {
    std::string ini;
    if (!plugin::InterfaceIniPath(plugin::CopyModuleFolder(TheCore()), &ini)) return 0;
    if (ini.size() >= static_cast<size_t>(size)) return 0;
    std::memcpy(buffer, ini.c_str(), ini.size() + 1);
    return static_cast<int>(ini.size());
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

bool QB7UnloadLibray(const char* class_name) {
  Core& core = TheCore();
  try {
    std::lock_guard hold(core.lock);
    return plugin::UnloadLibrariesLocked(core, class_name);
  } catch (const std::bad_alloc&) {
    return false;
  }
}
