// The entry operations of the cache: one entry per URL, a body file per entry, reference counts.
#include <algorithm>
#include <cstring>
#include <new>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <string>
#include <vector>

#include "cache/cache_format.h"
#include "cache/cache_record.h"
#include "cache/link_equal.h"
#include "cache/qb7_cache.h"
#include "cache/qb7_cache_index.h"
#include "platform/clock.h"
#include "platform/path.h"
#include "platform/random.h"
#include "plugin/qb7_plugin.h"

namespace {

constexpr uint32_t kShareNameSize = 260;
constexpr uint32_t kModeAccessMask = 0x0003;
// Deleting a body is retried at once this often: another process may be closing it.
constexpr int kDeleteAttempts = 10;

// The wait arguments as the lock takes them: one abort handle, or none.
struct Wait {
  platform::Handle abort;
  uint32_t timeout;
  uint32_t count() const { return abort != nullptr ? 1 : 0; }
  const platform::Handle* handles() const { return abort != nullptr ? &abort : nullptr; }
};

// The frame of an index operation: the cipher object, the cache's write lock and the open
// index, given back in reverse order in every outcome.
class Frame {
 public:
  Frame(CQB7Cache* cache, Wait wait) : wait_(wait), lock_(cache, 0), index_(cache) {}

  // False when the cipher, the lock or the index cannot be had; container errors are thrown.
  // With `may_create`, a missing index is made and an index without parts gets its version part.
  bool Start(const std::string& index_path, bool may_create) {
    if (QB7CreateClassObject(nullptr, "QB7Cryptogram", crypt_.out_void()) != 0 ||
        crypt_.get() == nullptr)
      return false;
    if (!lock_.Lock(wait_.count(), wait_.handles(), wait_.timeout)) return false;
    if (!index_.Open(index_path, may_create)) return false;
    if (root().GetCount() == 0) {
      // An empty index (made by a create that did not finish) has nothing to find.
      if (!may_create) return true;
      root().Insert(0, kQB7CacheTagVersion, 0);
      index_.WriteVersion(kQB7CacheVersion);
    }
    return index_.HasCurrentVersion();
  }

  CDividePartFile& root() { return index_.root(); }
  QB7Cryptogram* crypt() { return crypt_.get(); }
  bool Locked() const { return lock_.IsHeld(); }
  bool Commit() { return index_.Commit(); }

 private:
  Wait wait_;
  QB7Ptr<QB7Cryptogram> crypt_;
  CQB7WriteLock lock_;
  CQB7CacheIndex index_;
};

// One entry of the index, open as a nested container.
struct Entry {
  int part = -1;
  std::unique_ptr<CDividePartFile> container;
  int url_part = -1;
  std::optional<QB7CacheUrlRecord> record;
};

// Opens the entry at root part `part` (a URLR part) and reads its URL record.
Entry ReadEntry(Frame& frame, int part) {
  Entry entry;
  entry.part = part;
  entry.container = std::make_unique<CDividePartFile>();
  entry.container->Attach(&frame.root(), part);
  entry.container->Open(kQB7CacheTagEntry);
  entry.url_part = entry.container->FindPart(kQB7CacheTagUrl);
  if (entry.url_part >= 0) {
    entry.record =
        QB7CacheDecodeUrlRecord(frame.crypt(), entry.container->ReadWholePart(entry.url_part));
  }
  return entry;
}

bool UrlMatches(const std::string& stored, std::string_view asked) {
  return stored.size() == asked.size() && QB7LinkEqual(stored, asked);
}

// The entry whose sound record names `url`, or one with part -1.
Entry FindEntry(Frame& frame, std::string_view url) {
  for (int i = 1; i < frame.root().GetCount(); ++i) {
    if (frame.root().GetPartTag(i) != kQB7CacheTagEntry) continue;
    Entry entry = ReadEntry(frame, i);
    if (entry.record && UrlMatches(entry.record->url, url)) return entry;
  }
  return Entry{};
}

void WriteCount(Entry& entry, uint32_t count) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8),
                            static_cast<uint8_t>(count >> 16), static_cast<uint8_t>(count >> 24)};
  entry.container->WritePart(entry.url_part, 4, bytes, sizeof bytes);
}

// The entry's item data, when it has any.
std::optional<std::vector<uint8_t>> ReadItemData(Frame& frame, Entry& entry) {
  const int data_part = entry.container->FindPart(kQB7CacheTagData);
  if (data_part < 0 || entry.container->GetPartLength(data_part) <= 8) return std::nullopt;
  auto data = QB7CacheDecodeItemData(frame.crypt(), entry.container->ReadWholePart(data_part));
  if (!data) throw CDividePartException(CDividePartException::kShortRead);
  return data;
}

bool InitBodyLock(CQB7CacheFile* file, const std::string& path, Wait wait) {
  char share_name[kShareNameSize];
  if (!CQB7ShareRWLock::CreateQB7DBShareName(path.c_str(), share_name, sizeof share_name))
    return false;
  return file->CQB7ShareRWLock::Init(kQB7ShareLockTableName, kQB7ShareLockSlotCount, share_name,
                                     wait.count(), wait.handles(), wait.timeout) == 0;
}

// A new body file under a drawn name, made exclusively so that no two entries share one, and
// `file` opened on it. Gives up after a bounded number of draws (a full or missing root).
std::optional<std::string> MakeBody(const std::string& root, CQB7CacheFile* file, uint32_t mode) {
  for (int attempt = 0; attempt < kQB7CacheNameAttempts; ++attempt) {
    const std::string name = QB7CacheBodyName(platform::Rand());
    const std::string path = *QB7CacheBodyPath(root, name);
    platform::File probe;
    if (!probe.Open(path, platform::kModeReadWrite | platform::kShareExclusive |
                              platform::kModeCreateNew))
      continue;
    probe.Close();
    if (file->Open(path.c_str(), mode)) return name;
    platform::RemoveFile(path);
  }
  return std::nullopt;
}

// Removes `path` when still armed: a body made for an entry that did not come to be.
class BodyGuard {
 public:
  BodyGuard(CQB7CacheFile* file, std::string path) : file_(file), path_(std::move(path)) {}
  ~BodyGuard() {
    if (path_.empty()) return;
    file_->Close();
    platform::RemoveFile(path_);
  }
  void Keep() { path_.clear(); }

 private:
  CQB7CacheFile* file_;
  std::string path_;
};

// Appends a new entry (count 1) naming the body file `name`; false when the record cannot be
// enciphered. Container errors are thrown.
bool AppendEntry(Frame& frame, const std::string& url, const std::string& name) {
  QB7CacheUrlRecord record;
  record.entry_key = QB7CacheDrawEntryKey();
  record.references = 1;
  record.url = url;
  record.body_name = name;
  const std::vector<uint8_t> body = QB7CacheEncodeUrlRecord(frame.crypt(), record);
  if (body.empty()) return false;
  const int part = frame.root().Insert(-1, kQB7CacheTagEntry, 0);
  CDividePartFile container;
  container.Attach(&frame.root(), part);
  container.Create(kQB7CacheTagEntry, 0);
  container.Insert(0, kQB7CacheTagUrl, 0);
  container.WritePart(0, 0, body.data(), static_cast<uint32_t>(body.size()));
  return true;
}

// Copies `in` whole into `out` (new, empty), enciphering block by block, with the source's file
// times, and flushes.
bool CopyEnciphered(platform::File* in, platform::File* out, QB7Cryptogram* crypt,
                    const std::string& url, const std::string& root) {
  const int64_t length = in->Length();
  bool ok = length >= 0 && length <= 0xFFFFFFFFll && out->SetLength(0);
  std::vector<uint8_t> block(kQB7CacheBlockSize);
  for (int64_t done = 0; ok && done < length;) {
    const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(kQB7CacheBlockSize, length - done));
    ok = in->Read(block.data(), n) == n &&
         QB7CacheCipherBlock(crypt, true, url, root, block.data(), n) &&
         out->Write(block.data(), n);
    done += n;
  }
  FILETIME times[3];
  if (ok && in->GetTimes(&times[0], &times[1], &times[2]))
    out->SetTimes(&times[0], &times[1], &times[2]);
  return ok && out->Flush();
}

// PutFile for a URL without an entry: the body is made whole under a drawn name first, and only
// then an entry naming it is committed, so that a copy cut short leaves a file no record names
// (which the cache check removes), never an entry with a short body. Should another process have
// made the entry meanwhile, the whole body replaces its body and the entry gains a reference.
bool PutNewEntry(CQB7Cache* cache, const std::string& url, platform::File* in,
                 QB7Cryptogram* crypt, Wait wait) {
  const std::string root = cache->GetRootPath();
  platform::SeedRand(platform::GetTickCount());
  std::string name, path;
  platform::File out;
  for (int attempt = 0; attempt < kQB7CacheNameAttempts && !out.IsOpen(); ++attempt) {
    name = QB7CacheBodyName(platform::Rand());
    path = *QB7CacheBodyPath(root, name);
    out.Open(path, platform::kModeReadWrite | platform::kShareExclusive | platform::kModeCreateNew);
  }
  if (!out.IsOpen()) return false;
  const bool copied = CopyEnciphered(in, &out, crypt, url, root);
  out.Close();
  bool done = false;
  if (copied) {
    Frame frame(cache, wait);
    RunDividePartOperation([&] {
      if (!frame.Start(CQB7Cache::IndexPath(root.c_str()), true)) return;
      Entry entry = FindEntry(frame, url);
      if (entry.part < 0) {
        done = AppendEntry(frame, url, name) && frame.Commit();
        return;
      }
      WriteCount(entry, entry.record->references + 1);
      if (!frame.Commit()) return;
      done = platform::RenameFile(path, *QB7CacheBodyPath(root, entry.record->body_name));
    });
  }
  if (!done) platform::RemoveFile(path);
  return done;
}

// The root text of an initialised cache as bodies are keyed with it.
std::string RootOf(CQB7Cache* cache) { return cache->GetRootPath(); }

bool HasWriteAccess(uint32_t mode) {
  const uint32_t access = mode & kModeAccessMask;
  return access == platform::kModeWrite || access == platform::kModeReadWrite;
}

}  // namespace

QB7StringArray* CQB7Cache::GetAllFileList(const char* root_path, platform::Handle abort_handle,
                                          uint32_t timeout_ms) {
  std::vector<QB7CacheEntryInfo> entries;
  if (!ListEntries(root_path, &entries, abort_handle, timeout_ms)) return nullptr;
  auto* list = new (std::nothrow) CQB7StringArray(qb7::Lifetime::kCounted);
  if (list == nullptr) return nullptr;
  QB7Base* counted = nullptr;
  if (!list->QueryInterface("QB7StringArray", &counted)) {
    list->DeleteIfUnreferenced();
    return nullptr;
  }
  for (const QB7CacheEntryInfo& entry : entries) {
    if (entry.valid && !list->Insert(entry.url.c_str(), -1)) {
      list->Destroy();
      return nullptr;
    }
  }
  return list;
}

bool CQB7Cache::ListEntries(const char* root_path, std::vector<QB7CacheEntryInfo>* entries,
                            platform::Handle abort_handle, uint32_t timeout_ms) {
  entries->clear();
  CQB7Cache cache;
  if (!cache.Init(root_path, abort_handle, timeout_ms)) return false;
  // No index yet: an empty cache.
  if (platform::IsDirectory(cache.GetRootPath()) &&
      !platform::FileExists(IndexPath(cache.GetRootPath())))
    return true;
  Frame frame(&cache, Wait{abort_handle, timeout_ms});
  return RunDividePartOperation([&] {
    if (!frame.Start(IndexPath(cache.GetRootPath()), false)) throw CDividePartException(5);
    for (int i = 1; i < frame.root().GetCount(); ++i) {
      if (frame.root().GetPartTag(i) != kQB7CacheTagEntry) continue;
      Entry entry = ReadEntry(frame, i);
      QB7CacheEntryInfo info;
      info.part = i;
      info.valid = entry.record.has_value();
      if (entry.record) {
        info.url = entry.record->url;
        info.references = entry.record->references;
        info.body_name = entry.record->body_name;
      }
      const int data_part = entry.container->FindPart(kQB7CacheTagData);
      if (data_part >= 0 && entry.container->GetPartLength(data_part) > 8) {
        auto data =
            QB7CacheDecodeItemData(frame.crypt(), entry.container->ReadWholePart(data_part));
        info.has_item_data = data.has_value();
        if (data) info.item_data = std::move(*data);
      }
      entries->push_back(std::move(info));
    }
  });
}

bool CQB7Cache::Check(const char* root_path, bool repair, QB7CacheCheckReport* report,
                      platform::Handle abort_handle, uint32_t timeout_ms) {
  *report = QB7CacheCheckReport{};
  CQB7Cache cache;
  if (!cache.Init(root_path, abort_handle, timeout_ms)) return false;
  const std::string root = cache.GetRootPath();
  const std::string index_path = IndexPath(root.c_str());
  Frame frame(&cache, Wait{abort_handle, timeout_ms});
  std::vector<int> drop;
  std::set<std::string> named;
  bool ok = RunDividePartOperation([&] {
    const bool has_index = platform::FileExists(index_path);
    if (!frame.Start(index_path, false)) {
      // No index at all is an empty cache; anything else that fails to open is damage.
      if (has_index || !frame.Locked()) throw CDividePartException(CDividePartException::kShortRead);
      return;
    }
    for (int i = 1; i < frame.root().GetCount(); ++i) {
      if (frame.root().GetPartTag(i) != kQB7CacheTagEntry) continue;
      ++report->entries;
      Entry entry = ReadEntry(frame, i);
      if (!entry.record) {
        report->undecipherable.push_back(i);
        drop.push_back(i);
        continue;
      }
      named.insert(entry.record->body_name);
      if (!platform::FileExists(*QB7CacheBodyPath(root, entry.record->body_name))) {
        report->missing_bodies.emplace_back(entry.record->url, entry.record->body_name);
        drop.push_back(i);
      }
    }
  });
  if (!ok) return false;
  std::vector<std::string> names;
  if (!platform::ListDirectory(root, &names)) return false;
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (named.count(name) != 0) continue;
    // Body files, and what a cut-off copy left beside one; other files are not the cache's.
    constexpr std::string_view kStaging = ".new";
    std::string_view stem = name;
    if (stem.size() > kStaging.size() && stem.substr(stem.size() - kStaging.size()) == kStaging)
      stem.remove_suffix(kStaging.size());
    if (QB7CacheBodyNameValid(stem)) report->orphan_files.push_back(name);
  }
  if (!repair || report->clean()) return true;
  // The records go first: a body is never deleted while a record still names it.
  if (!drop.empty()) {
    bool removed = false;
    RunDividePartOperation([&] {
      std::sort(drop.rbegin(), drop.rend());
      for (int part : drop) frame.root().Remove(part);
      removed = frame.Commit();
    });
    if (!removed) return false;
    report->repaired.push_back("removed " + std::to_string(drop.size()) + " entries from the index");
  }
  for (const std::string& name : report->orphan_files) {
    if (!platform::RemoveFile(root + "/" + name)) return false;
    report->repaired.push_back("deleted " + name);
  }
  return true;
}

BOOL CQB7Cache::IsCacheFile(const char* url, uint32_t* references, std::vector<uint8_t>* item_data,
                            platform::Handle abort_handle, uint32_t timeout_ms) {
  if (url == nullptr || !QB7CacheUrlAccepted(url) || !IsInit()) return 0;
  if (item_data != nullptr) item_data->clear();
  Frame frame(this, Wait{abort_handle, timeout_ms});
  bool found = false;
  RunDividePartOperation([&] {
    if (!frame.Start(IndexPath(GetRootPath()), false)) return;
    Entry entry = FindEntry(frame, url);
    if (entry.part < 0) return;
    if (item_data != nullptr) {
      auto data = ReadItemData(frame, entry);
      if (data) *item_data = std::move(*data);
    }
    if (references != nullptr) *references = entry.record->references;
    found = true;
  });
  return found ? 1 : 0;
}

BOOL CQB7Cache::CreateFileA(const char* url, CQB7CacheFile* file, uint32_t mode,
                            BOOL add_reference, platform::Handle abort_handle, uint32_t timeout_ms,
                            uint32_t* references) {
  if (url == nullptr || !QB7CacheUrlAccepted(url) || !IsInit() || file == nullptr ||
      file->IsOpen())
    return 0;
  const Wait wait{abort_handle, timeout_ms};
  const std::string root = RootOf(this);
  Frame frame(this, wait);
  bool open = false;
  RunDividePartOperation([&] {
    if (!frame.Start(IndexPath(root.c_str()), true)) return;
    Entry entry = FindEntry(frame, url);
    if (entry.part >= 0) {
      const std::string path = *QB7CacheBodyPath(root, entry.record->body_name);
      if (!file->Open(path.c_str(), mode)) return;
      if (!InitBodyLock(file, path, wait)) {
        file->Close();
        return;
      }
      uint32_t count = entry.record->references;
      if (add_reference) {
        WriteCount(entry, ++count);
        if (!frame.Commit()) {
          file->Close();
          return;
        }
      }
      if (references != nullptr) *references = count;
      open = true;
      return;
    }
    if (!add_reference || (mode & platform::kModeCreate) == 0) return;

    // The body comes first and goes again unless the entry naming it is committed, so that an
    // interrupted or failed make leaves neither an empty entry nor an orphan body.
    platform::SeedRand(platform::GetTickCount());
    const auto name = MakeBody(root, file, mode & ~uint32_t{platform::kModeNoTruncate});
    if (!name) return;
    BodyGuard guard(file, *QB7CacheBodyPath(root, *name));
    if (!InitBodyLock(file, *QB7CacheBodyPath(root, *name), wait)) return;
    if (!AppendEntry(frame, url, *name)) return;
    if (!frame.Commit()) return;
    guard.Keep();
    if (references != nullptr) *references = 1;
    open = true;
  });
  if (!open && file->IsOpen()) file->Close();
  return open && file->IsOpen() ? 1 : 0;
}

BOOL CQB7Cache::SetQB7Data(const char* url, const std::vector<uint8_t>* item_data,
                           platform::Handle abort_handle, uint32_t timeout_ms) {
  if (url == nullptr || !QB7CacheUrlAccepted(url) || !IsInit()) return 0;
  Frame frame(this, Wait{abort_handle, timeout_ms});
  bool done = false;
  RunDividePartOperation([&] {
    if (!frame.Start(IndexPath(GetRootPath()), false)) return;
    Entry entry = FindEntry(frame, url);
    if (entry.part < 0) return;
    CDividePartFile& container = *entry.container;
    int data_part = container.FindPart(kQB7CacheTagData);
    if (item_data != nullptr && !item_data->empty()) {
      platform::SeedRand(platform::GetTickCount());
      const std::vector<uint8_t> body =
          QB7CacheEncodeItemData(frame.crypt(), QB7CacheDrawEntryKey(), *item_data);
      if (body.empty()) return;
      if (data_part < 0) data_part = container.Insert(-1, kQB7CacheTagData, 0);
      container.SetPartLength(data_part, static_cast<uint32_t>(body.size()));
      container.WritePart(data_part, 0, body.data(), static_cast<uint32_t>(body.size()));
    } else if (data_part >= 0) {
      container.Remove(data_part);
    }
    done = frame.Commit();
  });
  return done ? 1 : 0;
}

BOOL CQB7Cache::DeleteFileA(const char* url, platform::Handle abort_handle, uint32_t timeout_ms,
                            uint32_t* references) {
  if (url == nullptr || !QB7CacheUrlAccepted(url) || !IsInit()) return 0;
  const std::string root = RootOf(this);
  Frame frame(this, Wait{abort_handle, timeout_ms});
  BOOL result = 0;
  RunDividePartOperation([&] {
    if (!frame.Start(IndexPath(root.c_str()), false)) return;
    Entry entry = FindEntry(frame, url);
    if (entry.part < 0) return;
    const uint32_t count = entry.record->references;
    if (count < 2) {
      // The entry goes first: killed between the two steps, what is left is a body no record
      // names (found and removed by the cache check), never a record without its body.
      const std::string path = *QB7CacheBodyPath(root, entry.record->body_name);
      entry.container.reset();
      frame.root().Remove(entry.part);
      if (!frame.Commit()) return;
      bool deleted = false;
      for (int attempt = 0; attempt < kDeleteAttempts && !deleted; ++attempt)
        deleted = platform::RemoveFile(path);
      if (references != nullptr) *references = 0;
      result = deleted ? 1 : 0;
    } else {
      WriteCount(entry, count - 1);
      if (!frame.Commit()) return;
      if (references != nullptr) *references = count - 1;
      result = 1;
    }
  });
  return result;
}

BOOL CQB7Cache::FindCommonID(const std::function<bool(const std::vector<uint8_t>&)>& matches,
                             const char* leave_out, platform::Handle abort_handle,
                             uint32_t timeout_ms) {
  if (!IsInit() || !matches) return 0;
  const std::string_view left_out = leave_out != nullptr ? leave_out : "";
  Frame frame(this, Wait{abort_handle, timeout_ms});
  bool found = false;
  RunDividePartOperation([&] {
    if (!frame.Start(IndexPath(GetRootPath()), false)) return;
    for (int i = 1; i < frame.root().GetCount() && !found; ++i) {
      if (frame.root().GetPartTag(i) != kQB7CacheTagEntry) continue;
      Entry entry = ReadEntry(frame, i);
      if (!entry.record || UrlMatches(entry.record->url, left_out)) continue;
      auto data = ReadItemData(frame, entry);
      if (data && matches(*data)) found = true;
    }
  });
  return found ? 1 : 0;
}

BOOL CQB7Cache::PutFile(const char* url, const char* source, uint32_t mode, BOOL add_reference,
                        platform::Handle abort_handle, uint32_t timeout_ms) {
  if (url == nullptr || source == nullptr || !QB7CacheUrlAccepted(url) || !HasWriteAccess(mode) ||
      !IsInit())
    return 0;
  QB7Ptr<QB7Cryptogram> crypt;
  if (QB7CreateClassObject(nullptr, "QB7Cryptogram", crypt.out_void()) != 0 || !crypt.get())
    return 0;
  platform::File in;
  if (!in.Open(source, platform::kModeRead | platform::kShareDenyNone)) return 0;
  const Wait wait{abort_handle, timeout_ms};
  CQB7CacheFile body;
  if (!CreateFileA(url, &body, mode & ~uint32_t{platform::kModeCreate}, add_reference,
                   abort_handle, timeout_ms, nullptr)) {
    if (!add_reference || (mode & platform::kModeCreate) == 0) return 0;
    return PutNewEntry(this, url, &in, crypt.get(), wait) ? 1 : 0;
  }
  const std::string root = RootOf(this);
  const std::string body_path = body.GetPath();
  bool copied = false;
  {
    CQB7WriteLock lock(&body, 0);
    if (lock.Lock(wait.count(), wait.handles(), wait.timeout)) {
      // The new bytes go to a file of their own that replaces the body only when whole: a copy
      // cut short (a kill, a full disk) never stands as the entry's body.
      const std::string staging = body_path + ".new";
      platform::File out;
      if (out.Open(staging, platform::kModeReadWrite | platform::kShareExclusive |
                                platform::kModeCreate)) {
        const bool ok = CopyEnciphered(&in, &out, crypt.get(), url, root);
        out.Close();
        copied = ok && platform::RenameFile(staging, body_path);
        if (!copied) platform::RemoveFile(staging);
      }
    }
  }
  body.Close();
  if (!copied && add_reference) DeleteFileA(url, nullptr, platform::kInfinite, nullptr);
  return copied ? 1 : 0;
}

BOOL CQB7Cache::GetFile(const char* url, const char* destination, uint32_t mode,
                        BOOL add_reference, platform::Handle abort_handle, uint32_t timeout_ms) {
  if (url == nullptr || destination == nullptr || !QB7CacheUrlAccepted(url) || !IsInit()) return 0;
  QB7Ptr<QB7Cryptogram> crypt;
  if (QB7CreateClassObject(nullptr, "QB7Cryptogram", crypt.out_void()) != 0 || !crypt.get())
    return 0;
  const Wait wait{abort_handle, timeout_ms};
  CQB7CacheFile body;
  if (!CreateFileA(url, &body, mode, add_reference, abort_handle, timeout_ms, nullptr)) return 0;
  const std::string root = RootOf(this);
  bool copied = false;
  platform::File out;
  if (out.Open(destination, platform::kModeWrite | platform::kModeCreate |
                                platform::kModeNoTruncate | platform::kShareDenyNone)) {
    CQB7ReadLock lock(&body, 0);
    if (lock.Lock(wait.count(), wait.handles(), wait.timeout)) {
      const uint32_t length = body.GetLength();
      bool ok = length != 0xFFFFFFFFu && out.SetLength(length) && body.Seek(0, 0) == 0 &&
                out.Seek(0, 0) == 0;
      std::vector<uint8_t> block(kQB7CacheBlockSize);
      for (uint32_t done = 0; ok && done < length;) {
        const uint32_t n = std::min<uint32_t>(kQB7CacheBlockSize, length - done);
        ok = body.Read(block.data(), n) == n &&
             QB7CacheCipherBlock(crypt.get(), false, url, root, block.data(), n) &&
             out.Write(block.data(), n);
        done += n;
      }
      FILETIME times[3];
      if (ok && body.GetFileTime(&times[0], &times[1], &times[2]))
        out.SetTimes(&times[0], &times[1], &times[2]);
      copied = ok;
    }
    out.Close();
  }
  body.Close();
  if (!copied && add_reference) DeleteFileA(url, nullptr, platform::kInfinite, nullptr);
  return copied ? 1 : 0;
}
