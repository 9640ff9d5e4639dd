#include "platform/work_folder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "eintr.h"
#include "native_path.h"
#include "platform/path.h"
#include "platform/random.h"

namespace platform {
namespace {

using internal::RetryOnEintr;

constexpr mode_t kPrivateMode = 0700;

// 0 or the errno value. Works on the opened folder, so that a link swapped in after the check
// cannot redirect the change of mode.
int MakePrivateFolderFs(const std::string& fs_path) {
  if (::mkdir(fs_path.c_str(), kPrivateMode) != 0 && errno != EEXIST) return errno;
  const int fd = RetryOnEintr([&] {
    return ::open(fs_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  });
  if (fd < 0) return errno == ELOOP ? ENOTDIR : errno;
  struct stat st;
  int result = 0;
  if (::fstat(fd, &st) != 0) {
    result = errno;
  } else if (st.st_uid != ::geteuid()) {
    result = EPERM;
  } else if ((st.st_mode & 0777) != kPrivateMode && ::fchmod(fd, kPrivateMode) != 0) {
    result = errno;  // also corrects a umask that took the owner's own bits away
  }
  ::close(fd);
  return result;
}

// An absolute folder from the environment, or "" when unset or relative (which the base
// directory rules say to ignore).
std::string AbsoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}

bool IsPrivateFolderOfUser(const std::string& fs_path) {
  struct stat st;
  return ::lstat(fs_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

std::string CacheHomeFs() {
  std::string cache = AbsoluteEnv("XDG_CACHE_HOME");
  if (!cache.empty()) return cache;
  std::string home = AbsoluteEnv("HOME");
  if (home.empty()) {
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
      home = found->pw_dir;
    }
  }
  return home.empty() ? home : home + "/.cache";
}

// Creates the missing folders above and including `fs_path`, each private to the user.
bool MakeFoldersFs(const std::string& fs_path) {
  struct stat st;
  if (::stat(fs_path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const size_t slash = fs_path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeFoldersFs(fs_path.substr(0, slash))) {
    return false;
  }
  return ::mkdir(fs_path.c_str(), kPrivateMode) == 0 || errno == EEXIST;
}

std::string RandomName(std::string_view extension) {
  unsigned char bytes[4] = {};
  if (!SecureRandomBytes(bytes, sizeof bytes)) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "qb7";
  for (unsigned char b : bytes) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  name += '.';
  name += extension.empty() ? std::string_view("tmp") : extension;
  return name;
}

}  // namespace

bool MakePrivateFolder(std::string_view path) {
  return !path.empty() && MakePrivateFolderFs(internal::ToFsPath(path)) == 0;
}

std::string PrivateWorkFolder() {
  const std::string runtime = AbsoluteEnv("XDG_RUNTIME_DIR");
  if (!runtime.empty() && IsPrivateFolderOfUser(runtime)) {
    const std::string folder = runtime + "/ovalin";
    if (MakePrivateFolderFs(folder) == 0) return internal::FromFsPath(folder) + "/";
  }
  const std::string cache = CacheHomeFs();
  if (cache.empty() || !MakeFoldersFs(cache + "/ovalin")) return "";
  const std::string folder = cache + "/ovalin/tmp";
  if (MakePrivateFolderFs(folder) != 0) return "";
  return internal::FromFsPath(folder) + "/";
}

bool CreateWorkFile(std::string_view folder, std::string_view extension, uint32_t mode, File* file,
                    std::string* path) {
  file->Close();
  path->clear();
  if (extension.find('/') != std::string_view::npos) return false;
  const uint32_t open_mode = (mode & ~(kModeCreate | kModeNoTruncate)) | kModeCreateNew;
  for (int attempt = 0; attempt < kWorkFileAttempts; ++attempt) {
    const std::string name = RandomName(extension);
    if (name.empty()) return false;
    const std::string candidate = JoinPath(folder, name);
    if (file->Open(candidate, open_mode)) {
      // The folder may be shared with other users (a cache root): the file is ours alone.
      if (::fchmod(file->native_handle(), 0600) != 0) {
        file->Close();
        RemoveFile(candidate);
        return false;
      }
      *path = candidate;
      return true;
    }
    if (file->LastError() != FileError::kAlreadyExists) return false;
  }
  return false;
}

}  // namespace platform
