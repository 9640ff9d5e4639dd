// The skin package ("default.dll"): the default skin's files in one file, little-endian.
//
//   header, 140 bytes: 0..127 free, 128 entry count (u32), 132 the magic "QB7W", 136..139 free
//   per entry, 272 bytes: 0 data size (u32), 4 file name (260 bytes, zero-terminated),
//                         264 8 free bytes; then the data
//
// The 268 bytes of name and free bytes are stored scrambled as one string (Scramble3). Entry
// names come from the file, so a reader refuses any entry whose name is empty, holds '/', '\'
// or is "." or "..", has no terminator within 260 bytes, or whose data runs past the file end.
#ifndef OVALIN_APP_SKINPACK_SKIN_PACKAGE_H_
#define OVALIN_APP_SKINPACK_SKIN_PACKAGE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ovalin {

inline constexpr size_t kSkinPackageHeaderSize = 140;
inline constexpr size_t kSkinEntryHeaderSize = 272;
inline constexpr size_t kSkinEntryNameSize = 260;
inline constexpr char kSkinPackageMagic[] = "QB7W";

enum class SkinPackageError {
  kNone,
  kCannotRead,
  kShortHeader,
  kBadMagic,
  kEntryPastEnd,   // an entry header or its data past the end of the file
  kBadEntryName,   // empty, unterminated, or not a plain file name
  kDuplicateName,  // two entries that would land on one file
};

struct SkinPackageEntry {
  std::string name;
  std::string data;
};

// Builds a package from the entries (names must pass the reader's checks). False otherwise.
bool BuildSkinPackage(const std::vector<SkinPackageEntry>& entries, std::string* package);

// Walks a whole package; on any hostile entry nothing is answered.
SkinPackageError ReadSkinPackage(std::string_view package, std::vector<SkinPackageEntry>* entries);

// The data of the entry named `name` (ASCII case ignored); false when absent.
bool FindSkinEntry(const std::vector<SkinPackageEntry>& entries, std::string_view name,
                   std::string* data);

// A plain file name: not empty, not "." or "..", without '/', '\' or a zero byte.
bool IsPlainFileName(std::string_view name);

}  // namespace ovalin

#endif  // OVALIN_APP_SKINPACK_SKIN_PACKAGE_H_
