// Paths. Every path that crosses this header is system text (CP932); the file system sees UTF-8.
// The native separator is '/'; where the system's formats use '\', callers pass '/'.
#ifndef OVALIN_PLATFORM_PATH_H_
#define OVALIN_PLATFORM_PATH_H_

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Turns every '\' into '/'.
std::string ToNativeSeparators(std::string_view path);

// Joins with exactly one '/' between folder and name (either may be empty).
std::string JoinPath(std::string_view folder, std::string_view name);

// The absolute, normalised form of `path` without touching the disk: relative paths are taken
// from the current directory; "." and ".." are resolved and repeated separators folded.
// A leading "//" is kept as one '/'. False (and *out cleared) when the current directory
// cannot be read.
bool FullPath(std::string_view path, std::string* out);

// The canonical name of a file: the resolved real path of its folder (links followed) plus its
// own name, so every spelling of one file gives one name. The folder must exist; the file
// itself need not. False (and *out cleared) otherwise.
bool ShortPath(std::string_view path, std::string* out);

// The folder part of `path` including its trailing '/', or "" when there is none.
std::string FolderOf(std::string_view path);
// The last component of `path`.
std::string FileNameOf(std::string_view path);

// The folder of the running executable, ending in '/'. "" if it cannot be found.
std::string ExecutableFolder();
// The full file name of the module (executable or shared library) that contains `address`.
// "" if it cannot be found.
std::string ModuleFileOf(const void* address);

// The program folder: $OVALIN_HOME when set; else the executable's folder when it is writable;
// else $XDG_DATA_HOME/ovalin (~/.local/share/ovalin), created when missing. Ends in '/'.
std::string ProgramFolder();

// The process's current directory (ends without '/' unless it is the root); "" on failure.
std::string GetCurrentDirectory();
bool SetCurrentDirectory(std::string_view path);

// File system queries and changes on system-text paths.
bool FileExists(std::string_view path);       // any kind of entry
bool IsDirectory(std::string_view path);
bool CreateDirectory(std::string_view path);  // one level; true when it exists afterwards
bool CreateDirectories(std::string_view path);  // all levels
bool RemoveFile(std::string_view path);
bool RemoveDirectory(std::string_view path);  // must be empty
bool RenameFile(std::string_view from, std::string_view to);  // replaces `to` atomically
// The names (not paths) of the entries of a folder, without "." and "..".
bool ListDirectory(std::string_view path, std::vector<std::string>* names);

}  // namespace platform

#endif  // OVALIN_PLATFORM_PATH_H_
