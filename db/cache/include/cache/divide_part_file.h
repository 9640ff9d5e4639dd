// The nested part container: the file format of the download cache's index and of the tab
// database files. docs/container-format.md describes the bytes.
//
// A container is a 20-byte header followed by its parts, each a 12-byte header and a body, one
// after the other with no gaps. A part's body may itself be a container. All integers are
// little-endian; a tag is the 32-bit value of its four letters, first letter in the top byte.
//
// CDividePartFile is one container (the root of a file, or the body of a part of another open
// container); CDividePart views one part as a byte stream with its own position. Both throw
// CDividePartException (format and usage errors) and CDividePartFileException (the file failed);
// the public operations of the store catch them, nothing lets them leave the library.
//
// REQUIRES: the caller holds the owning lock for every access: read or write for reading, write
// for any change (else code 10). Objects of one file are used by one thread at a time.
#ifndef OVALIN_DB_CACHE_DIVIDE_PART_FILE_H_
#define OVALIN_DB_CACHE_DIVIDE_PART_FILE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "qb7db/qb7db_export.h"

// The value of a four-letter tag: DividePartTag("CACH") == 0x43414348, stored as 48 43 41 43.
constexpr uint32_t DividePartTag(const char (&letters)[5]) {
  return (uint32_t{static_cast<unsigned char>(letters[0])} << 24) |
         (uint32_t{static_cast<unsigned char>(letters[1])} << 16) |
         (uint32_t{static_cast<unsigned char>(letters[2])} << 8) |
         uint32_t{static_cast<unsigned char>(letters[3])};
}
// The four letters of a tag value, for messages and tools.
QB7DB_EXPORT std::string DividePartTagText(uint32_t tag);

inline constexpr uint32_t kDividePartContainerHeaderSize = 20;
inline constexpr uint32_t kDividePartHeaderSize = 12;
inline constexpr int kDividePartMaxCount = 65535;
inline constexpr uint64_t kDividePartMaxFileLength = 0xFFFFFFFFu;

// A prepared part header for Insert: size 12, the tag, the body length (the body starts zeroed).
struct DividePartHeader {
  uint32_t header_size;
  uint32_t tag;
  uint32_t length;
};
constexpr DividePartHeader MakeDividePartHeader(uint32_t tag, uint32_t length = 0) {
  return DividePartHeader{kDividePartHeaderSize, tag, length};
}

// A format or usage error of the container classes.
class QB7DB_EXPORT CDividePartException {
 public:
  enum Code : int32_t {
    kNoIndex = 0,          // the container has no part index (not opened, or closed)
    kAttached = 1,         // the object is attached already
    kNotAttached = 2,      // no container, or no part
    kAlreadyOpen = 3,
    kBadHeaderSize = 4,    // a container header's size is not 20, or a part header's not 12
    kShortRead = 5,        // a header or a container does not fit where it stands
    kTooManyParts = 6,     // more than 65535 parts
    kIndexRange = 7,       // part index (or stream position) out of range
    kZeroInsert = 8,       // an insert of no parts
    kNotLocked = 10,       // the owning lock is not held as the access needs
    kFileTooLong = 11,     // the file would grow past 0xFFFFFFFF bytes
    kEndOfPart = 12,       // a read with nothing left in the part
    kSealedShort = 14,     // a sealed body could not be read whole
  };
  explicit CDividePartException(int32_t code) : code_(code) {}
  int32_t code() const { return code_; }

 private:
  int32_t code_;
};

// The file under a container failed; `error` is the file layer's error number (QB7File numbering).
class QB7DB_EXPORT CDividePartFileException {
 public:
  explicit CDividePartFileException(int32_t error) : error_(error) {}
  int32_t error() const { return error_; }

 private:
  int32_t error_;
};

// The bytes a root container lives in.
class QB7DB_EXPORT DividePartDevice {
 public:
  virtual ~DividePartDevice() = default;
  // True when all `count` bytes were read.
  virtual bool ReadAt(uint64_t offset, void* buffer, uint32_t count) = 0;
  virtual bool WriteAt(uint64_t offset, const void* buffer, uint32_t count) = 0;
  virtual bool GetLength(uint64_t* length) = 0;
  virtual bool SetLength(uint64_t length) = 0;
  // The error number of the last failure (QB7File numbering, never 0 after a failure).
  virtual int32_t LastError() const = 0;
};

// Whether the caller holds the lock that guards a file.
class DividePartLock {
 public:
  virtual bool CanRead() const = 0;   // a read lock or the write lock
  virtual bool CanWrite() const = 0;  // the write lock

 protected:
  ~DividePartLock() = default;
};

class CDividePart;

class QB7DB_EXPORT CDividePartFile {
 public:
  CDividePartFile();
  // Detaches (and so detaches everything attached to this container).
  ~CDividePartFile();
  CDividePartFile(const CDividePartFile&) = delete;
  CDividePartFile& operator=(const CDividePartFile&) = delete;

  // The root container of `device`, guarded by `lock` (a null lock fails every access with 10).
  // Both must outlive the attachment.
  void Attach(DividePartDevice* device, const DividePartLock* lock);
  // The container in the body of part `index` of the open container `parent`.
  void Attach(CDividePartFile* parent, int index);
  // Forgets the container; objects attached to it are detached too. Never throws.
  void Detach();
  bool IsAttached() const { return attached_; }
  bool IsOpen() const { return open_; }

  // Writes a new empty container over the attached place: the whole file for a root (it is cut
  // to the 20-byte header), the whole body of the part for a nested container.
  void Create(uint32_t tag, uint32_t block_unit = 0);
  // Reads the header and the part index, checking that everything fits (4, 5).
  void Open();
  // As Open, and the container's tag must be `tag` (else 5; the container stays closed).
  void Open(uint32_t tag);
  // Forgets the part index; objects attached to this container are detached. Never throws.
  void Close();

  uint32_t GetTag();
  uint32_t GetBlockUnit();
  int GetCount();
  // Bytes after the header.
  uint32_t GetDataLength();
  uint32_t GetPartTag(int index);
  uint32_t GetPartLength(int index);
  // The first part at or after `start` with `tag`, or -1.
  int FindPart(uint32_t tag, int start = 0);

  // Inserts `count` parts before `index` (negative or past the end appends); the later parts
  // move up. Returns the index of the first new part.
  int Insert(int index, const DividePartHeader* headers, int count);
  int Insert(int index, uint32_t tag, uint32_t length = 0);
  // Removes a part; the later parts move down.
  void Remove(int index);
  // Grows (new bytes are zero) or shrinks a part's body at its end.
  void SetPartLength(int index, uint32_t length);
  // Reads up to `count` bytes from `offset` in the body: what remains of the part; code 12 when
  // nothing remains. A count of 0 reads nothing.
  uint32_t ReadPart(int index, uint32_t offset, void* buffer, uint32_t count);
  // Writes at `offset`, growing the part first when the write reaches past its end.
  void WritePart(int index, uint32_t offset, const void* buffer, uint32_t count);
  std::vector<uint8_t> ReadWholePart(int index);

 private:
  friend class CDividePart;

  struct Entry {
    uint32_t offset;  // of the part's header, from the start of this container
    uint32_t tag;
    uint32_t length;
  };

  void CheckIndex() const;
  void CheckRead() const;
  void CheckWrite() const;
  void CheckPart(int index) const;
  CDividePartFile* Root();
  uint64_t Base() const;
  uint64_t BodyOffset(int index) const { return Base() + parts_[index].offset + kDividePartHeaderSize; }
  uint64_t End() const { return Base() + kDividePartContainerHeaderSize + data_length_; }

  void ReadIndex();
  void ReadHeader(uint64_t offset, void* buffer, uint32_t count);
  void Read(uint64_t offset, void* buffer, uint32_t count);
  void Write(uint64_t offset, const void* buffer, uint32_t count);
  void WriteU32(uint64_t offset, uint32_t value);
  void FillZero(uint64_t offset, uint64_t count);

  // Makes room for `delta` zero bytes at the absolute offset `at` inside this container (or, with
  // a negative delta, takes the bytes [at, at - delta) away), moving the rest of the file and
  // rewriting the length of this container and of every enclosing part and container.
  void Splice(uint64_t at, int64_t delta);
  void MoveTail(uint64_t from, int64_t delta);
  void AddLength(int64_t delta);
  void ResizePart(int index, uint32_t length, const CDividePartFile* via);
  // After any failed change: nothing in memory is trusted any more.
  void CloseTree();
  // Closes the containers attached to part `index`, except `keep`.
  void CloseNestedAt(int index, const CDividePartFile* keep);
  void Link(CDividePartFile* child);
  void Unlink(CDividePartFile* child);
  void Link(CDividePart* stream);
  void Unlink(CDividePart* stream);

  DividePartDevice* device_ = nullptr;
  const DividePartLock* lock_ = nullptr;
  CDividePartFile* parent_ = nullptr;
  int index_ = -1;  // our part in the parent
  bool attached_ = false;
  bool open_ = false;

  uint32_t tag_ = 0;
  uint32_t block_unit_ = 0;
  uint32_t data_length_ = 0;
  std::vector<Entry> parts_;
  std::vector<CDividePartFile*> nested_;
  std::vector<CDividePart*> streams_;
};

// One part as a byte stream with its own position.
class QB7DB_EXPORT CDividePart {
 public:
  CDividePart() = default;
  ~CDividePart();
  CDividePart(const CDividePart&) = delete;
  CDividePart& operator=(const CDividePart&) = delete;

  // Part `index` of the open `container`; the position starts at 0.
  void Attach(CDividePartFile* container, int index);
  void Detach();  // never throws
  bool IsAttached() const { return container_ != nullptr; }
  // -1 when not attached. Follows the part when parts before it are inserted or removed.
  int GetIndex() const { return index_; }

  uint32_t GetTag();
  uint32_t GetLength();
  void SetLength(uint32_t length);
  uint32_t GetPosition() const { return position_; }
  // Origins 0 (begin), 1 (current), 2 (end). A position beyond the end is allowed (a write there
  // grows the part); one below 0 or above 0xFFFFFFFF is code 7. Returns the new position.
  uint32_t Seek(int64_t offset, uint32_t origin);
  // What remains of the part, at most `count` bytes; code 12 when nothing remains.
  uint32_t Read(void* buffer, uint32_t count);
  void Write(const void* buffer, uint32_t count);

 private:
  friend class CDividePartFile;
  CDividePartFile* Container() const;

  CDividePartFile* container_ = nullptr;
  int index_ = -1;
  uint32_t position_ = 0;
};

// Runs `operation` and answers true, or false when it threw anything (container and file errors,
// memory): the frame of a public operation.
template <class Operation>
bool RunDividePartOperation(Operation&& operation) noexcept {
  try {
    operation();
    return true;
  } catch (...) {
    return false;
  }
}

#endif  // OVALIN_DB_CACHE_DIVIDE_PART_FILE_H_
