// Internal to the plug-in core: joining the module folder with names from interface.ini.
#ifndef OVALIN_PLUGIN_SRC_MODULE_PATH_H_
#define OVALIN_PLUGIN_SRC_MODULE_PATH_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace plugin {

// Paths of the core live in buffers of this many bytes, the terminating zero included.
constexpr size_t kMaxPath = 260;

// Joins `folder` and `name` (either may be empty), either separator accepted:
// - a name whose second character is ':' or that begins with two slashes is taken as it is;
// - a name beginning with a slash after a folder ending in one loses that slash;
// - a slash is put between them when neither has one;
// - otherwise they are put together as they are.
// The result is made a full, normalised path with '/' separators. False (and *out cleared)
// when that fails or does not fit in kMaxPath bytes.
bool JoinModulePath(std::string_view folder, std::string_view name, std::string* out);

}  // namespace plugin

#endif  // OVALIN_PLUGIN_SRC_MODULE_PATH_H_
