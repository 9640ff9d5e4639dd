#include "cache/qb7_cache.h"

#include <cstring>
#include <new>
#include <vector>

#include "cache/qb7_cache_index.h"
#include "platform/path.h"
#include "platform/text.h"

namespace {

// Room for a lock name, as the lock table's callers give it.
constexpr uint32_t kShareNameSize = 260;

// Whether the last character (not the last byte: CP932 trail bytes may be 0x5C) is '\' or '/'.
bool EndsWithSeparator(const char* text) {
  bool separator = false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if (platform::IsCp932LeadByte(*p) && p[1] != 0) {
      separator = false;
      ++p;
    } else {
      separator = *p == '\\' || *p == '/';
    }
  }
  return separator;
}

// The canonical absolute form of a root folder, without a trailing separator; "" when it cannot
// be had. Links are resolved when the folder exists.
std::string NormalRoot(const char* root_path) {
  std::string path = platform::ToNativeSeparators(root_path);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return "";
  std::string canonical;
  if (platform::IsDirectory(path) && platform::ShortPath(path + "/x", &canonical)) {
    canonical = platform::FolderOf(canonical);
  } else if (!platform::FullPath(path, &canonical)) {
    return "";
  }
  while (canonical.size() > 1 && canonical.back() == '/') canonical.pop_back();
  return canonical;
}

}  // namespace

CQB7Cache::CQB7Cache() = default;

CQB7Cache::~CQB7Cache() { Uninit(); }

BOOL CQB7Cache::Init(const char* root_path, platform::Handle abort_handle, uint32_t timeout_ms) {
  if (root_path_ != nullptr || root_path == nullptr) return 0;
  // The root's text keys every body's cipher and names the lock: every spelling of one folder (a
  // trailing separator, a link, a relative path) must give one text.
  const std::string root = NormalRoot(root_path);
  if (root.empty()) return 0;
  char share_name[kShareNameSize];
  if (!CreateQB7DBShareName(root.c_str(), share_name, sizeof share_name)) return 0;
  const size_t size = root.size() + 1;
  root_path_.reset(new (std::nothrow) char[size]);
  if (root_path_ == nullptr) return 0;
  std::memcpy(root_path_.get(), root.c_str(), size);
  const uint32_t result = CQB7ShareRWLock::Init(
      kQB7ShareLockTableName, kQB7ShareLockSlotCount, share_name, abort_handle != nullptr ? 1 : 0,
      abort_handle != nullptr ? &abort_handle : nullptr, timeout_ms);
  if (result == 0) return 1;
  root_path_.reset();
  return 0;
}

void CQB7Cache::Uninit() {
  CQB7ShareRWLock::Uninit(0, nullptr, platform::kInfinite);
  root_path_.reset();
}

BOOL CQB7Cache::IsInit() { return root_path_ != nullptr ? 1 : 0; }

std::string CQB7Cache::IndexPath(const char* root_path) {
  std::string path = root_path != nullptr ? root_path : "";
  if (!EndsWithSeparator(path.c_str())) path += '/';
  return path + kQB7CacheIndexName;
}

BOOL CQB7Cache::ConvertNew() {
  if (root_path_ == nullptr) return 0;
  const std::string path = IndexPath(root_path_.get());
  if (!platform::FileExists(path)) return 1;

  CQB7WriteLock lock(this, 1);
  if (!lock.IsHeld()) return 0;
  CQB7CacheIndex index(this);
  bool current = false;
  RunDividePartOperation([&] {
    // An empty index is no index yet: the first entry that is made sets it up.
    if (!index.Open(path, false, true)) return;
    if (!index.root().IsOpen()) {
      current = true;
      return;
    }
    uint32_t version = 0;
    if (!index.ReadVersion(&version) || version == 0) return;
    if (version == 1) {
      // Version 1 kept the URL records at the top level; each moves into an entry of its own,
      // at the same index and byte for byte.
      CDividePartFile& root = index.root();
      for (int i = root.GetCount() - 1; i >= 1; --i) {
        if (root.GetPartTag(i) != kQB7CacheTagUrl || root.GetPartLength(i) < 13) continue;
        const std::vector<uint8_t> record = root.ReadWholePart(i);
        root.Remove(i);
        root.Insert(i, kQB7CacheTagEntry, 0);
        CDividePartFile entry;
        entry.Attach(&root, i);
        entry.Create(kQB7CacheTagEntry, 0);
        entry.Insert(0, kQB7CacheTagUrl, 0);
        entry.WritePart(0, 0, record.data(), static_cast<uint32_t>(record.size()));
      }
    }
    index.WriteVersion(kQB7CacheVersion);
    current = index.Commit();
  });
  return current ? 1 : 0;
}
