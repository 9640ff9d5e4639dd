/*
 * Encodes and decodes the cache's URL records and item data, enciphering everything after the
 * leading clear fields through a QB7Cryptogram, and checks URLs and body file names. A URL record
 * holds the entry key and reference count in clear, then an enciphered block of URL length, URL
 * and body name. Item data holds the entry key in clear, then the enciphered data. QB7CacheKeysOf
 * splits the entry key into two decimal strings that key the cipher, so decoding needs only the
 * clear key stored in front. Body blocks are enciphered separately, keyed by URL and root rather
 * than by an entry key.
 */
#include "cache/cache_record.h"

#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/random.h"

namespace {

// Only ASCII letters are folded to upper case; every other byte must match exactly, and text
// shorter than the prefix never matches.
bool StartsNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    if (a != b) return false;
  }
  return true;
}

// Little-endian, lowest byte first: 0x01020304 is stored as 04 03 02 01, and GetU32 reverses it.
void PutU32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
uint32_t GetU32(const uint8_t* at) {
  return uint32_t{at[0]} | (uint32_t{at[1]} << 8) | (uint32_t{at[2]} << 16) |
         (uint32_t{at[3]} << 24);
}

// Works in place, keyed by the two halves of the entry key; a null cryptogram fails, while a zero
// length succeeds without calling it.
bool Cipher(QB7Cryptogram* crypt, bool encipher, uint32_t entry_key, uint8_t* bytes,
            uint32_t length) {
  if (crypt == nullptr) return false;
  if (length == 0) return true;
  const QB7CacheRecordKeys keys = QB7CacheKeysOf(entry_key);
  return encipher
             ? crypt->Encrypt(keys.low.c_str(), keys.high.c_str(), kQB7CacheRecordKey, bytes, length)
             : crypt->Decrypt(keys.low.c_str(), keys.high.c_str(), kQB7CacheRecordKey, bytes, length);
}

}  // namespace

bool QB7CacheUrlAccepted(std::string_view url) {
  if (StartsNoCase(url, "FTP://")) return url.size() > 6;
  if (StartsNoCase(url, "HTTP://")) return url.size() > 7;
  if (StartsNoCase(url, "HTTPS://")) return url.size() > 8;
  return StartsNoCase(url, "File://");
}

// High 16 bits from Rand, low 16 bits from the tick count: Rand 0x1234 and tick 0xABCD5678 give
// 0x12345678.
uint32_t QB7CacheDrawEntryKey() {
  const uint32_t high = static_cast<uint32_t>(platform::Rand()) & 0xFFFFu;
  return (high << 16) | (platform::GetTickCount() & 0xFFFFu);
}

// Low half first: key 0x00020001 gives {"1", "2"}.
QB7CacheRecordKeys QB7CacheKeysOf(uint32_t entry_key) {
  return {std::to_string(entry_key & 0xFFFFu), std::to_string(entry_key >> 16)};
}

// One to five ASCII digits only, so a valid name never holds a separator or a dot when
// QB7CacheBodyPath joins it to the root.
bool QB7CacheBodyNameValid(std::string_view name) {
  if (name.empty() || name.size() > 5) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Zero-padded to four digits: 7 gives "0007", 12345 gives "12345", and anything above 99999 gives
// a name the validity check refuses.
std::string QB7CacheBodyName(int number) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d", number);
  return text;
}

// The name is checked before joining, so only a digit name is ever appended to root after '/'.
std::optional<std::string> QB7CacheBodyPath(std::string_view root, std::string_view name) {
  if (!QB7CacheBodyNameValid(name)) return std::nullopt;
  std::string path(root);
  path += '/';
  path += name;
  return path;
}

// Layout: key (4), references (4), URL length (4), URL, then the body name with no length of its
// own, taking whatever follows the URL. Everything from byte 8 on, the length field included, is
// enciphered; a cipher failure gives an empty vector.
std::vector<uint8_t> QB7CacheEncodeUrlRecord(QB7Cryptogram* crypt, const QB7CacheUrlRecord& record) {
  std::vector<uint8_t> body(8 + 4 + record.url.size() + record.body_name.size());
  PutU32(body.data(), record.entry_key);
  PutU32(body.data() + 4, record.references);
  PutU32(body.data() + 8, static_cast<uint32_t>(record.url.size()));
  std::memcpy(body.data() + 12, record.url.data(), record.url.size());
  std::memcpy(body.data() + 12 + record.url.size(), record.body_name.data(),
              record.body_name.size());
  if (!Cipher(crypt, true, record.entry_key, body.data() + 8,
              static_cast<uint32_t>(body.size() - 8)))
    return {};
  return body;
}

std::optional<QB7CacheUrlRecord> QB7CacheDecodeUrlRecord(QB7Cryptogram* crypt,
                                                         const std::vector<uint8_t>& body) {
  // The body needs more than 12 bytes: the two clear words, the length word and at least one URL
  // byte.
  if (body.size() <= 12) return std::nullopt;
  QB7CacheUrlRecord record;
  record.entry_key = GetU32(body.data());
  record.references = GetU32(body.data() + 4);
  std::vector<uint8_t> block(body.begin() + 8, body.end());
  if (!Cipher(crypt, false, record.entry_key, block.data(), static_cast<uint32_t>(block.size())))
    return std::nullopt;
  // The length can be trusted only after deciphering; one that reads as negative, or as longer
  // than the bytes after the length field, is refused. A 20-byte body allows up to 8, leaving 8 -
  // length bytes for the name.
  const int32_t length = static_cast<int32_t>(GetU32(block.data()));
  if (length < 1 || static_cast<uint64_t>(length) > body.size() - 12) return std::nullopt;
  record.url.assign(reinterpret_cast<const char*>(block.data()) + 4, static_cast<size_t>(length));
  record.body_name.assign(reinterpret_cast<const char*>(block.data()) + 4 + length,
                          block.size() - 4 - static_cast<size_t>(length));
  // Whatever follows the URL must be a valid name, so a record whose URL takes every byte is
  // refused.
  if (!QB7CacheBodyNameValid(record.body_name)) return std::nullopt;
  return record;
}

std::vector<uint8_t> QB7CacheEncodeItemData(QB7Cryptogram* crypt, uint32_t entry_key,
                                            const std::vector<uint8_t>& data) {
  std::vector<uint8_t> body(4 + data.size());
  PutU32(body.data(), entry_key);
  std::memcpy(body.data() + 4, data.data(), data.size());
  if (!Cipher(crypt, true, entry_key, body.data() + 4, static_cast<uint32_t>(data.size())))
    return {};
  return body;
}

std::optional<std::vector<uint8_t>> QB7CacheDecodeItemData(QB7Cryptogram* crypt,
                                                           const std::vector<uint8_t>& body) {
  // A body of 8 bytes or fewer is refused, so at least five data bytes must follow the 4-byte key.
  if (body.size() <= 8) return std::nullopt;
  std::vector<uint8_t> data(body.begin() + 4, body.end());
  if (!Cipher(crypt, false, GetU32(body.data()), data.data(), static_cast<uint32_t>(data.size())))
    return std::nullopt;
  return data;
}

// Keyed by the URL, the fixed body key and the root instead of an entry key; null and zero length
// behave as in Cipher.
bool QB7CacheCipherBlock(QB7Cryptogram* crypt, bool encipher, const std::string& url,
                         const std::string& root, uint8_t* block, uint32_t length) {
  if (crypt == nullptr) return false;
  if (length == 0) return true;
  return encipher ? crypt->Encrypt(url.c_str(), kQB7CacheBodyKey, root.c_str(), block, length)
                  : crypt->Decrypt(url.c_str(), kQB7CacheBodyKey, root.c_str(), block, length);
}
