// Shared pieces of the item data tests: a picture, an item that uses every field, a file in
// memory that fails on demand, and a temporary folder.
#ifndef OVALIN_DB_STORE_TESTS_ITEM_DATA_TEST_SUPPORT_H_
#define OVALIN_DB_STORE_TESTS_ITEM_DATA_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "itemwriter/item_data_writer.h"
#include "platform/text.h"
#include "plugin/qb7_interfaces.h"
#include "store/item_data.h"
#include "store/item_data_format.h"
#include "test_support/files.h"

namespace itemtest {

using Bytes = std::vector<uint8_t>;

// Reads the whole file as raw bytes. If the file cannot be opened, the stream fails and the
// iterator range is empty, so the result is an empty vector rather than an error.
inline Bytes ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates first, so a shorter write leaves none of the old tail behind. Failures are not
// reported, and tests check the result by reading the file back.
inline void WriteBytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Joins the parts in the order given; an empty part adds nothing, so a test can build picture,
// gap, blob and trailer in one expression.
inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A baseline JPEG made by libjpeg (16 x 16, colour).
inline Bytes Picture() { return ReadBytes(ITEM_DATA_TEST_DIR "/picture.jpg"); }

// An identifier of exactly kIdentifierSize copies of `c`; tests pass different characters to get
// items whose identifiers differ.
inline std::string Id(char c) { return std::string(qb7data::kIdentifierSize, c); }

// An item that fills every field the writer knows, with Japanese texts.
inline qb7writer::ItemFields FullItem() {
  qb7writer::ItemFields item;
  // The first identifier is a fixed 32-character text, and the other two come from Id.
  item.identifiers = {"0123456789abcdef0123456789ABCDEF", Id('1'), Id('0')};
  item.info.flags = qb7data::kInfoFlagNoSave;
  item.info.state = 0;
  item.info.value68 = 68;
  item.info.value70 = 0x7070;
  item.info.expiry = 4102444800u;  // 2100-01-01
  item.info.value76 = 76;
  item.info.value78 = 0xFFFF;
  // Each byte holds its own index cast to uint8_t, so a shifted or reordered byte shows up when
  // the result is compared.
  for (size_t i = 0; i < item.info.bytes.size(); ++i) item.info.bytes[i] = static_cast<uint8_t>(i);
  item.service_url = "http://127.0.0.1:8080/qb7serv/item/1";
  item.title = platform::Cp932(u8"天気予報 (東京)");
  item.picture_url = "http://127.0.0.1:8080/pictures/1.jpg";
  item.category = platform::Cp932(u8"ニュース");
  item.keywords = qb7writer::JoinKeywords({"weather", platform::Cp932(u8"天気"), "tokyo"});
  // The first action fills every trailing field with a nonzero value and puts doubled quote
  // characters inside a quoted argument; the other two leave those fields empty or zero.
  item.actions = {
      {1, "telop(\"\",\"\"\"quoted\"\" text\")", "cookie=1", platform::Cp932(u8"メモ"), 2, 4,
       0x12345678},
      {2, "update(\"http://127.0.0.1:8080/qb7serv/item/1\")", "", "", 0, 0, 0},
      {7, "delete(\"THIS\")", "", "", 0, 0, 0},
  };
  // The menus mix enabled, greyed and separator kinds, use one platform other than kPlatformAny,
  // and leave both lists empty in some entries and filled in others.
  item.menus = {
      {1, platform::Cp932(u8"更新する"), 0, qb7data::kMenuEnabled, qb7data::kPlatformAny,
       {10, 12, 14}, {2}},
      {2, platform::Cp932(u8"その他"), 0, qb7data::kMenuGreyed, qb7data::kPlatformAny, {}, {}},
      {3, platform::Cp932(u8"削除"), 2, qb7data::kMenuEnabled, qb7data::kPlatformAny, {}, {1, 7}},
      {4, "", 0, qb7data::kMenuSeparator, qb7data::kPlatformNtX86, {}, {}},
  };
  // One schedule has a negative value and a two-entry list; the other has zeros and an empty list.
  item.schedules = {
      {1, 131, -3600, 10, {1, 2}},
      {2, 128, 0, 0, {}},
  };
  return item;
}

// EXPECT rather than ASSERT, because gtest's fatal assertions cannot return a value from a
// non-void function. A write failure is recorded with the writer's error text, and whatever `blob`
// holds, possibly nothing, is returned so the test goes on.
inline Bytes Blob(const qb7writer::ItemFields& item, qb7writer::WriteOptions options = {}) {
  Bytes blob;
  std::string error;
  EXPECT_TRUE(qb7writer::WriteItemData(item, options, &blob, &error)) << error;
  return blob;
}

// A file in memory behind the QB7File interface, failing the operations it is told to.
class MemoryFile : public QB7File {
 public:
  // The position starts at 0, so the first Read or Write works on the first byte.
  explicit MemoryFile(Bytes bytes = {}) : bytes_(std::move(bytes)) {}

  // Each flag makes one operation fail from the moment it is set: Seek sets badSeek and returns 0,
  // while Read and Write return 0 without moving the position or touching the bytes.
  bool fail_seek = false;
  bool fail_read = false;
  bool fail_write = false;
  // Lets a test compare the contents after CQB7Data has read or written through the interface.
  const Bytes& bytes() const { return bytes_; }

  // No other interfaces are offered; `out` is cleared so a caller never sees a stale pointer.
  bool QueryInterface(const char*, QB7Base** out) override {
    *out = nullptr;
    return false;
  }
  // Lifecycle calls do nothing: the file counts as always open, and its path reads "memory".
  void Destroy() override {}
  int Open(const char*, uint32_t) override { return 0; }
  void Close() override {}
  int IsOpen() override { return 1; }
  const char* GetPath() override { return "memory"; }
  // Copies at most what lies between pos_ and the end. With 10 bytes, pos_ 8 and count 5, n is 2.
  // At or past the end, n is 0 and nothing is copied.
  uint32_t Read(void* buffer, uint32_t count) override {
    if (fail_read) return 0;
    const size_t n = std::min<size_t>(count, bytes_.size() - std::min(pos_, bytes_.size()));
    if (n) std::memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += n;
    return static_cast<uint32_t>(n);
  }
  // A write past the end grows the vector first, filling any gap with zeros. With 10 bytes, pos_
  // 12 and count 3, the size becomes 15 and bytes 10 and 11 are 0.
  uint32_t Write(void* buffer, uint32_t count) override {
    if (fail_write) return 0;
    if (bytes_.size() < pos_ + count) bytes_.resize(pos_ + count);
    std::memcpy(bytes_.data() + pos_, buffer, count);
    pos_ += count;
    return count;
  }
  // Moves from the start, the current position or the end, depending on `origin`, and returns the
  // new position. With 100 bytes, Seek(-16, end) gives 84.
  int32_t Seek(int32_t offset, uint32_t origin) override {
    if (fail_seek) {
      error_ = badSeek;
      return 0;
    }
    // Cleared on success, so GetLastError reports only the outcome of the most recent Seek.
    error_ = none;
    const int64_t base = origin == begin ? 0 : origin == current ? int64_t(pos_) : int64_t(bytes_.size());
    pos_ = static_cast<size_t>(base + offset);
    return static_cast<int32_t>(pos_);
  }
  uint32_t GetLength() override { return static_cast<uint32_t>(bytes_.size()); }
  // Shrinking cuts the bytes off, which is how the file's tail disappears when a shorter blob
  // replaces a longer one. pos_ is left where it was.
  int SetLength(uint32_t length) override {
    bytes_.resize(length);
    return 1;
  }
  int Flush() override { return 1; }
  int GetFileTime(FILETIME*, FILETIME*, FILETIME*) override { return 0; }
  int SetFileTime(FILETIME*, FILETIME*, FILETIME*) override { return 0; }
  Error GetLastError() override { return error_; }

 private:
  Bytes bytes_;
  // One position shared by Read, Write and Seek, as in a real file.
  size_t pos_ = 0;
  Error error_ = none;
};

// A folder of its own for each test.
class TempFolderTest : public ::testing::Test {
 protected:
  // Stops the test before any path is built when the folder could not be made.
  void SetUp() override { ASSERT_FALSE(folder_.path().empty()); }
  // Only forms the path of `name` inside the folder; nothing is created.
  std::string PathOf(const char* name) const { return folder_.Child(name); }

  test_support::TempFolder folder_{"ovalin-item-data"};
};

}  // namespace itemtest

#endif  // OVALIN_DB_STORE_TESTS_ITEM_DATA_TEST_SUPPORT_H_
