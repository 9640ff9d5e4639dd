// Crash-safe changes to a container file: a rollback journal beside the file.
//
// CDividePartJournalFile is the device of a root container that lives in a platform file. Between
// Begin and Commit every change is kept in memory, page by page; Commit first writes the original
// bytes of every page about to change, and the original length, to "<file>-journal" and syncs it,
// then writes the changes and syncs the file, and last removes the journal. A process killed at any
// point leaves either no journal (the file holds the whole transaction or none of it) or a journal
// that RecoverDividePartJournal rolls back. A torn journal (killed while writing it) fails its
// checksum; the file was not touched yet then, and the journal is only removed.
// docs/tab-database.md gives the journal's bytes and the recovery rule.
//
// Outside a transaction reads and writes go straight to the file.
//
// REQUIRES: the caller holds the file's write lock from Begin to Commit or Rollback, and for
// RecoverDividePartJournal (readers must not see a file with a live journal).
#ifndef OVALIN_DB_CACHE_DIVIDE_PART_JOURNAL_H_
#define OVALIN_DB_CACHE_DIVIDE_PART_JOURNAL_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "cache/divide_part_file.h"
#include "platform/file.h"
#include "qb7db/qb7db_export.h"

inline constexpr char kDividePartJournalSuffix[] = "-journal";
inline constexpr uint32_t kDividePartJournalPageSize = 4096;

// The journal's path for a container file.
QB7DB_EXPORT std::string DividePartJournalPath(std::string_view file_path);

enum class DividePartRecovery {
  kNone,        // no journal
  kRolledBack,  // a complete journal was applied and removed
  kDiscarded,   // a torn journal was removed; the file had not been touched
  kFailed,      // the journal could not be read, applied or removed; the file must not be used
};

// Rolls `file` (open for reading and writing) back with the journal at `journal_path`, if any.
QB7DB_EXPORT DividePartRecovery RecoverDividePartJournal(platform::File* file,
                                                         const std::string& journal_path);

class QB7DB_EXPORT CDividePartJournalFile : public DividePartDevice {
 public:
  // How Commit makes a transaction last.
  enum class Mode {
    kJournal,  // journal, sync, write, sync, remove the journal
    kDirect,   // write the changes only: no journal, no sync (a crash may tear the file)
  };

  // `file` (open for reading and writing) is not owned and must outlive this object.
  CDividePartJournalFile(platform::File* file, std::string journal_path, Mode mode = Mode::kJournal);
  ~CDividePartJournalFile() override;
  CDividePartJournalFile(const CDividePartJournalFile&) = delete;
  CDividePartJournalFile& operator=(const CDividePartJournalFile&) = delete;

  // Starts keeping changes in memory. False when a transaction is open already or the file's
  // length cannot be read.
  bool Begin();
  // Makes the transaction's changes last. False when they could not be written; the journal is
  // then rolled back (when that fails too, the journal stays for the next opener). The transaction
  // is over either way.
  bool Commit();
  // Forgets the transaction's changes; the file was not touched.
  void Rollback();
  bool InTransaction() const { return in_transaction_; }
  // Pages changed in the open transaction.
  size_t DirtyPages() const { return dirty_.size(); }

  bool ReadAt(uint64_t offset, void* buffer, uint32_t count) override;
  bool WriteAt(uint64_t offset, const void* buffer, uint32_t count) override;
  bool GetLength(uint64_t* length) override;
  bool SetLength(uint64_t length) override;
  int32_t LastError() const override { return error_; }

 private:
  using Page = std::unique_ptr<uint8_t[]>;

  bool Fail(int32_t error);
  bool FailFile();
  // The transaction's page `number`, read from the file on first use.
  uint8_t* DirtyPage(uint64_t number);
  // Original bytes of the file that the transaction reads: those below the shortest length the
  // transaction gave the file; zeros above it.
  bool ReadOriginal(uint64_t offset, uint8_t* buffer, uint32_t count);
  bool WriteJournal();
  bool WriteChanges();

  platform::File* file_;
  std::string journal_path_;
  Mode mode_;
  int32_t error_ = 0;

  bool in_transaction_ = false;
  uint64_t original_length_ = 0;  // the file's length at Begin
  uint64_t lowest_length_ = 0;    // the shortest length given during the transaction
  uint64_t length_ = 0;           // the length the transaction gives the file
  std::map<uint64_t, Page> dirty_;
};

#endif  // OVALIN_DB_CACHE_DIVIDE_PART_JOURNAL_H_
