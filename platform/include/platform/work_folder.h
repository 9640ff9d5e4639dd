// Private working folders and working files. Working files hold downloads and pushed items
// before they are enciphered or filed; in a folder that others can write, a predictable name
// would let another user plant a file or a link where we are about to write. So the folder is
// the user's own (mode 0700, checked, never a symbolic link) and every name is drawn at random
// and created exclusively.
#ifndef OVALIN_PLATFORM_WORK_FOLDER_H_
#define OVALIN_PLATFORM_WORK_FOLDER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file.h"

namespace platform {

// Makes `path` (its parent must exist) a folder that only the user may enter: created with
// mode 0700 when missing; an existing one must be a real folder (not a symbolic link) owned by
// the user, and any group or other permission bits are taken away.
bool MakePrivateFolder(std::string_view path);

// The user's private working folder, created when missing, ending in '/': "ovalin" in
// $XDG_RUNTIME_DIR when that is an absolute path to a folder owned by the user that nobody else
// may enter; else "ovalin/tmp" in the user's cache folder ($XDG_CACHE_HOME when absolute, else
// ~/.cache). Never a fixed name in a shared temporary folder. "" when no such folder can be made.
std::string PrivateWorkFolder();

// How many random names CreateWorkFile tries before it gives up.
inline constexpr int kWorkFileAttempts = 32;

// Creates a new working file in `folder`, named "qb7" + eight random hexadecimal digits + "." +
// `extension` ("tmp" when empty), by a create-new open with the access and sharing bits of
// `mode` (its create bits are ignored) and permissions 0600. Another name is drawn only while
// the names drawn exist already; any other failure (a missing folder, a full disk) ends at once.
// On success *path holds the file's path; on failure the file is closed and *path is empty.
// An extension holding '/' fails.
bool CreateWorkFile(std::string_view folder, std::string_view extension, uint32_t mode, File* file,
                    std::string* path);

}  // namespace platform

#endif  // OVALIN_PLATFORM_WORK_FOLDER_H_
