// Files: open modes with Windows sharing rules, errors in the system's file error numbers, and
// file times.
//
// Sharing. Every open marks what it holds and what it denies with open file description (OFD)
// locks on bytes far past any real offset, in four regions: "has read access", "has write
// access", "denies read", "denies write". OFD locks belong to the open, not the process, so two
// opens in one process see each other, and the kernel drops them when a process dies. A new open
// first tests that no other open holds a marker that conflicts with it, then takes its own; an
// exclusive flock() on the file (independent of OFD locks on Linux) makes test and take one
// step. A lock's type must match the descriptor's access (a read lock needs a readable
// descriptor), so every open marks its own byte ("slot") in each region, read-locked when its
// descriptor is readable and write-locked otherwise, and the test asks for any other lock in the
// whole region.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <initializer_list>

#include "eintr.h"
#include "native_path.h"
#include "platform/file.h"

namespace platform {
namespace {

using internal::RetryOnEintr;

constexpr off_t kMarkerBase = 0x7FFFFFFF00000000;
constexpr off_t kRegionSize = off_t{1} << 28;
enum Marker { kHasRead = 0, kHasWrite = 1, kDeniesRead = 2, kDeniesWrite = 3 };
// Slots taken by other opens are skipped; this bounds the search.
constexpr int kSlotAttempts = 64;

off_t MarkerOffset(Marker marker, uint32_t slot) {
  return kMarkerBase + static_cast<off_t>(marker) * kRegionSize + static_cast<off_t>(slot);
}

// What an open asks for, from its mode bits.
struct Request {
  int access_flags = O_RDONLY;
  bool read = false;
  bool write = false;
  bool deny_read = false;
  bool deny_write = false;
  bool create = false;
  bool create_new = false;
  bool truncate = false;
};

bool ParseMode(uint32_t mode, Request* request) {
  switch (mode & 0x3) {
    case kModeRead:
      request->access_flags = O_RDONLY;
      request->read = true;
      break;
    case kModeWrite:
      request->access_flags = O_WRONLY;
      request->write = true;
      break;
    case kModeReadWrite:
      request->access_flags = O_RDWR;
      request->read = request->write = true;
      break;
    default:
      return false;
  }
  switch (mode & 0x70) {
    case kShareCompat:
    case kShareExclusive:
      request->deny_read = request->deny_write = true;
      break;
    case kShareDenyWrite:
      request->deny_write = true;
      break;
    case kShareDenyRead:
      request->deny_read = true;
      break;
    case kShareDenyNone:
      break;
    default:
      return false;
  }
  request->create_new = (mode & kModeCreateNew) != 0;
  request->create = request->create_new || (mode & kModeCreate) != 0;
  request->truncate = request->create && !request->create_new && (mode & kModeNoTruncate) == 0;
  return true;
}

// Closes a descriptor unless released; close() is never retried.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The exclusive flock() that makes a sharing test and the taking of markers one step.
class SharingGate {
 public:
  explicit SharingGate(int fd) : fd_(fd) {
    if (RetryOnEintr([fd] { return ::flock(fd, LOCK_EX); }) != 0) {
      error_ = errno;
      fd_ = -1;
    }
  }
  ~SharingGate() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }
  SharingGate(const SharingGate&) = delete;
  SharingGate& operator=(const SharingGate&) = delete;
  int error() const { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

int SetLock(int fd, short type, off_t start, off_t length) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return RetryOnEintr([&] { return ::fcntl(fd, F_OFD_SETLK, &lock); });
}

// Sets *held when an open other than `fd`'s holds any lock in the region of `marker`.
int OthersHoldMarker(int fd, Marker marker, bool* held) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = MarkerOffset(marker, 0);
  lock.l_len = kRegionSize;
  if (RetryOnEintr([&] { return ::fcntl(fd, F_OFD_GETLK, &lock); }) != 0) return errno;
  *held = lock.l_type != F_UNLCK;
  return 0;
}

uint32_t NextSlot() {
  static std::atomic<uint32_t> counter{0};
  uint32_t mixed = static_cast<uint32_t>(::getpid()) * 0x9E3779B1u +
                   counter.fetch_add(1, std::memory_order_relaxed) * 0x85EBCA6Bu;
  return mixed & static_cast<uint32_t>(kRegionSize - 1);
}

// Takes one slot in the region of each marker the open holds.
FileError TakeMarkers(int fd, bool readable, const Request& request) {
  Marker wanted[4];
  int count = 0;
  if (request.read) wanted[count++] = kHasRead;
  if (request.write) wanted[count++] = kHasWrite;
  if (request.deny_read) wanted[count++] = kDeniesRead;
  if (request.deny_write) wanted[count++] = kDeniesWrite;
  const short type = readable ? F_RDLCK : F_WRLCK;
  for (int attempt = 0; attempt < kSlotAttempts; ++attempt) {
    const uint32_t slot = NextSlot();
    int taken = 0;
    while (taken < count && SetLock(fd, type, MarkerOffset(wanted[taken], slot), 1) == 0) ++taken;
    if (taken == count) return FileError::kNone;
    const int err = errno;
    for (int i = 0; i < taken; ++i) SetLock(fd, F_UNLCK, MarkerOffset(wanted[i], slot), 1);
    // Another open holds this slot with a lock of the other type: try another slot.
    if (err != EAGAIN && err != EACCES) return FileErrorFromErrno(err);
  }
  return FileError::kGeneric;
}

// Truncation of an open without write access (a create that asks only to read): through a second
// description of the same file, opened for writing just for this.
int TruncateThroughPath(const std::string& fs_path, int fd) {
  const int writer = RetryOnEintr(
      [&] { return ::open(fs_path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); });
  if (writer < 0) return errno;
  Descriptor guard(writer);
  struct stat ours, theirs;
  if (::fstat(fd, &ours) != 0 || ::fstat(writer, &theirs) != 0) return errno;
  if (ours.st_dev != theirs.st_dev || ours.st_ino != theirs.st_ino) return ENOENT;
  if (RetryOnEintr([writer] { return ::ftruncate(writer, 0); }) != 0) return errno;
  return 0;
}

// Tests the other opens of the file, takes this open's markers and truncates, all under the gate.
FileError ShareAndPrepare(int fd, const Request& request, const std::string& fs_path) {
  SharingGate gate(fd);
  if (gate.error() != 0) return FileErrorFromErrno(gate.error());
  struct Check {
    bool applies;
    Marker conflicting;
  };
  // A truncating open changes the contents, so it must not override another's deny-write.
  const Check checks[] = {
      {request.read, kDeniesRead},
      {request.write || request.truncate, kDeniesWrite},
      {request.deny_read, kHasRead},
      {request.deny_write, kHasWrite},
  };
  for (const Check& check : checks) {
    if (!check.applies) continue;
    bool held = false;
    if (int err = OthersHoldMarker(fd, check.conflicting, &held); err != 0) {
      return FileErrorFromErrno(err);
    }
    if (held) return FileError::kSharingViolation;
  }
  FileError error = TakeMarkers(fd, request.read, request);
  if (error != FileError::kNone) return error;
  if (request.truncate) {
    int err = request.write ? (RetryOnEintr([fd] { return ::ftruncate(fd, 0); }) == 0 ? 0 : errno)
                            : TruncateThroughPath(fs_path, fd);
    if (err != 0) return FileErrorFromErrno(err);
  }
  return FileError::kNone;
}

// ENOENT means a missing folder (bad path) rather than a missing file when the parent is gone.
FileError PathError(int err, const std::string& fs_path) {
  if (err != ENOENT) return FileErrorFromErrno(err);
  std::string parent = fs_path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const size_t slash = parent.rfind('/');
  if (slash == std::string::npos) return FileError::kFileNotFound;
  parent.resize(slash == 0 ? 1 : slash);
  struct stat st;
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return FileError::kBadPath;
  return FileError::kFileNotFound;
}

FILETIME ToFileTime(const struct statx_timestamp& ts) { return FileTimeFromUnix(ts.tv_sec, ts.tv_nsec); }

struct timespec ToTimespec(const FILETIME& ft) {
  int64_t seconds = 0, nanoseconds = 0;
  UnixFromFileTime(ft, &seconds, &nanoseconds);
  struct timespec ts = {};
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>(nanoseconds);
  return ts;
}

// statx() on `path` relative to `dirfd`; 0 or an errno value.
int ReadTimes(int dirfd, const char* path, int flags, FILETIME* creation, FILETIME* access,
              FILETIME* write) {
  struct statx sx = {};
  const unsigned mask = STATX_ATIME | STATX_MTIME | STATX_BTIME;
  if (RetryOnEintr([&] { return ::statx(dirfd, path, flags, mask, &sx); }) != 0) return errno;
  if (creation) *creation = ToFileTime((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime);
  if (access) *access = ToFileTime(sx.stx_atime);
  if (write) *write = ToFileTime(sx.stx_mtime);
  return 0;
}

// Whether `fd` was opened with `access_needed` (O_RDONLY or O_WRONLY) among its rights.
bool HasAccess(int fd, int access_needed) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int mode = flags & O_ACCMODE;
  return mode == O_RDWR || mode == access_needed;
}

// Calls `step` (one read or write of the bytes from `done` on) until `count` bytes have moved
// or it moves none (the end of the file); the bytes moved, or -1 with errno set.
template <typename Step>
int64_t MoveAll(uint32_t count, Step step) {
  uint32_t done = 0;
  while (done < count) {
    const ssize_t n = RetryOnEintr([&] { return step(done); });
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  return done;
}

// A read or write failure: the kernel's EBADF/EINVAL for a missing access right is an access
// denial in the system's terms.
FileError TransferError(int fd, int err, int access_needed) {
  if ((err == EBADF || err == EINVAL) && !HasAccess(fd, access_needed)) {
    return FileError::kAccessDenied;
  }
  return FileErrorFromErrno(err);
}

}  // namespace

FileError FileErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return FileError::kNone;
    case ENOENT:
      return FileError::kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case EINVAL:
    case ELOOP:
      return FileError::kBadPath;
    case EMFILE:
    case ENFILE:
      return FileError::kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      return FileError::kAccessDenied;
    case EBADF:
      return FileError::kInvalidFile;
    case EMLINK:
      return FileError::kDirectoryFull;
    case ESPIPE:
    case EOVERFLOW:
      return FileError::kBadSeek;
    case EIO:
      return FileError::kHardIO;
    case EDEADLK:
      return FileError::kLockViolation;
    case EEXIST:
      return FileError::kAlreadyExists;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return FileError::kDiskFull;
    default:
      return FileError::kGeneric;
  }
}

File::~File() { Close(); }

File::File(File&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), error_(other.error_) {
  other.fd_ = -1;
  other.path_.clear();
  other.error_ = FileError::kNone;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    error_ = other.error_;
    other.fd_ = -1;
    other.path_.clear();
    other.error_ = FileError::kNone;
  }
  return *this;
}

bool File::Fail(FileError error) {
  error_ = error;
  return false;
}

bool File::FailErrno(int err) { return Fail(FileErrorFromErrno(err)); }

bool File::Open(std::string_view path, uint32_t mode) {
  Close();
  Request request;
  if (!ParseMode(mode, &request)) return Fail(FileError::kGeneric);
  if (path.empty()) return Fail(FileError::kBadPath);
  const std::string fs_path = internal::ToFsPath(path);
  // O_NONBLOCK so that a FIFO at the path cannot hang the open; cleared below.
  const int flags = request.access_flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK |
                    (request.create ? O_CREAT : 0) | (request.create_new ? O_EXCL : 0);
  Descriptor fd(RetryOnEintr([&] { return ::open(fs_path.c_str(), flags, 0666); }));
  if (fd.get() < 0) return Fail(PathError(errno, fs_path));
  // A file this open made is removed again if the open fails after all.
  struct MadeHere {
    const std::string* path;
    bool keep = false;
    ~MadeHere() {
      if (path != nullptr && !keep) ::unlink(path->c_str());
    }
  } made{request.create_new ? &fs_path : nullptr};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return FailErrno(errno);
  // A folder or a device is not a file.
  if (!S_ISREG(st.st_mode)) return Fail(FileError::kAccessDenied);
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return FailErrno(errno);
  const FileError error = ShareAndPrepare(fd.get(), request, fs_path);
  if (error != FileError::kNone) return Fail(error);
  made.keep = true;
  fd_ = fd.release();
  path_ = std::string(path);
  error_ = FileError::kNone;
  return true;
}

void File::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
  error_ = FileError::kNone;
}

uint32_t File::Read(void* buffer, uint32_t count) {
  if (fd_ < 0) {
    Fail(FileError::kInvalidFile);
    return 0;
  }
  char* out = static_cast<char*>(buffer);
  const int64_t moved =
      MoveAll(count, [&](uint32_t done) { return ::read(fd_, out + done, count - done); });
  if (moved < 0) {
    Fail(TransferError(fd_, errno, O_RDONLY));
    return 0;
  }
  error_ = FileError::kNone;
  return static_cast<uint32_t>(moved);
}

bool File::Write(const void* buffer, uint32_t count) {
  if (fd_ < 0) return Fail(FileError::kInvalidFile);
  const char* in = static_cast<const char*>(buffer);
  const int64_t moved =
      MoveAll(count, [&](uint32_t done) { return ::write(fd_, in + done, count - done); });
  if (moved < 0) return Fail(TransferError(fd_, errno, O_WRONLY));
  if (moved < count) return Fail(FileError::kDiskFull);
  error_ = FileError::kNone;
  return true;
}

uint32_t File::ReadAt(uint64_t offset, void* buffer, uint32_t count) {
  if (fd_ < 0) {
    Fail(FileError::kInvalidFile);
    return 0;
  }
  if (offset > static_cast<uint64_t>(INT64_MAX) - count) {
    Fail(FileError::kBadSeek);
    return 0;
  }
  char* out = static_cast<char*>(buffer);
  const int64_t moved = MoveAll(count, [&](uint32_t done) {
    return ::pread(fd_, out + done, count - done, static_cast<off_t>(offset + done));
  });
  if (moved < 0) {
    Fail(TransferError(fd_, errno, O_RDONLY));
    return 0;
  }
  error_ = FileError::kNone;
  return static_cast<uint32_t>(moved);
}

bool File::WriteAt(uint64_t offset, const void* buffer, uint32_t count) {
  if (fd_ < 0) return Fail(FileError::kInvalidFile);
  if (offset > static_cast<uint64_t>(INT64_MAX) - count) return Fail(FileError::kBadSeek);
  const char* in = static_cast<const char*>(buffer);
  const int64_t moved = MoveAll(count, [&](uint32_t done) {
    return ::pwrite(fd_, in + done, count - done, static_cast<off_t>(offset + done));
  });
  if (moved < 0) return Fail(TransferError(fd_, errno, O_WRONLY));
  if (moved < count) return Fail(FileError::kDiskFull);
  error_ = FileError::kNone;
  return true;
}

int64_t File::Seek(int64_t offset, uint32_t origin) {
  if (fd_ < 0) {
    Fail(FileError::kInvalidFile);
    return -1;
  }
  int whence;
  switch (static_cast<SeekOrigin>(origin)) {
    case SeekOrigin::kBegin:
      whence = SEEK_SET;
      break;
    case SeekOrigin::kCurrent:
      whence = SEEK_CUR;
      break;
    case SeekOrigin::kEnd:
      whence = SEEK_END;
      break;
    default:
      Fail(FileError::kBadSeek);
      return -1;
  }
  const off_t position = ::lseek(fd_, offset, whence);
  if (position < 0) {
    // EINVAL here is a negative result, not a bad path.
    Fail(errno == EINVAL ? FileError::kBadSeek : FileErrorFromErrno(errno));
    return -1;
  }
  error_ = FileError::kNone;
  return position;
}

int64_t File::Position() { return Seek(0, static_cast<uint32_t>(SeekOrigin::kCurrent)); }

int64_t File::Length() {
  if (fd_ < 0) {
    Fail(FileError::kInvalidFile);
    return -1;
  }
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    FailErrno(errno);
    return -1;
  }
  error_ = FileError::kNone;
  return st.st_size;
}

bool File::SetLength(uint64_t length) {
  if (fd_ < 0) return Fail(FileError::kInvalidFile);
  if (!HasAccess(fd_, O_WRONLY)) return Fail(FileError::kAccessDenied);
  if (length > static_cast<uint64_t>(INT64_MAX)) return Fail(FileError::kBadSeek);
  if (RetryOnEintr([&] { return ::ftruncate(fd_, static_cast<off_t>(length)); }) != 0) {
    return Fail(errno == EINVAL ? FileError::kBadSeek : FileErrorFromErrno(errno));
  }
  error_ = FileError::kNone;
  return true;
}

bool File::Flush() {
  if (fd_ < 0) return Fail(FileError::kInvalidFile);
  if (RetryOnEintr([this] { return ::fdatasync(fd_); }) != 0) return FailErrno(errno);
  error_ = FileError::kNone;
  return true;
}

bool File::GetTimes(FILETIME* creation, FILETIME* access, FILETIME* write) {
  if (fd_ < 0) return Fail(FileError::kInvalidFile);
  if (int err = ReadTimes(fd_, "", AT_EMPTY_PATH, creation, access, write); err != 0) {
    return FailErrno(err);
  }
  error_ = FileError::kNone;
  return true;
}

bool File::SetTimes(const FILETIME* /*creation*/, const FILETIME* access, const FILETIME* write) {
  if (fd_ < 0) return Fail(FileError::kInvalidFile);
  struct timespec times[2];
  times[0] = access ? ToTimespec(*access) : timespec{0, UTIME_OMIT};
  times[1] = write ? ToTimespec(*write) : timespec{0, UTIME_OMIT};
  if ((access || write) && ::futimens(fd_, times) != 0) return FailErrno(errno);
  error_ = FileError::kNone;
  return true;
}

bool GetPathTimes(std::string_view path, FILETIME* creation, FILETIME* access, FILETIME* write) {
  if (path.empty()) return false;
  const std::string fs_path = internal::ToFsPath(path);
  return ReadTimes(AT_FDCWD, fs_path.c_str(), 0, creation, access, write) == 0;
}

}  // namespace platform
