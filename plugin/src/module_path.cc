/*
 * Builds the full path of a module from the core's folder and a name read from interface.ini,
 * applying the slash rules of JoinModulePath and letting the platform normalise the result.
 */
#include "module_path.h"

#include "platform/path.h"

namespace plugin {
namespace {

bool IsSlash(char c) { return c == '/' || c == '\\'; }

}  // namespace

bool JoinModulePath(std::string_view folder, std::string_view name, std::string* out) {
  out->clear();
  std::string joined;
  const bool has_drive = name.size() >= 2 && name[1] == ':';
  const bool has_double_slash = name.size() >= 2 && IsSlash(name[0]) && IsSlash(name[1]);
  if (has_drive || has_double_slash) {
    joined = name;
  } else {
    const bool name_slash = !name.empty() && IsSlash(name.front());
    const bool folder_slash = !folder.empty() && IsSlash(folder.back());
    joined = folder;
    if (name_slash && folder_slash) {
      // Example: "/opt/mods/" and "/a.so" give "/opt/mods/a.so".
      joined += name.substr(1);
    } else if (!name_slash && !folder_slash) {
      joined += '/';
      joined += name;
    } else {
      joined += name;
    }
  }
  std::string full;
  if (!platform::FullPath(platform::ToNativeSeparators(joined), &full)) return false;
  // The limit counts the terminating zero, so at most 259 characters pass.
  if (full.size() >= kMaxPath) return false;
  *out = std::move(full);
  return true;
}

}  // namespace plugin
