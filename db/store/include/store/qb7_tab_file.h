// A tab database file (".qbf"): a nested part container holding the tab's version, its sealed
// client id and password, a display container (thumbnail size, display data), the item container
// (one QB7O part per item) and the menu-action container (one QB7M part per queued action).
// docs/tab-database.md gives the bytes.
//
// CQB7TabFile owns the open file, its cross-process reader/writer lock and its rollback journal.
// Every operation takes the lock itself (a read lock for reading, the write lock for a change) and
// every change is one transaction: a process killed at any point leaves the file as it was before
// the change or as it is after it. BeginChange/EndChange make several operations one transaction
// under one write lock.
//
// Results: 0 or a count or index when done, else a negative code below. One object is used by one
// thread at a time.
#ifndef OVALIN_DB_STORE_QB7_TAB_FILE_H_
#define OVALIN_DB_STORE_QB7_TAB_FILE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/divide_part_file.h"
#include "cache/divide_part_journal.h"
#include "cache/divide_part_share_lock.h"
#include "platform/file.h"
#include "plugin/qb7_interfaces.h"
#include "qb7db/qb7db_export.h"
#include "share/qb7_share_lock.h"
#include "store/qb7_obj.h"

inline constexpr uint32_t kQB7TabVersion = 1;
inline constexpr uint32_t kQB7TabBlockUnit = 4096;

inline constexpr uint32_t kQB7TagRoot = DividePartTag("QBDB");
inline constexpr uint32_t kQB7TagVersion = DividePartTag("VERS");
inline constexpr uint32_t kQB7TagClientId = DividePartTag("QBCL");
inline constexpr uint32_t kQB7TagPassword = DividePartTag("QBPS");
inline constexpr uint32_t kQB7TagDisplay = DividePartTag("QBDS");
inline constexpr uint32_t kQB7TagItems = DividePartTag("QBOB");
inline constexpr uint32_t kQB7TagActions = DividePartTag("QBMA");
inline constexpr uint32_t kQB7TagSize = DividePartTag("SUMS");
inline constexpr uint32_t kQB7TagUserData = DividePartTag("USER");
inline constexpr uint32_t kQB7TagItem = DividePartTag("QB7O");
inline constexpr uint32_t kQB7TagAction = DividePartTag("QB7M");

// Result codes.
inline constexpr int kQB7TabOk = 0;
inline constexpr int kQB7TabLockFailed = -4;
inline constexpr int kQB7TabNoVersion = -7;
inline constexpr int kQB7TabNotFound = -8;     // no item with that link, no record at that index
inline constexpr int kQB7TabFailed = -1000;    // anything else; LastCode() tells more
inline constexpr int kQB7TabExists = -1001;    // Create: something is at the path already
inline constexpr int kQB7TabDuplicate = -1002;  // AddItem: the tab has an item with that link

class QB7DB_EXPORT CQB7TabFile {
 public:
  // `crypt` seals and unseals the texts; not owned, must outlive the object.
  explicit CQB7TabFile(QB7Cryptogram* crypt,
                       CDividePartJournalFile::Mode mode = CDividePartJournalFile::Mode::kJournal);
  ~CQB7TabFile();
  CQB7TabFile(const CQB7TabFile&) = delete;
  CQB7TabFile& operator=(const CQB7TabFile&) = delete;

  // Who shares the file's lock: every process that opens the file (the default), or only this
  // object's process (for a tool or test that holds the file alone). Set before Create or Open.
  enum class LockScope { kShared, kProcess };
  void set_lock_scope(LockScope scope) { lock_scope_ = scope; }

  // Makes a new file, which must not exist yet: the root parts VERS (1), QBCL, QBPS, QBDS (with
  // SUMS then USER), QBOB, QBMA, the thumbnail size as SetThumbnailSize stores it. The tab stays
  // open. A file that could not be made whole is removed again.
  int Create(const std::string& path, const char* client_id, const char* password, int width,
             int height);
  // Opens a tab: rolls back a live journal, reads the client id, appends SUMS or USER when the
  // display container lacks them. Fails when QBDS, QBOB or QBMA is missing.
  int Open(const std::string& path);
  void Close();
  bool IsOpen() const { return open_; }
  const std::string& path() const { return path_; }
  // The container error code (CDividePartException) or file error of the last failure, 0 if none.
  int32_t LastCode() const { return last_code_; }

  // Several changes as one transaction under one write lock. EndChange(false) drops them all; so
  // does EndChange(true) after a step failed half-way (it then answers kQB7TabFailed).
  int BeginChange();
  int EndChange(bool commit);

  int GetVersion(uint32_t* version);
  // Written once: 0 without effect when the tab has a client id already; else the text's length.
  int SetClientId(const char* client_id);
  int GetClientId(std::string* client_id);
  // Replaces the password every time; the text's length.
  int SetPassword(const char* password);
  int GetPassword(std::string* password);
  // A width or height outside 1 .. 399 stores 100 x 100.
  int SetThumbnailSize(int width, int height);
  // (0, 0) when the tab has no SUMS part.
  int GetThumbnailSize(int* width, int* height);
  int SetDisplayData(const void* bytes, uint32_t size);
  int GetDisplayData(std::vector<uint8_t>* bytes);

  int GetItemCount();
  // Reads the fields of (mask AND the record's own mask) of the item at `index`.
  int ReadItem(int index, CQB7Obj* item, uint32_t mask);
  // Every item, with every field (the records' masks are set to kQB7ObjAll).
  int ReadAllItems(std::vector<CQB7Obj>* items);
  // The index of the item whose link equals `link` (QB7LinkEqual), or kQB7TabNotFound.
  int FindItem(const char* link);
  // Appends a new item with the fields of its mask (the path is required); the new index.
  int AddItem(CQB7Obj* item);
  // Rewrites the fields of (mask AND the record's mask) but the path of the item whose link equals
  // the record's path; the item's index.
  int UpdateItem(CQB7Obj* item, uint32_t mask);
  int RemoveItem(int index);

  int GetActionCount();
  int ReadAction(int index, CQB7MA* action);
  // Inserts before `index`; -1 or past the end appends. The new index.
  int AddAction(const CQB7MA& action, int index);
  int RemoveAction(int index);
  // Removes the actions of the item with that link; the number removed.
  int RemoveActions(const char* path);

 private:
  enum class Access { kRead, kWrite };

  template <class Body>
  int Run(Access access, Body&& body);
  int Lock(Access access);
  void Unlock(Access access);
  void LoadRoot();
  void RepairDisplay();
  void FinishCreate(const char* client_id, const char* password, int width, int height);
  void WriteSealedText(CDividePartFile* container, int index, const char* text,
                       const char* key2);
  std::optional<std::string> ReadSealed(CDividePartFile* container, int index, const char* key2);
  void WriteThumbnailSize(int width, int height);
  int FindItemIndex(const char* link);
  void ReadItemAt(CDividePartFile* items, int index, CQB7Obj* item, uint32_t mask);
  std::vector<uint8_t> ItemBody(const CQB7Obj& item);
  std::vector<uint8_t> FieldBody(const CQB7Obj& item, uint32_t tag);
  void OpenFile(const std::string& path, uint32_t mode);

  QB7Cryptogram* crypt_;
  CDividePartJournalFile::Mode mode_;
  LockScope lock_scope_ = LockScope::kShared;
  std::string path_;
  platform::File file_;
  std::unique_ptr<CDividePartJournalFile> device_;
  CQB7ShareRWLock lock_;
  CDividePartShareLock part_lock_{&lock_};
  CDividePartFile root_;
  CDividePartFile display_;
  CDividePartFile items_;
  int items_part_ = -1;  // the root part that holds items_
  CDividePartFile actions_;
  std::string client_id_;
  bool open_ = false;
  bool made_file_ = false;  // OpenFile made the file (Create)
  bool in_change_ = false;
  bool change_failed_ = false;  // a step of the change threw: EndChange drops it
  int32_t last_code_ = 0;
};

#endif  // OVALIN_DB_STORE_QB7_TAB_FILE_H_
