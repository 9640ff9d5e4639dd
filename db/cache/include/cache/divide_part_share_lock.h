// The container classes' lock check on a shared reader/writer lock.
#ifndef OVALIN_DB_CACHE_DIVIDE_PART_SHARE_LOCK_H_
#define OVALIN_DB_CACHE_DIVIDE_PART_SHARE_LOCK_H_

#include "cache/divide_part_file.h"
#include "share/qb7_share_lock.h"

// The lock check of the container classes on a shared reader/writer lock. A reader holds a read
// lock of this object; a writer holds the write lock and no read lock (readers take the write
// semaphore as a group, so the semaphore alone does not tell a reader from a writer).
class CDividePartShareLock : public DividePartLock {
 public:
  explicit CDividePartShareLock(const CQB7ShareRWLock* lock) : lock_(lock) {}
  bool CanRead() const override { return lock_->ReadOK() || lock_->WriteOK(); }
  bool CanWrite() const override { return lock_->WriteOK() && !lock_->ReadOK(); }

 private:
  const CQB7ShareRWLock* lock_;
};

#endif  // OVALIN_DB_CACHE_DIVIDE_PART_SHARE_LOCK_H_
