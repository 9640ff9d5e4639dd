// The records of the download cache's index and the rules around them: the URL check, the URL
// record and item-data record with their entry keys, body file names and the body cipher's keys.
// Pure functions over bytes; the cipher object is the caller's.
#ifndef OVALIN_DB_CACHE_CACHE_RECORD_H_
#define OVALIN_DB_CACHE_CACHE_RECORD_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/qb7_interfaces.h"
#include "qb7db/qb7db_export.h"

// Key strings of the body cipher besides the URL and the root path.
inline constexpr char kQB7CacheBodyKey[] = "Aefwx Jbcs";
// The third key string of every index record.
inline constexpr char kQB7CacheRecordKey[] = "QB7 CACHE";
// Bodies are enciphered block by block.
inline constexpr uint32_t kQB7CacheBlockSize = 4096;
// Body names drawn for one new entry before giving up.
inline constexpr int kQB7CacheNameAttempts = 64;

// Whether the cache takes `url`: "FTP://" longer than 6, "HTTP://" longer than 7, "HTTPS://"
// longer than 8 characters, or "File://" (scheme letters in any case).
QB7DB_EXPORT bool QB7CacheUrlAccepted(std::string_view url);

// A record's entry key: the generator's next value in the high 16 bits, the tick count's low 16
// bits in the low ones.
QB7DB_EXPORT uint32_t QB7CacheDrawEntryKey();

// The cipher keys of a record: the decimal low and high halves of its entry key, "QB7 CACHE".
struct QB7CacheRecordKeys {
  std::string low, high;
};
QB7DB_EXPORT QB7CacheRecordKeys QB7CacheKeysOf(uint32_t entry_key);

// A body file name: 1 to 5 decimal digits, nothing else. Anything else in a record makes the
// record invalid, so that no index can name a file outside the root.
QB7DB_EXPORT bool QB7CacheBodyNameValid(std::string_view name);
// The name for a drawn number: at least four digits, zero-padded.
QB7DB_EXPORT std::string QB7CacheBodyName(int number);
// The body's path in `root` (a normalised root without a trailing separator); nullopt for a
// name that is not valid.
QB7DB_EXPORT std::optional<std::string> QB7CacheBodyPath(std::string_view root,
                                                         std::string_view name);

// A deciphered URL record.
struct QB7CacheUrlRecord {
  uint32_t entry_key = 0;
  uint32_t references = 0;
  std::string url;
  std::string body_name;
};

// The body of a URL_ part for `record` under a fresh key in record.entry_key (the caller draws
// it). Empty when the cipher fails.
QB7DB_EXPORT std::vector<uint8_t> QB7CacheEncodeUrlRecord(QB7Cryptogram* crypt,
                                                          const QB7CacheUrlRecord& record);
// The record in a URL_ part's body; nullopt when it is not valid (too short, a bad URL length, a
// body name that is not 1 to 5 digits, or the cipher failed).
QB7DB_EXPORT std::optional<QB7CacheUrlRecord> QB7CacheDecodeUrlRecord(
    QB7Cryptogram* crypt, const std::vector<uint8_t>& body);

// The body of a QB7D part: entry key and the enciphered item data. Empty when the cipher fails.
QB7DB_EXPORT std::vector<uint8_t> QB7CacheEncodeItemData(QB7Cryptogram* crypt, uint32_t entry_key,
                                                         const std::vector<uint8_t>& data);
// The item data of a QB7D part's body; nullopt for a body of 8 bytes or less (no item data) or
// when the cipher failed.
QB7DB_EXPORT std::optional<std::vector<uint8_t>> QB7CacheDecodeItemData(
    QB7Cryptogram* crypt, const std::vector<uint8_t>& body);

// Enciphers or deciphers one body block in place with the body keys.
QB7DB_EXPORT bool QB7CacheCipherBlock(QB7Cryptogram* crypt, bool encipher, const std::string& url,
                                      const std::string& root, uint8_t* block, uint32_t length);

#endif  // OVALIN_DB_CACHE_CACHE_RECORD_H_
