// Item download into the shared download cache: fetches the resource behind a URL (HTTP, HTTPS,
// FTP or a local file) into a private working file, files it as the URL's enciphered body and
// stores the item data read from it beside the entry.
#ifndef OVALIN_DB_ONLINE_QB7_DOWNLOAD_H_
#define OVALIN_DB_ONLINE_QB7_DOWNLOAD_H_

#include <cstdint>

#include "cache/qb7_cache.h"
#include "online/qb7_request.h"
#include "platform/kernel_objects.h"
#include "qb7db/qb7db_export.h"
#include "store/qb7_data.h"

// Download modes.
inline constexpr uint8_t kQB7DownloadConditional = 1;  // cached: If-Modified-Since
inline constexpr uint8_t kQB7DownloadCachedCopy = 2;   // cached: copy out, no fetch
inline constexpr uint8_t kQB7DownloadCacheOnly = 3;    // as 2; not cached: fail
// Service only (10 also marks the command); not available yet, they fail.
inline constexpr uint8_t kQB7DownloadServiceCommand = 10;
inline constexpr uint8_t kQB7DownloadService = 11;

struct QB7DownloadRequest {
  const char* url = nullptr;
  // Plain file that receives the resource; null: a working file, removed afterwards.
  const char* destination = nullptr;
  uint8_t mode = 0;
  // Receives the item data read from the fetched file (emptied first).
  CQB7Data* item_data = nullptr;
  platform::Handle abort_handle = nullptr;
  // Do nothing (result 0, the entry unchanged) when the URL was cached already.
  bool only_if_new = false;
  // The settings file (network time-outs, proxy); null: the fixed values.
  const char* settings_file = nullptr;
  QB7NetErrorCall on_error = nullptr;
};

// 1 when done, 0 on failure. A successful download holds one more reference on the URL's entry
// (a new entry has one); a failed one leaves the entry, its body and its count as they were.
// The body is replaced only once the whole resource arrived: a body shorter than the length the
// server announced fails the download.
QB7DB_EXPORT uint32_t QB7Download(CQB7Cache* cache, const QB7DownloadRequest& request);

#endif  // OVALIN_DB_ONLINE_QB7_DOWNLOAD_H_
