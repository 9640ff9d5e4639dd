// The format constants of the download cache's index "qb7Cache.dat" (docs/container-format.md):
// the index name, the version this build reads and writes, and the tags of its parts.
#ifndef OVALIN_DB_CACHE_CACHE_FORMAT_H_
#define OVALIN_DB_CACHE_CACHE_FORMAT_H_

#include <cstdint>

#include "cache/divide_part_file.h"

inline constexpr char kQB7CacheIndexName[] = "qb7Cache.dat";
// The index format that this build reads and writes; older indexes are converted by ConvertNew.
inline constexpr uint32_t kQB7CacheVersion = 2;

// Tags of the index: the root, its version part, an entry (part and nested container), and an
// entry's URL record and item data.
inline constexpr uint32_t kQB7CacheTagRoot = DividePartTag("CACH");
inline constexpr uint32_t kQB7CacheTagVersion = DividePartTag("VERS");
inline constexpr uint32_t kQB7CacheTagEntry = DividePartTag("URLR");
inline constexpr uint32_t kQB7CacheTagUrl = DividePartTag("URL_");
inline constexpr uint32_t kQB7CacheTagData = DividePartTag("QB7D");

#endif  // OVALIN_DB_CACHE_CACHE_FORMAT_H_
