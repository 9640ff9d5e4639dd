// The download cache: one folder (the cache root) shared by every tab database and every process,
// holding the index "qb7Cache.dat" (a part container, docs/container-format.md) and one enciphered
// body file per cached URL.
#ifndef OVALIN_DB_CACHE_QB7_CACHE_H_
#define OVALIN_DB_CACHE_QB7_CACHE_H_

#include <cstdint>
#include <memory>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cache/cache_format.h"
#include "platform/file.h"
#include "platform/kernel_objects.h"
#include "plugin/qb7_interfaces.h"
#include "plugin/qb7_objects.h"
#include "qb7db/qb7db_export.h"
#include "share/qb7_share_lock.h"

// The cache as the store reaches it: the root path and the cache's cross-process lock.
// The cache's own Init and Uninit stand beside the lock's (which stay reachable as
// CQB7ShareRWLock::Init and ::Uninit).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverloaded-virtual"
class CQB7CacheFile;

// One entry as the cache's tools see it.
struct QB7CacheEntryInfo {
  int part = 0;              // index of the entry's part in the index
  bool valid = false;        // the URL record deciphers and is sound
  std::string url;
  uint32_t references = 0;
  std::string body_name;
  bool has_item_data = false;
  std::vector<uint8_t> item_data;  // deciphered, when there is any
};

// What a check of a cache root found, and with repair what it did.
struct QB7CacheCheckReport {
  size_t entries = 0;
  std::vector<int> undecipherable;  // part indexes of entries without a sound URL record
  std::vector<std::pair<std::string, std::string>> missing_bodies;  // URL, body name
  std::vector<std::string> orphan_files;  // names of body files (or cut-off copies) no record names
  std::vector<std::string> repaired;      // what the repair did, one line each
  bool clean() const { return undecipherable.empty() && missing_bodies.empty() && orphan_files.empty(); }
};

class QB7DB_EXPORT CQB7Cache : public CQB7ShareRWLock {
 public:
  CQB7Cache();
  // Uninit.
  ~CQB7Cache() override;

  // 1 when the root path is kept (as its canonical absolute path without a trailing separator:
  // the path is a key of every body's cipher, so every spelling of one folder must give one text) and the cache's lock (named after the root) is initialised,
  // waiting on `abort_handle` (none: null) for at most `timeout_ms`; 0 on failure and when the
  // cache is initialised already.
  virtual BOOL Init(const char* root_path, platform::Handle abort_handle, uint32_t timeout_ms);
  // Gives up this object's share of the lock and forgets the root path.
  virtual void Uninit();
  virtual BOOL IsInit();
  // Null before Init.
  const char* GetRootPath() const { return root_path_.get(); }

  // Brings a version-1 index up to the current format in place. 1 when the index is current
  // (converted now, converted before, or there is no index yet), 0 on failure.
  BOOL ConvertNew();

  // The index file of a root: the root, a '/' unless the root ends with '\' or '/', and
  // "qb7Cache.dat".
  static std::string IndexPath(const char* root_path);

  // Entry operations. Each waits for the cache's lock with `abort_handle` (none: null) for at
  // most `timeout_ms`, holds it for its whole run, and makes its index changes as one transaction.
  // URLs must pass the URL check; all but GetAllFileList need an initialised cache.

  // The URL of every entry with a sound record, in index order; null on failure. The caller
  // destroys the array.
  static QB7StringArray* GetAllFileList(const char* root_path, platform::Handle abort_handle,
                                        uint32_t timeout_ms);
  // 1 when an entry for `url` exists: its reference count goes to `references` and, when
  // `item_data` is given, its item data (emptied first; stays empty when the entry has none).
  BOOL IsCacheFile(const char* url, uint32_t* references, std::vector<uint8_t>* item_data,
                   platform::Handle abort_handle, uint32_t timeout_ms);
  // Opens `file` (not open) on the entry's body with `mode` and initialises the body's lock. With
  // `add_reference` an existing entry gains a reference, and a missing one is made when `mode`
  // has the create bit: body file first, then the entry (count 1). 1 when `file` is open.
  BOOL CreateFileA(const char* url, CQB7CacheFile* file, uint32_t mode, BOOL add_reference,
                   platform::Handle abort_handle, uint32_t timeout_ms, uint32_t* references);
  // Stores `item_data` (non-empty) as the entry's item data, or removes it (null or empty).
  BOOL SetQB7Data(const char* url, const std::vector<uint8_t>* item_data,
                  platform::Handle abort_handle, uint32_t timeout_ms);
  // Takes a reference back; the last one removes the entry and its body file (the result is then
  // whether the body file went). 0 when there is no entry; `references` gets the new count.
  BOOL DeleteFileA(const char* url, platform::Handle abort_handle, uint32_t timeout_ms,
                   uint32_t* references);
  // 1 when an entry other than `leave_out`'s carries item data for which `matches` answers true.
  // The item data's decoding is the store's: it passes the identifier comparison in.
  BOOL FindCommonID(const std::function<bool(const std::vector<uint8_t>&)>& matches,
                    const char* leave_out, platform::Handle abort_handle, uint32_t timeout_ms);
  // Stores the file at `source` as the entry's body (mode must give write access).
  BOOL PutFile(const char* url, const char* source, uint32_t mode, BOOL add_reference,
               platform::Handle abort_handle, uint32_t timeout_ms);
  // Writes the entry's body, deciphered, to `destination`.
  BOOL GetFile(const char* url, const char* destination, uint32_t mode, BOOL add_reference,
               platform::Handle abort_handle, uint32_t timeout_ms);

  // Every entry of the index at `root_path` with its record, for the cache's tools; false on
  // failure.
  static bool ListEntries(const char* root_path, std::vector<QB7CacheEntryInfo>* entries,
                          platform::Handle abort_handle, uint32_t timeout_ms);
  // Finds records that do not decipher, entries whose body file is missing and body files that
  // no record names; with `repair` removes those entries (one transaction) and then those files.
  // All under the cache's lock, so that a body being made by another process is never taken for
  // an orphan. False when the index cannot be read or the repair failed.
  static bool Check(const char* root_path, bool repair, QB7CacheCheckReport* report,
                    platform::Handle abort_handle, uint32_t timeout_ms);

 private:
  std::unique_ptr<char[]> root_path_;
};
#pragma GCC diagnostic pop

// An open body file of the cache, offered as QB7File. Counted (reference counting and deletion on
// the last Destroy) only when made with Lifetime::kCounted, as objects handed out as interfaces
// are. Carries the body's own cross-process lock.
class QB7DB_EXPORT CQB7CacheFile : public CQB7ShareRWLock, public qb7::Object<QB7File> {
 public:
  // `live`, when given, counts the object while it exists.
  explicit CQB7CacheFile(qb7::Lifetime lifetime = qb7::Lifetime::kUncounted,
                         qb7::LiveObjects* live = nullptr);
  // Closes the file.
  ~CQB7CacheFile() override;

  // The QB7File view of `file`; null for null.
  static QB7File* GetQB7InterfacePtr(CQB7CacheFile* file) { return file; }

  // Answers "QB7File" only.
  bool QueryInterface(const char* name, QB7Base** out) override;
  // The mode's low 14 bits are the platform file's own open mode bits.
  int Open(const char* path, uint32_t mode) override;
  // A failure to close is swallowed: the handle is given up either way. Also gives up the body's
  // lock (releasing what this object still holds of it), so that the object can be opened again
  // and its lock initialised for the next body.
  void Close() override;
  int IsOpen() override;
  // The full path of the open file; empty after Close (the file object stays, no file is open);
  // null when there is no file object yet.
  const char* GetPath() override;
  uint32_t Read(void* buffer, uint32_t count) override;
  uint32_t Write(void* buffer, uint32_t count) override;
  // Origins 0, 1, 2; any other origin fails with badSeek. 0 on failure.
  int32_t Seek(int32_t offset, uint32_t origin) override;
  uint32_t GetLength() override;  // 0xFFFFFFFF on failure
  int SetLength(uint32_t length) override;
  int Flush() override;
  int GetFileTime(FILETIME* creation, FILETIME* access, FILETIME* write) override;
  int SetFileTime(FILETIME* creation, FILETIME* access, FILETIME* write) override;
  Error GetLastError() override { return last_error_; }

  // The QB7File error of a platform file error.
  static Error TranslateFileError(platform::FileError error);

 private:
  // No file object: error 6, nothing touched.
  bool HaveFile();
  // Records the file's failure (1 when it reported none) and answers false.
  bool Fail();
  bool Succeed() {
    last_error_ = none;
    return true;
  }

  std::unique_ptr<platform::File> file_;
  std::string full_path_;
  Error last_error_ = none;
};

#endif  // OVALIN_DB_CACHE_QB7_CACHE_H_
