/*
 * Tests the skin package format. A built package reads back with its names hidden and lookups
 * ignoring case, hostile packages are refused with the matching error and an emptied list, and the
 * builder refuses the names the reader would. Two helpers build raw bytes by hand, so the reader
 * also meets bytes the builder never writes.
 */
#include "skinpack/skin_package.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "profile/scramble.h"

namespace ovalin {
namespace {

// One raw entry header with an arbitrary 260-byte name field, scrambled as the writer does.
std::string RawEntry(std::string_view name_field, uint32_t size) {
  uint8_t head[kSkinEntryHeaderSize] = {};
  // The size is stored little-endian one byte at a time, without byte_order.
  for (int i = 0; i < 4; ++i) head[i] = static_cast<uint8_t>(size >> (8 * i));
  // At most 260 name bytes are copied; a 260-byte field fills the name with no terminator.
  std::memcpy(head + 4, name_field.data(), std::min(name_field.size(), kSkinEntryNameSize));
  Scramble3(head + 4, kSkinEntryHeaderSize - 4);
  return std::string(reinterpret_cast<char*>(head), sizeof head);
}

std::string Header(uint32_t count, const char* magic = "QB7W") {
  // Free bytes of 0x5A rather than zeros show that the reader ignores them.
  std::string header(kSkinPackageHeaderSize, '\x5A');  // the free bytes are not read
  for (int i = 0; i < 4; ++i) header[128 + i] = static_cast<char>(count >> (8 * i));
  std::memcpy(header.data() + 132, magic, 4);
  return header;
}

TEST(SkinPackageTest, BuiltPackagesReadBack) {
  const std::vector<SkinPackageEntry> entries = {
      {"default.ini", "[DEFAULTSKIN]\r\nDefSkinName=Default\r\n"},
      {"skin.bmp", std::string("BM\0\0", 4)},
      {"empty.txt", ""}};
  std::string package;
  ASSERT_TRUE(BuildSkinPackage(entries, &package));
  // 140 header bytes, three 272-byte heads, then the data: the ini text, the bitmap's 4 bytes, and
  // nothing for the empty file.
  EXPECT_EQ(package.size(), 140 + 3 * 272 + entries[0].data.size() + 4);
  EXPECT_EQ(package.substr(132, 4), "QB7W");
  // Only the count's low byte is checked; 3 fits in it.
  EXPECT_EQ(static_cast<uint8_t>(package[128]), 3);
  // The names are not stored in the clear.
  EXPECT_EQ(package.find("default.ini"), std::string::npos);

  std::vector<SkinPackageEntry> read;
  ASSERT_EQ(ReadSkinPackage(package, &read), SkinPackageError::kNone);
  ASSERT_EQ(read.size(), 3u);
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(read[i].name, entries[i].name);
    EXPECT_EQ(read[i].data, entries[i].data);
  }
  std::string data;
  EXPECT_TRUE(FindSkinEntry(read, "DEFAULT.INI", &data));
  EXPECT_EQ(data, entries[0].data);
  EXPECT_FALSE(FindSkinEntry(read, "missing", &data));
}

TEST(SkinPackageTest, HostilePackagesAreRefusedWhole) {
  // One valid 2-byte entry, placed before a bad one to show that earlier good entries do not
  // survive the refusal.
  const std::string kOk = RawEntry("ok.txt", 2) + "ok";
  struct Case {
    const char* what;
    std::string package;
    SkinPackageError error;
  };
  // With "huge count", the first entry reads fine and the missing second head stops the loop. With
  // "size near 4 GiB", one byte remains against a size of 0xFFFFFFFF.
  const Case kCases[] = {
      {"short header", Header(0).substr(0, 139), SkinPackageError::kShortHeader},
      {"wrong magic", Header(0, "QB7X"), SkinPackageError::kBadMagic},
      {"count past the entries", Header(2) + kOk, SkinPackageError::kEntryPastEnd},
      {"huge count", Header(0xFFFFFFFF) + kOk, SkinPackageError::kEntryPastEnd},
      {"cut entry header", Header(1) + RawEntry("a", 0).substr(0, 271), SkinPackageError::kEntryPastEnd},
      {"size past the end", Header(2) + kOk + RawEntry("b", 5) + "1234", SkinPackageError::kEntryPastEnd},
      {"size near 4 GiB", Header(1) + RawEntry("b", 0xFFFFFFFF) + "x", SkinPackageError::kEntryPastEnd},
      {"parent folder", Header(1) + RawEntry("..", 0), SkinPackageError::kBadEntryName},
      {"this folder", Header(1) + RawEntry(".", 0), SkinPackageError::kBadEntryName},
      {"climbs out", Header(2) + kOk + RawEntry("../../.bashrc", 0), SkinPackageError::kBadEntryName},
      {"absolute", Header(1) + RawEntry("/etc/passwd", 0), SkinPackageError::kBadEntryName},
      {"sub-folder", Header(1) + RawEntry("a/b", 0), SkinPackageError::kBadEntryName},
      {"backslash", Header(1) + RawEntry("..\\b", 0), SkinPackageError::kBadEntryName},
      {"empty name", Header(1) + RawEntry("", 0), SkinPackageError::kBadEntryName},
      {"no terminator", Header(1) + RawEntry(std::string(260, 'n'), 0), SkinPackageError::kBadEntryName},
      {"same name twice", Header(2) + kOk + RawEntry("OK.TXT", 0), SkinPackageError::kDuplicateName},
  };
  for (const Case& c : kCases) {
    // The list starts non-empty, so each case also shows that a refusal clears it.
    std::vector<SkinPackageEntry> read = {{"stale", "x"}};
    EXPECT_EQ(ReadSkinPackage(c.package, &read), c.error) << c.what;
    EXPECT_TRUE(read.empty()) << c.what;
  }
  // The longest name that still has its terminator is fine.
  std::vector<SkinPackageEntry> read;
  // A 259-byte name leaves the field's last byte zero as its terminator.
  EXPECT_EQ(ReadSkinPackage(Header(1) + RawEntry(std::string(259, 'n'), 0), &read),
            SkinPackageError::kNone);
}

TEST(SkinPackageTest, TheBuilderRefusesWhatTheReaderWould) {
  std::string package;
  for (const char* name : {"", "..", "a/b", "a\\b"}) {
    EXPECT_FALSE(BuildSkinPackage({{name, "x"}}, &package)) << name;
  }
  // 260 bytes is refused, since a name must be shorter than its 260-byte field.
  EXPECT_FALSE(BuildSkinPackage({{std::string(260, 'n'), "x"}}, &package));
  // Names differing only in ASCII case count as one file.
  EXPECT_FALSE(BuildSkinPackage({{"skin.bmp", "x"}, {"Skin.BMP", "y"}}, &package));
}

}  // namespace
}  // namespace ovalin
