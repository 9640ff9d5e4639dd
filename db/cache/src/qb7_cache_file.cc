#include <new>

#include "cache/qb7_cache.h"
#include "platform/path.h"

namespace {

// The QB7File open mode bits that reach the platform file (the two text/binary bits do not).
constexpr uint32_t kOpenModeMask = 0x3FFF;

}  // namespace

CQB7CacheFile::CQB7CacheFile(qb7::Lifetime lifetime, qb7::LiveObjects* live)
    : Object(lifetime, live) {}

CQB7CacheFile::~CQB7CacheFile() { Close(); }

QB7File::Error CQB7CacheFile::TranslateFileError(platform::FileError error) {
  using platform::FileError;
  switch (error) {
    case FileError::kNone:
      return none;
    case FileError::kFileNotFound:
      return fileNotFound;
    case FileError::kBadPath:
      return badPath;
    case FileError::kTooManyOpenFiles:
      return tooManyOpenFiles;
    case FileError::kAccessDenied:
      return accessDenied;
    case FileError::kInvalidFile:
      return invalidFile;
    case FileError::kDirectoryFull:
      return directoryFull;
    case FileError::kBadSeek:
      return badSeek;
    case FileError::kHardIO:
      return hardIO;
    case FileError::kSharingViolation:
      return sharingViolation;
    case FileError::kLockViolation:
      return lockViolation;
    case FileError::kDiskFull:
      return diskFull;
    case FileError::kEndOfFile:
      return endOfFile;
    case FileError::kGeneric:
    case FileError::kAlreadyExists:  // create-new opens only; the interface has no code for it
      break;
  }
  return generic;
}

bool CQB7CacheFile::HaveFile() {
  if (file_ != nullptr) return true;
  last_error_ = invalidFile;
  return false;
}

bool CQB7CacheFile::Fail() {
  last_error_ = TranslateFileError(file_->LastError());
  if (last_error_ == none) last_error_ = generic;
  return false;
}

bool CQB7CacheFile::QueryInterface(const char* name, QB7Base** out) {
  return Answer(name, out, {{"QB7File", this}});
}

int CQB7CacheFile::Open(const char* path, uint32_t mode) {
  if (file_ == nullptr) {
    file_.reset(new (std::nothrow) platform::File);
    if (file_ == nullptr) {
      last_error_ = generic;
      return 0;
    }
  }
  full_path_.clear();
  if (path == nullptr) {
    last_error_ = badPath;
    return 0;
  }
  if (!file_->Open(path, mode & kOpenModeMask)) return Fail();
  if (!platform::FullPath(path, &full_path_)) full_path_ = path;
  return Succeed();
}

void CQB7CacheFile::Close() {
  // The body's lock belongs to one opening: the next Open of this object (on this body or
  // another) initialises it anew. What this object still holds of it is given back first, since
  // giving up the lock does not, and other openers would wait for it for ever.
  while (ReadOK() && ReleaseReadLock() == 0) {
  }
  ReleaseWriteLock();  // 288 when this thread holds no write lock: nothing to give back
  CQB7ShareRWLock::Uninit();
  if (file_ == nullptr || !file_->IsOpen()) return;
  file_->Close();
  full_path_.clear();
  Succeed();
}

int CQB7CacheFile::IsOpen() { return file_ != nullptr && file_->IsOpen() ? 1 : 0; }

const char* CQB7CacheFile::GetPath() {
  if (!HaveFile()) return nullptr;
  Succeed();
  return full_path_.c_str();
}

uint32_t CQB7CacheFile::Read(void* buffer, uint32_t count) {
  if (!HaveFile()) return 0;
  if (count == 0) {
    Succeed();
    return 0;
  }
  const uint32_t done = file_->Read(buffer, count);
  if (done == 0 && file_->LastError() != platform::FileError::kNone) return Fail();
  Succeed();
  return done;
}

uint32_t CQB7CacheFile::Write(void* buffer, uint32_t count) {
  if (!HaveFile()) return 0;
  if (count == 0) {
    Succeed();
    return 0;
  }
  if (!file_->Write(buffer, count)) return Fail();
  Succeed();
  return count;
}

int32_t CQB7CacheFile::Seek(int32_t offset, uint32_t origin) {
  if (!HaveFile()) return 0;
  if (origin > end) {
    last_error_ = badSeek;
    return 0;
  }
  const int64_t position = file_->Seek(offset, origin);
  if (position < 0) return Fail();
  Succeed();
  return static_cast<int32_t>(position);
}

uint32_t CQB7CacheFile::GetLength() {
  if (!HaveFile()) return 0xFFFFFFFFu;
  const int64_t length = file_->Length();
  if (length < 0) {
    Fail();
    return 0xFFFFFFFFu;
  }
  if (length >= 0xFFFFFFFF) {
    // Does not fit the interface's 32 bits.
    last_error_ = generic;
    return 0xFFFFFFFFu;
  }
  Succeed();
  return static_cast<uint32_t>(length);
}

int CQB7CacheFile::SetLength(uint32_t length) {
  if (!HaveFile()) return 0;
  return file_->SetLength(length) ? Succeed() : Fail();
}

int CQB7CacheFile::Flush() {
  if (!HaveFile()) return 0;
  return file_->Flush() ? Succeed() : Fail();
}

int CQB7CacheFile::GetFileTime(FILETIME* creation, FILETIME* access, FILETIME* write) {
  if (!HaveFile()) return 0;
  return file_->GetTimes(creation, access, write) ? Succeed() : Fail();
}

int CQB7CacheFile::SetFileTime(FILETIME* creation, FILETIME* access, FILETIME* write) {
  if (!HaveFile()) return 0;
  return file_->SetTimes(creation, access, write) ? Succeed() : Fail();
}
