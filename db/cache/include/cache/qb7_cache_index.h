// The cache's index file opened for one operation: the file, the root container over it, and the
// version part. Every entry operation of the cache works through one of these, under the cache's
// write lock, and closes it (by destroying it) before giving the lock back.
//
// Each opening is one transaction of the rollback journal beside the index: Open first rolls back
// what a killed process left, then keeps every change in memory until Commit. An index given up
// without Commit is left as it was, so a process killed inside an operation leaves the index as
// before the operation or as after it.
#ifndef OVALIN_DB_CACHE_QB7_CACHE_INDEX_H_
#define OVALIN_DB_CACHE_QB7_CACHE_INDEX_H_

#include <cstdint>
#include <memory>
#include <string>

#include "cache/divide_part_file.h"
#include "cache/divide_part_journal.h"
#include "cache/divide_part_share_lock.h"
#include "platform/file.h"
#include "qb7db/qb7db_export.h"

class QB7DB_EXPORT CQB7CacheIndex {
 public:
  explicit CQB7CacheIndex(const CQB7ShareRWLock* lock) : lock_check_(lock) {}
  CQB7CacheIndex(const CQB7CacheIndex&) = delete;
  CQB7CacheIndex& operator=(const CQB7CacheIndex&) = delete;

  // Opens `path` for reading and writing, sharing read and write (creating it, without cutting an
  // existing file, when `may_create`). An empty file receives a root header with the tag CACH
  // (with `leave_empty`, nothing is written and the root stays closed); otherwise the root must
  // carry that tag (else code 5). False when the file cannot be opened; container errors are
  // thrown.
  bool Open(const std::string& path, bool may_create, bool leave_empty = false);
  // Makes the changes since Open last; false when they could not be written (the index is then as
  // it was before Open). Later changes belong to a new transaction.
  bool Commit();

  // The version in part 0: false when part 0 is not VERS. At most 4 bytes are read; a shorter
  // part gives the bytes it has. Code 7 when the root has no parts.
  bool ReadVersion(uint32_t* version);
  void WriteVersion(uint32_t version);
  // Whether the entry operations may work on this index: part 0 is VERS and holds at least
  // kQB7CacheVersion. An older index (version 1 keeps its records at the top level) is refused
  // until ConvertNew has brought it up. Code 7 when the root has no parts.
  bool HasCurrentVersion();

  CDividePartFile& root() { return root_; }

 private:
  platform::File file_;
  std::unique_ptr<CDividePartJournalFile> device_;
  CDividePartShareLock lock_check_;
  // Declared last: detached before the file closes.
  CDividePartFile root_;
};

#endif  // OVALIN_DB_CACHE_QB7_CACHE_INDEX_H_
