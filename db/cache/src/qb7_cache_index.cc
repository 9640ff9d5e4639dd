/*
 * Opens the cache index file as a tree of nested containers on top of a journal device, which
 * holds every change of a transaction until Commit.
 */
#include "cache/qb7_cache_index.h"

#include "cache/cache_format.h"

bool CQB7CacheIndex::Open(const std::string& path, bool may_create, bool leave_empty) {
  uint32_t mode = platform::kModeReadWrite | platform::kShareDenyNone;
  if (may_create) mode |= platform::kModeCreate | platform::kModeNoTruncate;
  if (!file_.Open(path, mode)) return false;
  const std::string journal = DividePartJournalPath(path);
  // A journal left by an interrupted commit is replayed or discarded before any index bytes are
  // read.
  if (RecoverDividePartJournal(&file_, journal) == DividePartRecovery::kFailed) return false;
  device_ = std::make_unique<CDividePartJournalFile>(&file_, journal);
  // From here on, container changes stay in memory until Commit.
  if (!device_->Begin()) return false;
  const int64_t length = file_.Length();
  if (length < 0) return false;
  root_.Attach(device_.get(), &lock_check_);
  // An empty file gets a root container unless the caller asks for it to be left empty.
  if (length == 0) {
    if (!leave_empty) root_.Create(kQB7CacheTagRoot, 0);
  } else {
    root_.Open(kQB7CacheTagRoot);
  }
  return true;
}

bool CQB7CacheIndex::ReadVersion(uint32_t* version) {
  // Part 0 must be the version part, and a root with no parts throws rather than returning false.
  if (root_.GetCount() < 1) throw CDividePartException(CDividePartException::kIndexRange);
  if (root_.GetPartTag(0) != kQB7CacheTagVersion) return false;
  uint8_t bytes[4] = {};
  root_.ReadPart(0, 0, bytes, sizeof bytes);
  *version = uint32_t{bytes[0]} | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) |
             (uint32_t{bytes[3]} << 24);
  return true;
}

void CQB7CacheIndex::WriteVersion(uint32_t version) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(version), static_cast<uint8_t>(version >> 8),
                            static_cast<uint8_t>(version >> 16),
                            static_cast<uint8_t>(version >> 24)};
  root_.WritePart(0, 0, bytes, sizeof bytes);
}

bool CQB7CacheIndex::HasCurrentVersion() {
  uint32_t version = 0;
  return ReadVersion(&version) && version >= kQB7CacheVersion;
}

bool CQB7CacheIndex::Commit() {
  if (device_ == nullptr || !device_->InTransaction()) return false;
  const bool ok = device_->Commit();
  // Containers read their index from the device; after a failed commit it is stale.
  if (!ok) root_.Close();
  // A fresh transaction starts at once, so later edits are again held back until the next Commit.
  return ok && device_->Begin();
}
