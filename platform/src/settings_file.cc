/*
 * Turns a settings file name into a path: leading "./" is stripped, empty or absolute names return
 * as they are, and others go under ProgramFolder() when it is not empty.
 */
#include "platform/settings_file.h"

#include "platform/path.h"

namespace platform {

std::string SettingsFilePath(std::string_view name) {
  std::string native = ToNativeSeparators(name);
  while (native.starts_with("./")) native.erase(0, 2);
  if (native.empty() || native.front() == '/') return native;
  const std::string folder = ProgramFolder();
  return folder.empty() ? native : JoinPath(folder, native);
}

}  // namespace platform
