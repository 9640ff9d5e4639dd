// Whole-file reading, atomic replacement and the path-following file lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "eintr.h"
#include "file_util.h"
#include "native_path.h"
#include "platform/file.h"

namespace platform {
namespace internal {
namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = RetryOnEintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The file a write should replace: the target of a symbolic link, so the link survives.
std::string ResolveTarget(const std::string& fs_path) {
  struct stat st;
  if (::lstat(fs_path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return fs_path;
  char* real = ::realpath(fs_path.c_str(), nullptr);
  if (real == nullptr) return fs_path;
  std::string target(real);
  std::free(real);
  return target;
}

// Opens a new temporary file beside `target`: a dot name that includes the process id and a
// counter, so neither a peer process nor another thread can pick the same one.
int CreateTemporary(const std::string& target, mode_t mode, std::string* temp_path) {
  static std::atomic<uint64_t> counter{0};
  size_t slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.size() > 64) base.resize(64);  // room for the suffix within NAME_MAX
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temp_path = folder + "." + base + ".tmp" + std::to_string(::getpid()) + "-" +
                 std::to_string(counter.fetch_add(1));
    int fd = RetryOnEintr([&] {
      return ::open(temp_path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    });
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Makes the rename itself durable; a failure here loses nothing that the rename did not.
void SyncFolderOf(const std::string& target) {
  size_t slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  int fd = RetryOnEintr([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

int ReadFsFile(const std::string& fs_path, std::string* contents) {
  contents->clear();
  int fd = RetryOnEintr([&] { return ::open(fs_path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return errno;
  int error = 0;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (S_ISDIR(st.st_mode)) {
    error = EISDIR;
  } else {
    if (st.st_size > 0) contents->reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    while (true) {
      ssize_t n = RetryOnEintr([&] { return ::read(fd, buffer, sizeof(buffer)); });
      if (n < 0) {
        error = errno;
        break;
      }
      if (n == 0) break;
      contents->append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (error != 0) contents->clear();
  return error;
}

bool WriteFsFileAtomically(const std::string& fs_path, std::string_view contents, int fixed_mode) {
  const std::string target = ResolveTarget(fs_path);
  struct stat old_file;
  bool exists = ::stat(target.c_str(), &old_file) == 0;
  if (exists && S_ISDIR(old_file.st_mode)) {
    errno = EISDIR;
    return false;
  }
  std::string temp_path;
  mode_t create_mode = fixed_mode >= 0 ? static_cast<mode_t>(fixed_mode) : 0666;
  int fd = CreateTemporary(target, create_mode, &temp_path);
  if (fd < 0) return false;

  bool ok = true;
  if (fixed_mode >= 0) {
    ok = ::fchmod(fd, static_cast<mode_t>(fixed_mode)) == 0;  // exact, whatever the umask
  } else if (exists) {
    // Keep the replaced file's owner where we may (as root) and its permission bits.
    if (old_file.st_uid != ::geteuid() || old_file.st_gid != ::getegid()) {
      [[maybe_unused]] int ignored = ::fchown(fd, old_file.st_uid, old_file.st_gid);
    }
    ok = ::fchmod(fd, old_file.st_mode & 07777) == 0;
  }
  ok = ok && WriteAll(fd, contents) && ::fsync(fd) == 0;
  int saved_errno = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved_errno = errno;
  }
  if (ok && ::rename(temp_path.c_str(), target.c_str()) != 0) {
    ok = false;
    saved_errno = errno;
  }
  if (!ok) {
    ::unlink(temp_path.c_str());
    errno = saved_errno;
    return false;
  }
  SyncFolderOf(target);
  return true;
}

int AcquirePathLock(const std::string& fs_path, bool create, mode_t create_mode, bool* created,
                    int* error) {
  *created = false;
  *error = 0;
  // Each round waits for the current holder, so the bound only stops a pathological churn.
  for (int round = 0; round < 10000; ++round) {
    bool made = false;
    int fd = RetryOnEintr([&] { return ::open(fs_path.c_str(), O_RDWR | O_CLOEXEC); });
    if (fd < 0 && errno == ENOENT && create) {
      fd = RetryOnEintr([&] {
        return ::open(fs_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
      });
      if (fd < 0 && errno == EEXIST) continue;  // a peer created it first
      made = fd >= 0;
    }
    if (fd < 0) {
      *error = errno;
      return -1;
    }
    if (RetryOnEintr([&] { return ::flock(fd, LOCK_EX); }) != 0) {
      *error = errno;
      ::close(fd);
      return -1;
    }
    struct stat held;
    struct stat named;
    if (::fstat(fd, &held) != 0) {
      *error = errno;
      ::close(fd);
      return -1;
    }
    if (::stat(fs_path.c_str(), &named) == 0 && SameFile(held, named)) {
      *created = made;
      return fd;
    }
    // A peer renamed a new file over the path (or removed it) while we waited.
    ::close(fd);
  }
  *error = EDEADLK;
  return -1;
}

void ReleasePathLock(int fd, const std::string& fs_path, bool created) {
  if (fd < 0) return;
  if (created) {
    struct stat held;
    struct stat named;
    if (::fstat(fd, &held) == 0 && held.st_size == 0 && ::stat(fs_path.c_str(), &named) == 0 &&
        SameFile(held, named)) {
      ::unlink(fs_path.c_str());
    }
  }
  ::close(fd);  // drops the lock
}

}  // namespace internal

bool ReadWholeFile(std::string_view path, std::string* contents) {
  return internal::ReadFsFile(internal::ToFsPath(path), contents) == 0;
}

bool WriteFileAtomically(std::string_view path, std::string_view contents) {
  return internal::WriteFsFileAtomically(internal::ToFsPath(path), contents);
}

FileLock::FileLock(std::string_view path) : fs_path_(internal::ToFsPath(path)) {
  int error = 0;
  fd_ = internal::AcquirePathLock(fs_path_, true, 0666, &created_, &error);
  if (fd_ < 0) errno = error;
}

FileLock::~FileLock() { internal::ReleasePathLock(fd_, fs_path_, created_); }

}  // namespace platform
