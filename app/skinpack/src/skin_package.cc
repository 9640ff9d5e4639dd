/*
 * Writes and reads the skin package: a 140-byte header with the entry count and magic, then for
 * each entry a 272-byte head (a little-endian size plus a scrambled 268-byte name block) followed
 * by its data. Reading fills a local list and hands it over only after every entry passes, so a
 * caller never gets part of a package. Names are compared with ASCII case folded, both for
 * duplicates and for lookup.
 */
#include "skinpack/skin_package.h"

#include <cstring>
#include <set>

#include "byteorder/byte_order.h"
#include "profile/scramble.h"

namespace ovalin {
namespace {

constexpr size_t kCountOffset = 128;
constexpr size_t kMagicOffset = 132;
// The 268 bytes after the size: 260 bytes of name plus the 8 free bytes.
constexpr size_t kScrambledSize = kSkinEntryHeaderSize - 4;

// Only 'A'..'Z' fold; every other byte is kept as it is.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps '\0' in the set; built from the bare literal, the view would end
  // before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool BuildSkinPackage(const std::vector<SkinPackageEntry>& entries, std::string* package) {
  package->clear();
  std::string out(kSkinPackageHeaderSize, '\0');
  uint8_t* header = reinterpret_cast<uint8_t*>(out.data());
  byte_order::StoreLE32(header + kCountOffset, static_cast<uint32_t>(entries.size()));
  std::memcpy(header + kMagicOffset, kSkinPackageMagic, 4);
  std::set<std::string> names;
  for (const SkinPackageEntry& entry : entries) {
    // Names of 260 bytes or more are refused, so the zeroed head always keeps a terminator inside
    // the name field.
    if (!IsPlainFileName(entry.name) || entry.name.size() >= kSkinEntryNameSize ||
        entry.data.size() > UINT32_MAX || !names.insert(Lower(entry.name)).second) {
      return false;
    }
    uint8_t head[kSkinEntryHeaderSize] = {};
    byte_order::StoreLE32(head, static_cast<uint32_t>(entry.data.size()));
    std::memcpy(head + 4, entry.name.data(), entry.name.size());
    Scramble3(head + 4, kScrambledSize);
    out.append(reinterpret_cast<const char*>(head), sizeof head);
    out.append(entry.data);
  }
  *package = std::move(out);
  return true;
}

SkinPackageError ReadSkinPackage(std::string_view package, std::vector<SkinPackageEntry>* entries) {
  entries->clear();
  if (package.size() < kSkinPackageHeaderSize) return SkinPackageError::kShortHeader;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(package.data());
  if (std::memcmp(bytes + kMagicOffset, kSkinPackageMagic, 4) != 0) {
    return SkinPackageError::kBadMagic;
  }
  const uint32_t count = byte_order::LoadLE32(bytes + kCountOffset);
  std::vector<SkinPackageEntry> read;
  std::set<std::string> names;
  size_t offset = kSkinPackageHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    // Every entry needs its header, so a count past the file's end stops here, before any
    // allocation follows it.
    if (package.size() - offset < kSkinEntryHeaderSize) return SkinPackageError::kEntryPastEnd;
    uint8_t head[kSkinEntryHeaderSize];
    // The head is copied out because the package view is read-only and Unscramble3 works in place.
    std::memcpy(head, bytes + offset, sizeof head);
    const uint32_t size = byte_order::LoadLE32(head);
    Unscramble3(head + 4, kScrambledSize);
    const char* name = reinterpret_cast<const char*>(head + 4);
    const size_t length = strnlen(name, kSkinEntryNameSize);
    // strnlen returning 260 means no terminator was found inside the name field.
    if (length == kSkinEntryNameSize) return SkinPackageError::kBadEntryName;
    const std::string_view entry_name(name, length);
    if (!IsPlainFileName(entry_name)) return SkinPackageError::kBadEntryName;
    offset += kSkinEntryHeaderSize;
    // Comparing with the remaining bytes avoids computing offset + size, which could wrap for
    // sizes near 4 GiB.
    if (package.size() - offset < size) return SkinPackageError::kEntryPastEnd;
    if (!names.insert(Lower(entry_name)).second) return SkinPackageError::kDuplicateName;
    read.push_back({std::string(entry_name), std::string(package.substr(offset, size))});
    offset += size;
  }
  *entries = std::move(read);
  return SkinPackageError::kNone;
}

bool FindSkinEntry(const std::vector<SkinPackageEntry>& entries, std::string_view name,
                   std::string* data) {
  const std::string wanted = Lower(name);
  for (const SkinPackageEntry& entry : entries) {
    if (Lower(entry.name) == wanted) {
      *data = entry.data;
      return true;
    }
  }
  // On a miss *data is cleared, so it never keeps an earlier answer.
  data->clear();
  return false;
}

}  // namespace ovalin
