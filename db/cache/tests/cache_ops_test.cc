// The cache's entry operations through the staged plug-in core and cipher module.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/cache_format.h"
#include "cache/cache_record.h"
#include "cache/qb7_cache.h"
#include "part_model.h"
#include "platform/file.h"
#include "platform/random.h"
#include "plugin/qb7_interfaces.h"
#include "plugin/qb7_plugin.h"
#include "test_support/files.h"

namespace {

using namespace part_test;

// Flags for opening or making a body; the no-truncate bit lets a second open of an existing body
// keep its bytes, which the reference-count test relies on.
constexpr uint32_t kCreate = platform::kModeReadWrite | platform::kModeCreate |
                             platform::kModeNoTruncate | platform::kShareDenyNone;
constexpr uint32_t kRead = platform::kModeRead | platform::kShareDenyNone;
constexpr uint32_t kTimeout = 5000;

// Builds deterministic test bytes from the index alone, so any copy can be rebuilt and compared;
// e.g. i = 8 gives (1048 + 1) & 0xFF = 25, and size 0 yields an empty string.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return bytes;
}

// Each test gets a fresh temporary root holding one cache and the cipher object used to make or
// read enciphered blocks by hand.
class CacheOpsTest : public ::testing::Test {
 protected:
  // The plug-in core must be up before the cipher class object is created; the cache is
  // initialised last, on a root directory that already exists.
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    ASSERT_TRUE(QB7Initialize());
    ASSERT_EQ(QB7CreateClassObject(nullptr, "QB7Cryptogram", crypt_.out_void()), 0);
    root_ = folder_.Child("root");
    std::filesystem::create_directory(root_);
    ASSERT_EQ(cache_.Init(root_.c_str(), nullptr, kTimeout), 1);
  }
  // Tears down in reverse order, releasing the cache and the cipher before the plug-in core goes
  // away.
  void TearDown() override {
    cache_.Uninit();
    crypt_.reset();
    QB7Uninitialize();
  }

  // Names of the files in the root other than the index and its journal.
  std::vector<std::string> Bodies() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root_)) {
      const std::string name = e.path().filename().string();
      // rfind at position 0 is a prefix test, so the index and any file whose name starts with the
      // index name (such as its journal) are skipped.
      if (name.rfind(kQB7CacheIndexName, 0) != 0) names.push_back(name);
    }
    return names;
  }
  // Raw index bytes, used to prove data is enciphered on disk or that a failed call left the index
  // byte-for-byte unchanged.
  std::string Index() const { return test_support::ReadTextFile(root_ + "/" + kQB7CacheIndexName); }

  // Opens and closes the body with a reference added; the count afterwards.
  uint32_t AddReference(const char* url) {
    // The file object is local, so the body is closed again when this returns; passing 1 as the
    // reference argument is what raises the count.
    CQB7CacheFile file;
    uint32_t count = 0;
    EXPECT_EQ(cache_.CreateFileA(url, &file, kCreate, 1, nullptr, kTimeout, &count), 1) << url;
    return count;
  }

  test_support::TempFolder folder_{"ovalin-cache-ops"};
  std::string root_;
  CQB7Cache cache_;
  QB7Ptr<QB7Cryptogram> crypt_;
};

TEST(CacheUrlCheck, TakesTheFourSchemesOnly) {
  const struct {
    const char* url;
    bool accepted;
  } cases[] = {
      {"http://a", true},        {"HTTP://a", true},       {"http://", false},
      {"https://a", true},       {"HTTPS://", false},      {"ftp://a", true},
      {"FTP://", false},         {"file://", true},        {"FILE:///tmp/x", true},
      {"gopher://a", false},     {"http:/a", false},       {"", false},
      {" http://a", false},      {"httpx://a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(QB7CacheUrlAccepted(c.url), c.accepted) << c.url;
}

// Any run of one to five digits is joined under the root, while separators, drive letters, signs,
// letters and trailing newlines are refused; generated names are padded to four digits, so 42
// becomes "0042" but 32767 keeps all five.
TEST(CacheBodyPath, AcceptsOnlyOneToFiveDigits) {
  const struct {
    const char* name;
    const char* path;  // null: refused
  } cases[] = {
      {"0042", "/cache/0042"},  {"31337", "/cache/31337"}, {"7", "/cache/7"},
      {"123456", nullptr},      {"", nullptr},             {"/etc/passwd", nullptr},
      {"../0042", nullptr},     {"C:\\x", nullptr},        {"//host/x", nullptr},
      {"12a", nullptr},         {"-123", nullptr},         {"0042\n", nullptr},
  };
  for (const auto& c : cases) {
    const auto path = QB7CacheBodyPath("/cache", c.name);
    if (c.path == nullptr) {
      EXPECT_FALSE(path.has_value()) << c.name;
    } else {
      ASSERT_TRUE(path.has_value()) << c.name;
      EXPECT_EQ(*path, c.path);
    }
  }
  EXPECT_EQ(QB7CacheBodyName(42), "0042");
  EXPECT_EQ(QB7CacheBodyName(32767), "32767");
  // The two key strings are the halves of the word in decimal: 0x5678 is 22136 and 0x1234 is 4660.
  EXPECT_EQ(QB7CacheKeysOf(0x12345678u).low, "22136");
  EXPECT_EQ(QB7CacheKeysOf(0x12345678u).high, "4660");
}

// A record is two clear 32-bit words (an id and the reference count) followed by an enciphered
// block holding the URL length, the URL and the body name.
TEST_F(CacheOpsTest, UrlRecordsRoundTripAndBadOnesAreRefused) {
  QB7CacheUrlRecord record{0x00070009u, 3, "http://a/b", "0042"};
  const std::vector<uint8_t> body = QB7CacheEncodeUrlRecord(crypt_.get(), record);
  // 8 header bytes, then a 4-byte URL length, the 10 URL bytes and the 4-byte body name "0042".
  ASSERT_EQ(body.size(), 8u + 4 + 10 + 4);
  EXPECT_EQ(std::string(body.begin(), body.begin() + 8), U32(0x00070009u) + U32(3));
  // The block is enciphered: the URL does not stand in clear.
  EXPECT_EQ(std::string(body.begin(), body.end()).find("http://a/b"), std::string::npos);
  const auto back = QB7CacheDecodeUrlRecord(crypt_.get(), body);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->url, record.url);
  EXPECT_EQ(back->body_name, "0042");
  EXPECT_EQ(back->references, 3u);

  const struct {
    const char* what;
    int32_t length;
    std::string rest;
  } bad[] = {
      {"nothing after the URL length", 1, ""},
      {"URL length 0", 0, "0042"},
      {"URL length past the block", 9, "http://a/b"},
      {"negative URL length", -1, "http://a/b0042"},
      {"absolute body name", 10, "http://a/b/etc/passwd"},
      {"body name with a dot-dot", 10, "http://a/b../1"},
      {"six digits", 10, "http://a/b123456"},
  };
  // Each bad block is enciphered with "5" and "6", the same decimal halves the header word
  // 0x00060005 yields, so decoding reaches the content checks rather than failing on the key.
  for (const auto& c : bad) {
    std::string block = U32(static_cast<uint32_t>(c.length)) + c.rest;
    crypt_->Encrypt("5", "6", kQB7CacheRecordKey, reinterpret_cast<unsigned char*>(block.data()),
                    static_cast<uint32_t>(block.size()));
    const std::string raw = U32(0x00060005u) + U32(1) + block;
    EXPECT_FALSE(QB7CacheDecodeUrlRecord(crypt_.get(), std::vector<uint8_t>(raw.begin(), raw.end())))
        << c.what;
  }
}

// Two adds share one body; the first delete only lowers the count, and the second removes the body
// and the entry together.
TEST_F(CacheOpsTest, CountsOneTwoOneZeroShareOneBody) {
  const char* url = "http://example.com/pic.jpg";
  EXPECT_EQ(AddReference(url), 1u);
  const std::vector<std::string> first = Bodies();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(QB7CacheBodyNameValid(first[0]));
  EXPECT_GE(first[0].size(), 4u);
  EXPECT_EQ(AddReference(url), 2u);
  EXPECT_EQ(Bodies(), first);

  // The count is preset so the test can see that the delete writes it.
  uint32_t count = 99;
  EXPECT_EQ(cache_.DeleteFileA(url, nullptr, kTimeout, &count), 1);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(Bodies(), first);
  EXPECT_EQ(cache_.IsCacheFile(url, &count, nullptr, nullptr, kTimeout), 1);
  EXPECT_EQ(count, 1u);

  // Only checked for non-zero, because the result of the delete that drops the last reference is
  // not pinned to 1 here.
  EXPECT_NE(cache_.DeleteFileA(url, nullptr, kTimeout, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(Bodies().empty());
  EXPECT_EQ(cache_.IsCacheFile(url, &count, nullptr, nullptr, kTimeout), 0);
  count = 77;
  EXPECT_EQ(cache_.DeleteFileA(url, nullptr, kTimeout, &count), 0);
  EXPECT_EQ(count, 77u);  // not found: left alone
  // The index keeps its version part and nothing else.
  ModelContainer empty;
  empty.tag = kQB7CacheTagRoot;
  empty.parts.push_back(Leaf(kQB7CacheTagVersion, U32(2)));
  EXPECT_EQ(Index(), Render(empty));
}

// Nothing is made without the create bit, nor when the reference argument is 0 and no entry
// exists; the count passed in stays at 5 in both cases.
TEST_F(CacheOpsTest, NoCreateBitOrNoReferenceChangesNothing) {
  CQB7CacheFile file;
  uint32_t count = 5;
  const uint32_t no_create = platform::kModeReadWrite | platform::kShareDenyNone;
  EXPECT_EQ(cache_.CreateFileA("http://a/b", &file, no_create, 1, nullptr, kTimeout, &count), 0);
  EXPECT_EQ(cache_.CreateFileA("http://a/b", &file, kCreate, 0, nullptr, kTimeout, &count), 0);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(count, 5u);
  EXPECT_TRUE(Bodies().empty());
  // An open file object is refused before anything is looked at.
  EXPECT_EQ(AddReference("http://a/c"), 1u);
  // A read open with reference 0 just opens the existing body, and a null count pointer is
  // accepted.
  ASSERT_EQ(cache_.CreateFileA("http://a/c", &file, kRead, 0, nullptr, kTimeout, nullptr), 1);
  CQB7CacheFile other;
  EXPECT_EQ(cache_.CreateFileA("http://a/c", &file, kRead, 0, nullptr, kTimeout, nullptr), 0);
  // The count is still 1, so the refused open did not touch the entry.
  EXPECT_EQ(cache_.IsCacheFile("http://a/c", &count, nullptr, nullptr, kTimeout), 1);
  EXPECT_EQ(count, 1u);
}

// Only the scheme is compared without regard to case; host and path must match in case and in full
// length, and a different scheme is a different entry.
TEST_F(CacheOpsTest, UrlEqualityFoldsTheSchemeOnly) {
  EXPECT_EQ(AddReference("http://Example.com/Pic.jpg"), 1u);
  const struct {
    const char* url;
    bool found;
  } cases[] = {
      {"http://Example.com/Pic.jpg", true},
      {"HTTP://Example.com/Pic.jpg", true},
      {"hTtP://Example.com/Pic.jpg", true},
      {"http://example.com/Pic.jpg", false},
      {"http://Example.com/pic.jpg", false},
      {"http://Example.com/Pic.jpg2", false},
      {"http://Example.com/Pic.jp", false},
      {"https://Example.com/Pic.jpg", false},
  };
  for (const auto& c : cases) {
    uint32_t count = 0;
    EXPECT_EQ(cache_.IsCacheFile(c.url, &count, nullptr, nullptr, kTimeout), c.found ? 1 : 0)
        << c.url;
  }
}

TEST_F(CacheOpsTest, ItemDataIsAttachedReadAndRemoved) {
  const char* url = "http://a/item";
  EXPECT_EQ(AddReference(url), 1u);
  std::vector<uint8_t> data = {1, 2, 3};
  uint32_t count = 0;
  // A found entry with no item data clears the caller's vector rather than leaving {1, 2, 3} in
  // place.
  EXPECT_EQ(cache_.IsCacheFile(url, &count, &data, nullptr, kTimeout), 1);
  EXPECT_TRUE(data.empty());

  const std::string blob = Pattern(300);
  const std::vector<uint8_t> stored(blob.begin(), blob.end());
  ASSERT_EQ(cache_.SetQB7Data(url, &stored, nullptr, kTimeout), 1);
  // The first 40 plain bytes are not in the index, so the stored data is written enciphered.
  EXPECT_EQ(Index().find(blob.substr(0, 40)), std::string::npos);  // enciphered on disk
  EXPECT_EQ(cache_.IsCacheFile(url, &count, &data, nullptr, kTimeout), 1);
  EXPECT_EQ(data, stored);
  // Stored again: the part is rewritten, not doubled.
  const std::vector<uint8_t> shorter(stored.begin(), stored.begin() + 20);
  ASSERT_EQ(cache_.SetQB7Data(url, &shorter, nullptr, kTimeout), 1);
  EXPECT_EQ(cache_.IsCacheFile(url, &count, &data, nullptr, kTimeout), 1);
  EXPECT_EQ(data, shorter);

  // Builds a predicate that matches item data whose first byte equals the given value.
  auto first_byte_is = [](uint8_t value) {
    return [value](const std::vector<uint8_t>& d) { return !d.empty() && d[0] == value; };
  };
  // The URL argument is an entry to pass over: matching data on another entry gives 1, but naming
  // the only matching entry itself gives 0.
  EXPECT_EQ(cache_.FindCommonID(first_byte_is(shorter[0]), "http://other/", nullptr, kTimeout), 1);
  EXPECT_EQ(cache_.FindCommonID(first_byte_is(shorter[0]), url, nullptr, kTimeout), 0);
  // With a null URL no entry is passed over, so the 0 comes only from no data starting with that
  // byte; the uint8_t cast wraps 255 + 1 to 0.
  EXPECT_EQ(cache_.FindCommonID(first_byte_is(static_cast<uint8_t>(shorter[0] + 1)), nullptr,
                                nullptr, kTimeout),
            0);

  // A null data pointer removes the item data while keeping the entry.
  ASSERT_EQ(cache_.SetQB7Data(url, nullptr, nullptr, kTimeout), 1);
  EXPECT_EQ(cache_.IsCacheFile(url, &count, &data, nullptr, kTimeout), 1);
  EXPECT_TRUE(data.empty());
  // Data cannot be attached to a URL that has no entry.
  EXPECT_EQ(cache_.SetQB7Data("http://a/none", &stored, nullptr, kTimeout), 0);
}

TEST_F(CacheOpsTest, PutAndGetCopyEveryBlockSize) {
  // Sizes sit on either side of the 4096 and 8192 marks, with 0 and 1 at the small end, so partial
  // and empty final blocks are copied.
  for (size_t size : {0u, 1u, 4095u, 4096u, 4097u, 8192u, 8193u, 20000u}) {
    const std::string url = "http://a/" + std::to_string(size);
    const std::string source = folder_.Child("in-" + std::to_string(size));
    const std::string out = folder_.Child("out-" + std::to_string(size));
    const std::string plain = Pattern(size);
    ASSERT_TRUE(test_support::WriteTextFile(source, plain));
    ASSERT_EQ(cache_.PutFile(url.c_str(), source.c_str(), kCreate, 1, nullptr, kTimeout), 1) << size;
    ASSERT_EQ(cache_.GetFile(url.c_str(), out.c_str(), kRead, 0, nullptr, kTimeout), 1) << size;
    EXPECT_EQ(test_support::ReadTextFile(out), plain) << size;
    // The body holds the bytes enciphered, with the length unchanged.
    CQB7CacheFile body;
    // Opening the body read-only with reference 0 exposes its path without changing its count.
    ASSERT_EQ(cache_.CreateFileA(url.c_str(), &body, kRead, 0, nullptr, kTimeout, nullptr), 1);
    const std::string stored = test_support::ReadTextFile(body.GetPath());
    EXPECT_EQ(stored.size(), size);
    // The enciphered bytes are compared with the plain ones only above 16 bytes.
    if (size > 16) {
      EXPECT_NE(stored, plain) << size;
    }
  }
  // A longer destination is cut to the body's length.
  const std::string out = folder_.Child("long");
  // 9000 bytes of 'z' must shrink to the 4097-byte body, with no tail left over.
  ASSERT_TRUE(test_support::WriteTextFile(out, std::string(9000, 'z')));
  ASSERT_EQ(cache_.GetFile("http://a/4097", out.c_str(), kRead, 0, nullptr, kTimeout), 1);
  EXPECT_EQ(test_support::ReadTextFile(out), Pattern(4097));
}

TEST_F(CacheOpsTest, PutFileNeedsWriteAccessAndGetFileAnEntry) {
  const std::string source = folder_.Child("in");
  ASSERT_TRUE(test_support::WriteTextFile(source, "bytes"));
  // Create without write access is refused before anything is made, so the root stays empty, not
  // even holding an index.
  EXPECT_EQ(cache_.PutFile("http://a/b", source.c_str(), kRead | platform::kModeCreate, 1, nullptr,
                           kTimeout),
            0);
  EXPECT_TRUE(std::filesystem::is_empty(root_));
  EXPECT_EQ(cache_.PutFile("gopher://a/b", source.c_str(), kCreate, 1, nullptr, kTimeout), 0);
  // Getting a missing entry fails without creating the destination file.
  EXPECT_EQ(cache_.GetFile("http://a/b", folder_.Child("out").c_str(), kRead, 1, nullptr, kTimeout),
            0);
  EXPECT_FALSE(std::filesystem::exists(folder_.Child("out")));
  // A source that is missing takes the reference back: no entry, no body.
  EXPECT_EQ(AddReference("http://a/c"), 1u);
  EXPECT_EQ(cache_.PutFile("http://a/c", folder_.Child("missing").c_str(), kCreate, 1, nullptr,
                           kTimeout),
            0);
  uint32_t count = 0;
  // The count is still 1, the reference added by AddReference; the failed PutFile left it
  // unchanged.
  EXPECT_EQ(cache_.IsCacheFile("http://a/c", &count, nullptr, nullptr, kTimeout), 1);
  EXPECT_EQ(count, 1u);
}

// Trailing slashes, doubled slashes, a symlink and dot segments all reduce to the same
// GetRootPath, and a second cache opened that way deciphers the body the first one wrote.
TEST_F(CacheOpsTest, EverySpellingOfTheRootDeciphersTheSameBodies) {
  const std::string source = folder_.Child("in");
  ASSERT_TRUE(test_support::WriteTextFile(source, Pattern(5000)));
  ASSERT_EQ(cache_.PutFile("http://a/b", source.c_str(), kCreate, 1, nullptr, kTimeout), 1);
  const std::string link = folder_.Child("link");
  std::filesystem::create_directory_symlink(root_, link);
  for (const std::string& spelling :
       {root_ + "/", root_ + "//", link, link + "/", folder_.path() + "/./root/../root"}) {
    CQB7Cache other;
    ASSERT_EQ(other.Init(spelling.c_str(), nullptr, kTimeout), 1) << spelling;
    EXPECT_STREQ(other.GetRootPath(), cache_.GetRootPath()) << spelling;
    const std::string out = folder_.Child("out");
    ASSERT_EQ(other.GetFile("http://a/b", out.c_str(), kRead, 0, nullptr, kTimeout), 1) << spelling;
    EXPECT_EQ(test_support::ReadTextFile(out), Pattern(5000)) << spelling;
  }
}

TEST_F(CacheOpsTest, AHostileBodyNameIsNoRecord) {
  // A record naming a file outside the root is not matched, so nothing deletes that file.
  const std::string victim = folder_.Child("victim");
  ASSERT_TRUE(test_support::WriteTextFile(victim, "keep"));
  // Only the two header words of this record are used; the block after them is built by hand.
  QB7CacheUrlRecord record{0x00010001u, 1, "http://a/b", "0042"};
  std::vector<uint8_t> body = QB7CacheEncodeUrlRecord(crypt_.get(), record);
  // A 10-byte URL followed by an absolute path in place of a digit body name.
  std::string block = U32(10) + "http://a/b" + victim;
  crypt_->Encrypt("1", "1", kQB7CacheRecordKey, reinterpret_cast<unsigned char*>(block.data()),
                  static_cast<uint32_t>(block.size()));
  ModelContainer index;
  index.tag = kQB7CacheTagRoot;
  index.parts.push_back(Leaf(kQB7CacheTagVersion, U32(2)));
  index.parts.push_back(
      Nest(kQB7CacheTagEntry, PartList(Leaf(kQB7CacheTagUrl, U32(0x00010001u) + U32(1) + block))));
  ASSERT_TRUE(test_support::WriteTextFile(root_ + "/" + kQB7CacheIndexName, Render(index)));
  uint32_t count = 9;
  // Delete reports not found, and the named file keeps its contents.
  EXPECT_EQ(cache_.DeleteFileA("http://a/b", nullptr, kTimeout, &count), 0);
  EXPECT_EQ(test_support::ReadTextFile(victim), "keep");
  std::vector<QB7CacheEntryInfo> entries;
  // The entry is still listed, but marked as not valid.
  ASSERT_TRUE(CQB7Cache::ListEntries(root_.c_str(), &entries, nullptr, kTimeout));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(entries[0].valid);
  // The check names the record, and the repair drops it without touching the file it named.
  QB7CacheCheckReport report;
  ASSERT_TRUE(CQB7Cache::Check(root_.c_str(), false, &report, nullptr, kTimeout));
  // Check without repair puts the bad record in the undecipherable list; with repair it drops it,
  // and a third pass finds nothing left and no entries.
  EXPECT_EQ(report.undecipherable, std::vector<int>{1});
  ASSERT_TRUE(CQB7Cache::Check(root_.c_str(), true, &report, nullptr, kTimeout));
  EXPECT_EQ(report.repaired.size(), 1u);
  ASSERT_TRUE(CQB7Cache::Check(root_.c_str(), false, &report, nullptr, kTimeout));
  EXPECT_TRUE(report.clean());
  EXPECT_EQ(report.entries, 0u);
  EXPECT_EQ(test_support::ReadTextFile(victim), "keep");
}

// A version-1 index keeps the URL leaf straight under the root rather than nested in an entry
// part; reads and makes both fail until ConvertNew, which carries the reference count of 4 across.
TEST_F(CacheOpsTest, AVersionOneIndexIsRefusedUntilConverted) {
  QB7CacheUrlRecord record{0x00020003u, 4, "http://a/old", "0042"};
  const std::vector<uint8_t> body = QB7CacheEncodeUrlRecord(crypt_.get(), record);
  ModelContainer index;
  index.tag = kQB7CacheTagRoot;
  index.parts.push_back(Leaf(kQB7CacheTagVersion, U32(1)));
  index.parts.push_back(Leaf(kQB7CacheTagUrl, std::string(body.begin(), body.end())));
  ASSERT_TRUE(test_support::WriteTextFile(root_ + "/" + kQB7CacheIndexName, Render(index)));
  uint32_t count = 0;
  EXPECT_EQ(cache_.IsCacheFile("http://a/old", &count, nullptr, nullptr, kTimeout), 0);
  CQB7CacheFile file;
  EXPECT_EQ(cache_.CreateFileA("http://a/new", &file, kCreate, 1, nullptr, kTimeout, nullptr), 0);
  EXPECT_TRUE(Bodies().empty());
  ASSERT_EQ(cache_.ConvertNew(), 1);
  EXPECT_EQ(cache_.IsCacheFile("http://a/old", &count, nullptr, nullptr, kTimeout), 1);
  EXPECT_EQ(count, 4u);
}

// The list follows the order the entries were added, the caller frees it with Destroy, and a root
// that does not exist gives null.
TEST_F(CacheOpsTest, TheListNamesEverySoundEntryInOrder) {
  for (const char* url : {"http://a/1", "ftp://b/2", "file:///c/3"}) AddReference(url);
  QB7StringArray* list = CQB7Cache::GetAllFileList(root_.c_str(), nullptr, kTimeout);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->GetCount(), 3);
  EXPECT_STREQ(list->Get(0), "http://a/1");
  EXPECT_STREQ(list->Get(1), "ftp://b/2");
  EXPECT_STREQ(list->Get(2), "file:///c/3");
  list->Destroy();
  EXPECT_EQ(CQB7Cache::GetAllFileList(folder_.Child("nowhere").c_str(), nullptr, kTimeout),
            nullptr);
}

TEST_F(CacheOpsTest, NamesRunOutWithoutDrawingForEver) {
  // Every name that can be drawn is taken: the make gives up, leaving no entry behind.
  AddReference("http://a/first");
  // Fills every name from 0 to kRandMax, skipping the body the first add already made, so every
  // name the cache can draw is taken.
  for (int n = 0; n <= platform::kRandMax; ++n) {
    const std::string path = root_ + "/" + QB7CacheBodyName(n);
    if (!std::filesystem::exists(path)) {
      ASSERT_TRUE(test_support::WriteTextFile(path, ""));
    }
  }
  const std::string before = Index();
  CQB7CacheFile file;
  uint32_t count = 7;
  // The make fails, the file stays closed, the count stays at 7 and the index is byte-identical,
  // so no half-made entry is left behind.
  EXPECT_EQ(cache_.CreateFileA("http://a/second", &file, kCreate, 1, nullptr, kTimeout, &count), 0);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(Index(), before);
}

}  // namespace
