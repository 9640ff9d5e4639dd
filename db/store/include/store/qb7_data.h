// CQB7Data: one item data blob held in memory, found at the end of an item picture, checked and
// written back into a picture file. docs/item-data.md gives the blob's layout.
#ifndef OVALIN_DB_STORE_QB7_DATA_H_
#define OVALIN_DB_STORE_QB7_DATA_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "plugin/qb7_interfaces.h"
#include "qb7db/qb7db_export.h"

// The first 16 bytes of a blob, in file order: every number here is big-endian, as stored.
struct qb7_unenc_header {
  uint8_t magic[2];        // 0x40 0x40
  uint16_t version;        // 1
  uint16_t encrypt_id;     // cipher id of the header section
  uint16_t reserved;
  uint32_t header_length;  // H
  uint32_t total_length;   // T
};
static_assert(sizeof(qb7_unenc_header) == 16, "qb7_unenc_header is the blob's first 16 bytes");

class QB7DB_EXPORT CQB7Data {
 public:
  CQB7Data();
  // 0: frees the blob.
  virtual ~CQB7Data();
  CQB7Data(const CQB7Data&) = delete;
  CQB7Data& operator=(const CQB7Data&) = delete;

  // 1: copies `length` bytes that IsQB7Data accepts. Fails when a blob is held already (Free
  // first) or the bytes are not a blob.
  virtual int Load(const char* bytes, unsigned long length);
  // 2: finds the blob that ends the file: after the end of its compressed image, the first
  // position from which the rest of the file is a blob.
  virtual int Load(QB7File* file);
  // 3: opens the file (read, deny nothing, binary) and loads from it as above.
  virtual int Load(const char* path);
  // 4: drops the held blob.
  virtual void Free();

  // True when `length` > 16 bytes carry the magic, version 1, a total length equal to `length`
  // and a digest of all but the last 16 bytes equal to those bytes.
  static int IsQB7Data(const char* bytes, unsigned long length);

  int IsLoad() const { return blob_ != nullptr; }
  // The held blob, null when none.
  const char* GetQB7Data() const { return blob_.get(); }
  // The same bytes seen as the unenciphered header (numbers as stored, big-endian).
  const qb7_unenc_header* GetHeader() const {
    return reinterpret_cast<const qb7_unenc_header*>(blob_.get());
  }
  // Copies the blob into `block`, reallocating it when it has memory; false when no blob is
  // held or memory runs out.
  int GetQB7Data(QB7Malloc* block) const;
  unsigned long GetLength() const { return blob_ ? length_ : 0; }

  // Writes the held blob into a picture file: over the blob that ends it, when there is one,
  // else at its end; then cuts the file after it and flushes. True only when a blob was
  // replaced; 0 (nothing written) when no blob is held or the file's compressed image cannot be
  // walked.
  int SetQB7Data(QB7File* file);
  // Opens the file (read-write, create, keep contents, deny nothing, binary) and writes as above.
  int SetQB7Data(const char* path);

 private:
  std::unique_ptr<char[]> blob_;
  unsigned long length_ = 0;
};

#endif  // OVALIN_DB_STORE_QB7_DATA_H_
