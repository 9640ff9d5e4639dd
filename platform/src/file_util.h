// Internal to platform/: whole-file reading, atomic replacement and the path-following lock on
// file-system (UTF-8) paths, for the profile and registry code. The public forms in
// platform/file.h take system-text paths.
#ifndef OVALIN_PLATFORM_SRC_FILE_UTIL_H_
#define OVALIN_PLATFORM_SRC_FILE_UTIL_H_

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

namespace platform::internal {

// 0 on success, else the errno value (ENOENT for a missing file) with *contents cleared.
int ReadFsFile(const std::string& fs_path, std::string* contents);

// Writes a uniquely named temporary file in the folder of `fs_path` (of the symbolic link's
// target when `fs_path` is one), syncs it and renames it over the file; the temporary file never
// outlives a failure. The new file gets `fixed_mode` when it is not negative; otherwise the
// permission bits of the file it replaces, or 0666 less the umask for a new file.
bool WriteFsFileAtomically(const std::string& fs_path, std::string_view contents, int fixed_mode = -1);

// Takes an exclusive flock on the file `fs_path` names, waiting as long as it takes. Writers
// replace the file by rename, so after taking the lock it checks that the path still names the
// locked file and otherwise starts again on the new one: holders of the lock are serialised
// even across such replacements, and one may read the path, change the text and replace the
// file with WriteFsFileAtomically. Answers the descriptor, or -1 with *error set (ENOENT when
// the file is missing and `create` is false). *created tells whether this call made the file.
int AcquirePathLock(const std::string& fs_path, bool create, mode_t create_mode, bool* created,
                    int* error);
// Drops the lock. A file that the lock created and that is still empty and in place (nothing
// was written over it) is removed first, so a failed first write leaves no file behind.
void ReleasePathLock(int fd, const std::string& fs_path, bool created);

// RAII form of the two calls above.
class PathLock {
 public:
  PathLock(std::string fs_path, bool create, mode_t create_mode)
      : fs_path_(std::move(fs_path)),
        fd_(AcquirePathLock(fs_path_, create, create_mode, &created_, &error_)) {}
  ~PathLock() { ReleasePathLock(fd_, fs_path_, created_); }
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

  bool locked() const { return fd_ >= 0; }
  int error() const { return error_; }

 private:
  std::string fs_path_;
  bool created_ = false;
  int error_ = 0;
  int fd_;
};

}  // namespace platform::internal

#endif  // OVALIN_PLATFORM_SRC_FILE_UTIL_H_
