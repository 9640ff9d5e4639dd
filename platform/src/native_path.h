// Internal to platform/: system-text (CP932) paths to the file system's UTF-8 and back.
#ifndef OVALIN_PLATFORM_SRC_NATIVE_PATH_H_
#define OVALIN_PLATFORM_SRC_NATIVE_PATH_H_

#include <string>
#include <string_view>

namespace platform::internal {

// ASCII passes unchanged; a path that is not valid CP932 passes byte for byte, so that a
// name we cannot convert still reaches the same file.
std::string ToFsPath(std::string_view system_path);
std::string FromFsPath(std::string_view fs_path);

}  // namespace platform::internal

#endif  // OVALIN_PLATFORM_SRC_NATIVE_PATH_H_
