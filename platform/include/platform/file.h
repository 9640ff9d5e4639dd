// Files opened with the system's open modes, including sharing rules that are enforced among
// all opens of our processes (and between two opens in one process), and errors in the system's
// file error numbers.
#ifndef OVALIN_PLATFORM_FILE_H_
#define OVALIN_PLATFORM_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace platform {

// Open mode bits (the values of the system's file interface).
enum FileMode : uint32_t {
  kModeRead = 0x0000,
  kModeWrite = 0x0001,
  kModeReadWrite = 0x0002,
  kShareCompat = 0x0000,  // treated as exclusive
  kShareExclusive = 0x0010,
  kShareDenyWrite = 0x0020,
  kShareDenyRead = 0x0030,
  kShareDenyNone = 0x0040,
  kModeNoInherit = 0x0080,  // every descriptor is close-on-exec anyway
  kModeCreate = 0x1000,
  kModeNoTruncate = 0x2000,
  kTypeText = 0x4000,
  kTypeBinary = 0x8000,
  // Ours: create the file, failing with kAlreadyExists when anything is at the path already (a
  // symbolic link included), for files that must be new: tab files, cache bodies, working files.
  kModeCreateNew = 0x10000,
};

// File error numbers.
enum class FileError : int32_t {
  kNone = 0,
  kGeneric = 1,
  kFileNotFound = 2,
  kBadPath = 3,
  kTooManyOpenFiles = 4,
  kAccessDenied = 5,
  kInvalidFile = 6,
  kDirectoryFull = 7,
  kBadSeek = 8,
  kHardIO = 9,
  kSharingViolation = 10,
  kLockViolation = 11,
  kDiskFull = 12,
  kEndOfFile = 13,
  kAlreadyExists = 14,  // ours: a create-new open found something at the path
};

// Maps an errno value to a file error number.
FileError FileErrorFromErrno(int err);

enum class SeekOrigin : uint32_t { kBegin = 0, kCurrent = 1, kEnd = 2 };

// One open file. Not copyable; closes on destruction. Every operation records its error
// (kNone after success) for LastError().
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens `path` (system text) with exactly the access, sharing and creation the mode asks for.
  // A sharing conflict with another open (of any of our processes) fails with
  // kSharingViolation. Closes any file already open first. The sharing test comes before any
  // truncation, and a truncating create counts as writing for it. A folder or device at the
  // path fails with kAccessDenied; an access or sharing value not listed above with kGeneric.
  bool Open(std::string_view path, uint32_t mode);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Bytes read; 0 at the end of the file (LastError kNone) or on failure. Reading from an open
  // without read access, or writing to one without write access, fails with kAccessDenied.
  uint32_t Read(void* buffer, uint32_t count);
  // True when all `count` bytes were written.
  bool Write(const void* buffer, uint32_t count);
  // Positional forms that leave the file position alone.
  uint32_t ReadAt(uint64_t offset, void* buffer, uint32_t count);
  bool WriteAt(uint64_t offset, const void* buffer, uint32_t count);
  // The new position, or -1 (kBadSeek for a negative result or an unknown origin).
  int64_t Seek(int64_t offset, uint32_t origin);
  int64_t Position();
  // -1 on failure.
  int64_t Length();
  bool SetLength(uint64_t length);
  bool Flush();  // data to the disk (fdatasync)

  // Any pointer may be null. Creation time is the birth time where the file system keeps it,
  // else the modification time.
  bool GetTimes(FILETIME* creation, FILETIME* access, FILETIME* write);
  // Null leaves that time unchanged; creation time cannot be set on Linux and is ignored.
  bool SetTimes(const FILETIME* creation, const FILETIME* access, const FILETIME* write);

  FileError LastError() const { return error_; }
  int native_handle() const { return fd_; }

 private:
  bool Fail(FileError error);
  bool FailErrno(int err);

  int fd_ = -1;
  std::string path_;
  FileError error_ = FileError::kNone;
};

// Whole-file helpers. ReadWholeFile clears *contents on failure.
bool ReadWholeFile(std::string_view path, std::string* contents);
// Writes `contents` to a temporary file beside `path`, syncs it and renames it over `path`
// (over the target when `path` is a symbolic link), keeping the replaced file's permission
// bits. On failure nothing is changed and no temporary file is left.
bool WriteFileAtomically(std::string_view path, std::string_view contents);

// Times of a path, without opening it for the caller.
bool GetPathTimes(std::string_view path, FILETIME* creation, FILETIME* access, FILETIME* write);

// An exclusive advisory lock on a file that serialises read-modify-write cycles among
// processes (and among threads: each holder opens its own description). Blocks until taken.
// The file is created when missing, and removed again on release when it is still empty.
// The lock follows the path: when a holder replaced the file with WriteFileAtomically while we
// waited, the new file is locked instead, so a holder may read the path, change the text and
// write it back with WriteFileAtomically without losing a concurrent change. locked() is false
// when the file cannot be opened for writing or created.
class FileLock {
 public:
  explicit FileLock(std::string_view path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool locked() const { return fd_ >= 0; }

 private:
  std::string fs_path_;
  bool created_ = false;
  int fd_ = -1;
};

}  // namespace platform

#endif  // OVALIN_PLATFORM_FILE_H_
