/*
 * Gives a file transactions backed by an undo journal. Between Begin and Commit,
 * CDividePartJournalFile keeps every write as page-sized copies in memory and serves reads from
 * them, so the file stays untouched until Commit. In journal mode, Commit first saves to a side
 * file the original bytes of each page it will overwrite or cut off. It then writes the pages and
 * the final length, flushes, and deletes the side file. RecoverDividePartJournal puts the saved
 * bytes and the original length back when that side file is found, and Commit also calls it when
 * writing the changes fails.
 */
#include "cache/divide_part_journal.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "byteorder/byte_order.h"
#include "platform/path.h"

namespace {

constexpr char kMagic[8] = {'Q', 'B', '7', 'J', 'O', 'U', 'R', 'N'};
// Header layout: magic, page size at 8, record count at 12, original length at 16, checksum at 24.
constexpr uint32_t kHeaderSize = 32;
// Record header: an 8-byte offset, then a 4-byte length, followed by that many original bytes.
constexpr uint32_t kRecordHeaderSize = 12;
constexpr uint64_t kPage = kDividePartJournalPageSize;

// File error numbers (QB7File numbering).
constexpr int32_t kGenericError = 1;
// Used for reads past the transaction's length, and when the file reports no error for a failed
// call.
constexpr int32_t kEndOfFile = 13;

void StoreLE64(uint8_t* p, uint64_t v) {
  byte_order::StoreLE32(p, static_cast<uint32_t>(v));
  byte_order::StoreLE32(p + 4, static_cast<uint32_t>(v >> 32));
}
uint64_t LoadLE64(const uint8_t* p) {
  return uint64_t{byte_order::LoadLE32(p)} | (uint64_t{byte_order::LoadLE32(p + 4)} << 32);
}

// FNV-1a over the header's first 24 bytes and everything after the header: a torn journal (its
// tail never written, or stale bytes of an older journal) does not match.
uint64_t JournalChecksum(const uint8_t* bytes, size_t size) {
  uint64_t hash = 0xcbf29ce484222325u;
  auto add = [&hash](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      hash ^= p[i];
      hash *= 0x100000001b3u;
    }
  };
  // The checksum field itself (bytes 24 to 31) is skipped, so the value can be stored inside the
  // bytes it covers.
  add(bytes, 24);
  add(bytes + kHeaderSize, size - kHeaderSize);
  return hash;
}

struct JournalRecord {
  uint64_t offset;
  const uint8_t* bytes;
  uint32_t length;
};

// Parses a whole journal; false when it is torn or not a journal.
bool ParseJournal(const std::string& journal, uint64_t* original_length,
                  std::vector<JournalRecord>* records) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(journal.data());
  if (journal.size() < kHeaderSize || std::memcmp(bytes, kMagic, sizeof kMagic) != 0) return false;
  if (byte_order::LoadLE32(bytes + 8) != kDividePartJournalPageSize) return false;
  const uint32_t count = byte_order::LoadLE32(bytes + 12);
  *original_length = LoadLE64(bytes + 16);
  if (LoadLE64(bytes + 24) != JournalChecksum(bytes, journal.size())) return false;
  size_t at = kHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    // The bounds are compared as remaining bytes rather than sums, so a large length does not wrap
    // around.
    if (journal.size() - at < kRecordHeaderSize) return false;
    JournalRecord record{LoadLE64(bytes + at), nullptr, byte_order::LoadLE32(bytes + at + 8)};
    at += kRecordHeaderSize;
    if (journal.size() - at < record.length) return false;
    // Each record must lie wholly inside the original length, because recovery writes only there.
    if (record.offset > *original_length || *original_length - record.offset < record.length)
      return false;
    record.bytes = bytes + at;
    at += record.length;
    records->push_back(record);
  }
  // Bytes left over after the last record make the journal invalid.
  return at == journal.size();
}

}  // namespace

std::string DividePartJournalPath(std::string_view file_path) {
  return std::string(file_path) + kDividePartJournalSuffix;
}

DividePartRecovery RecoverDividePartJournal(platform::File* file, const std::string& journal_path) {
  if (!platform::FileExists(journal_path)) return DividePartRecovery::kNone;
  std::string journal;
  if (!platform::ReadWholeFile(journal_path, &journal)) return DividePartRecovery::kFailed;
  uint64_t original_length = 0;
  std::vector<JournalRecord> records;
  if (!ParseJournal(journal, &original_length, &records)) {
    // Commit writes the file only after the whole journal is on disk: nothing to undo.
    return platform::RemoveFile(journal_path) ? DividePartRecovery::kDiscarded
                                              : DividePartRecovery::kFailed;
  }
  // Writing past a shortened end grows the file. SetLength then brings it to exactly the original
  // length, which also cuts anything the commit appended.
  for (const JournalRecord& record : records) {
    if (!file->WriteAt(record.offset, record.bytes, record.length)) return DividePartRecovery::kFailed;
  }
  if (!file->SetLength(original_length) || !file->Flush()) return DividePartRecovery::kFailed;
  // The journal goes only after the restored file is flushed, so a crash here leaves it in place
  // for the next recovery, and replaying the same bytes again gives the same result.
  return platform::RemoveFile(journal_path) ? DividePartRecovery::kRolledBack
                                            : DividePartRecovery::kFailed;
}

CDividePartJournalFile::CDividePartJournalFile(platform::File* file, std::string journal_path,
                                               Mode mode)
    : file_(file), journal_path_(std::move(journal_path)), mode_(mode) {}

CDividePartJournalFile::~CDividePartJournalFile() = default;

bool CDividePartJournalFile::Fail(int32_t error) {
  error_ = error;
  return false;
}

// A short read, for example, may report no error, so kEndOfFile stands in as the error code.
bool CDividePartJournalFile::FailFile() {
  error_ = static_cast<int32_t>(file_->LastError());
  if (error_ == 0) error_ = kEndOfFile;
  return false;
}

bool CDividePartJournalFile::Begin() {
  // Begin cannot be nested inside a running transaction.
  if (in_transaction_) return Fail(kGenericError);
  const int64_t length = file_->Length();
  if (length < 0) return FailFile();
  // original_length_ is what the journal and recovery restore, lowest_length_ is the shortest the
  // transaction has cut the file to, and length_ is its current logical length.
  original_length_ = lowest_length_ = length_ = static_cast<uint64_t>(length);
  dirty_.clear();
  in_transaction_ = true;
  return true;
}

// Nothing reached the file during the transaction, so dropping the pages undoes it.
void CDividePartJournalFile::Rollback() {
  dirty_.clear();
  in_transaction_ = false;
}

bool CDividePartJournalFile::ReadOriginal(uint64_t offset, uint8_t* buffer, uint32_t count) {
  // Bytes below the shortest length come from the file; bytes past it were cut off or never
  // existed, and read as zeros. For example, with an original of 3 pages cut to 1.5 pages, a read
  // of page 2 gets only zeros, though the file still holds its old bytes.
  const uint64_t valid = std::min(original_length_, lowest_length_);
  uint32_t from_file = 0;
  if (offset < valid) from_file = static_cast<uint32_t>(std::min<uint64_t>(count, valid - offset));
  if (from_file != 0 && file_->ReadAt(offset, buffer, from_file) != from_file) return FailFile();
  std::memset(buffer + from_file, 0, count - from_file);
  return true;
}

uint8_t* CDividePartJournalFile::DirtyPage(uint64_t number) {
  auto found = dirty_.find(number);
  if (found != dirty_.end()) return found->second.get();
  // The page starts as a copy of the original contents, so a partial write keeps the rest of the
  // page.
  Page page(new (std::nothrow) uint8_t[kPage]);
  if (!page) {
    Fail(kGenericError);
    return nullptr;
  }
  if (!ReadOriginal(number * kPage, page.get(), kPage)) return nullptr;
  return dirty_.emplace(number, std::move(page)).first->second.get();
}

bool CDividePartJournalFile::ReadAt(uint64_t offset, void* buffer, uint32_t count) {
  if (!in_transaction_) {
    if (count == 0) return true;
    return file_->ReadAt(offset, buffer, count) == count || FailFile();
  }
  // Reads are bounded by the logical length, not the file's. A zero count at any offset up to
  // length_ succeeds.
  if (offset > length_ || length_ - offset < count) return Fail(kEndOfFile);
  auto* out = static_cast<uint8_t*>(buffer);
  while (count != 0) {
    const uint64_t number = offset / kPage;
    const uint32_t in_page = static_cast<uint32_t>(offset % kPage);
    const uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(kPage) - in_page);
    // A page with no dirty copy is read as the original, with zeros past the shortest length.
    auto found = dirty_.find(number);
    if (found != dirty_.end()) {
      std::memcpy(out, found->second.get() + in_page, n);
    } else if (!ReadOriginal(offset, out, n)) {
      return false;
    }
    out += n;
    offset += n;
    count -= n;
  }
  return true;
}

bool CDividePartJournalFile::WriteAt(uint64_t offset, const void* buffer, uint32_t count) {
  if (!in_transaction_) {
    if (count == 0) return true;
    return file_->WriteAt(offset, buffer, count) || FailFile();
  }
  if (count == 0) return true;
  // The end is taken before the loop consumes offset and count.
  const uint64_t end = offset + count;
  const auto* in = static_cast<const uint8_t*>(buffer);
  while (count != 0) {
    const uint64_t number = offset / kPage;
    const uint32_t in_page = static_cast<uint32_t>(offset % kPage);
    const uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(kPage) - in_page);
    uint8_t* page = DirtyPage(number);
    if (page == nullptr) return false;
    std::memcpy(page + in_page, in, n);
    in += n;
    offset += n;
    count -= n;
  }
  // Writing past length_ extends it; any gap before offset reads as zeros through ReadOriginal.
  length_ = std::max(length_, end);
  return true;
}

bool CDividePartJournalFile::GetLength(uint64_t* length) {
  if (!in_transaction_) {
    const int64_t result = file_->Length();
    if (result < 0) return FailFile();
    *length = static_cast<uint64_t>(result);
    return true;
  }
  *length = length_;
  return true;
}

bool CDividePartJournalFile::SetLength(uint64_t length) {
  if (!in_transaction_) return file_->SetLength(length) || FailFile();
  if (length < length_) {
    // Bytes cut off read as zeros when the file grows again.
    dirty_.erase(dirty_.lower_bound((length + kPage - 1) / kPage), dirty_.end());
    if (length % kPage != 0) {
      auto found = dirty_.find(length / kPage);
      if (found != dirty_.end()) {
        std::memset(found->second.get() + length % kPage, 0, kPage - length % kPage);
      }
    }
    // lowest_length_ only ever decreases, so it records the deepest cut of the transaction.
    lowest_length_ = std::min(lowest_length_, length);
  }
  // Growing the file only moves length_, and the new bytes read as zeros.
  length_ = length;
  return true;
}

bool CDividePartJournalFile::WriteJournal() {
  // Every page of the original file that the commit overwrites or cuts off.
  std::set<uint64_t> pages;
  for (const auto& [number, page] : dirty_) {
    // A dirty page starting at or past the original length holds only new bytes, so there is
    // nothing to restore.
    if (number * kPage < original_length_) pages.insert(number);
  }
  // WriteChanges cuts the file to lowest_length_, so every original page from the one holding that
  // length onward is saved. Rounding down includes the page that is only partly cut.
  for (uint64_t at = lowest_length_ / kPage * kPage; at < original_length_; at += kPage) {
    pages.insert(at / kPage);
  }
  std::string journal;
  try {
    journal.resize(kHeaderSize);
    for (uint64_t number : pages) {
      const uint64_t offset = number * kPage;
      // The last original page may be short, so its record holds bytes only up to
      // original_length_.
      const uint32_t length = static_cast<uint32_t>(std::min(kPage, original_length_ - offset));
      const size_t at = journal.size();
      journal.resize(at + kRecordHeaderSize + length);
      auto* record = reinterpret_cast<uint8_t*>(journal.data() + at);
      StoreLE64(record, offset);
      byte_order::StoreLE32(record + 8, length);
      // This reads the file directly, since the file is unchanged until WriteChanges runs.
      if (file_->ReadAt(offset, record + kRecordHeaderSize, length) != length) return FailFile();
    }
  } catch (const std::bad_alloc&) {
    return Fail(kGenericError);
  }
  // The header is filled in last because its checksum covers the records.
  auto* header = reinterpret_cast<uint8_t*>(journal.data());
  std::memcpy(header, kMagic, sizeof kMagic);
  byte_order::StoreLE32(header + 8, kDividePartJournalPageSize);
  byte_order::StoreLE32(header + 12, static_cast<uint32_t>(pages.size()));
  StoreLE64(header + 16, original_length_);
  StoreLE64(header + 24, JournalChecksum(header, journal.size()));

  platform::File out;
  if (!out.Open(journal_path_, platform::kModeReadWrite | platform::kModeCreate |
                                   platform::kShareExclusive)) {
    return Fail(static_cast<int32_t>(out.LastError()));
  }
  // A journal that fails to write is removed so that recovery does not find it; the file has not
  // been touched yet.
  if (!out.WriteAt(0, journal.data(), static_cast<uint32_t>(journal.size())) || !out.Flush()) {
    const int32_t error = static_cast<int32_t>(out.LastError());
    out.Close();
    platform::RemoveFile(journal_path_);
    return Fail(error != 0 ? error : kGenericError);
  }
  return true;
}

bool CDividePartJournalFile::WriteChanges() {
  // Cut first, so that bytes between the shortest and the final length that no page covers read
  // as zeros, as they did in the transaction.
  if (lowest_length_ < original_length_ && !file_->SetLength(lowest_length_)) return FailFile();
  for (const auto& [number, page] : dirty_) {
    const uint64_t offset = number * kPage;
    if (offset >= length_) break;
    // The page holding the end is written only up to length_.
    const uint32_t n = static_cast<uint32_t>(std::min(kPage, length_ - offset));
    if (!file_->WriteAt(offset, page.get(), n)) return FailFile();
  }
  const int64_t now = file_->Length();
  if (now < 0) return FailFile();
  // This grows the file when the last written page ends before length_, or trims it to length_
  // otherwise.
  if (static_cast<uint64_t>(now) != length_ && !file_->SetLength(length_)) return FailFile();
  return true;
}

bool CDividePartJournalFile::Commit() {
  if (!in_transaction_) return Fail(kGenericError);
  // A transaction with no writes and an unchanged length touches no file.
  const bool changed = !dirty_.empty() || length_ != original_length_;
  bool ok = true;
  if (changed) {
    // Direct mode writes in place without a journal, so a failure midway leaves the file partly
    // changed.
    if (mode_ == Mode::kDirect) {
      ok = WriteChanges();
    } else if (WriteJournal()) {
      ok = WriteChanges() && (file_->Flush() || FailFile());
      if (ok) {
        // The transaction is done once the journal is gone.
        ok = platform::RemoveFile(journal_path_) || Fail(kGenericError);
      } else {
        // This undoes whatever part of the changes reached the file.
        RecoverDividePartJournal(file_, journal_path_);
      }
    } else {
      ok = false;
    }
  }
  // The transaction ends in every outcome, so further changes need a new Begin.
  dirty_.clear();
  in_transaction_ = false;
  return ok;
}
