/*
 * Tests CQB7Cache and CQB7CacheIndex on a temporary root: the index path, Init and Uninit, and the
 * cache-wide lock that several cache objects share. ConvertNew upgrades a version 1 index in place
 * by wrapping each long enough URL record in an entry, and leaves every other index as it is. The
 * index, opened while the cache lock is held, reads and writes its version part and reaches the
 * file only through Commit. The part_model helpers render the expected index bytes, so the tests
 * compare files byte for byte.
 */
#include "cache/qb7_cache.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/divide_part_devices.h"
#include "cache/qb7_cache_index.h"
#include "part_model.h"
#include "test_support/files.h"

namespace {

using namespace part_test;

// A tag that the conversion must carry across unchanged.
constexpr uint32_t kOther = DividePartTag("ELSE");

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    root_ = folder_.path();
  }

  // The index is always the file qb7Cache.dat in the root. The tests write and read its raw bytes,
  // so they see exactly what the cache left there.
  std::string IndexFile() const { return folder_.Child("qb7Cache.dat"); }
  void WriteIndex(const std::string& bytes) const {
    ASSERT_TRUE(test_support::WriteTextFile(IndexFile(), bytes));
  }
  std::string ReadIndex() const { return test_support::ReadTextFile(IndexFile()); }

  test_support::TempFolder folder_{"ovalin-cache-test"};
  std::filesystem::path root_;
};

// A URL record as the cache keeps it: entry key, reference count, enciphered block.
std::string Record(uint32_t key, uint32_t references, const std::string& block) {
  // Each record is the 4-byte key, the 4-byte count and then the block. With the 5-byte block
  // "third" that makes 13 bytes, which the conversion accepts; the 12-byte record below is refused
  // as too short.
  return U32(key) + U32(references) + block;
}

// The version leaf is always the first part of the root; the entries follow it in the order given.
ModelContainer Index(uint32_t version, std::vector<ModelPart> entries) {
  ModelContainer model;
  model.tag = kQB7CacheTagRoot;
  model.parts.push_back(Leaf(kQB7CacheTagVersion, U32(version)));
  for (ModelPart& entry : entries) model.parts.push_back(std::move(entry));
  return model;
}

ModelPart Entry(const std::string& record) {
  // A version 2 entry nests its URL leaf inside an entry part; version 1 kept URL leaves directly
  // in the root.
  return Nest(kQB7CacheTagEntry, PartList(Leaf(kQB7CacheTagUrl, record)));
}

TEST(CacheIndexPath, JoinsTheRootAndTheIndexName) {
  const struct {
    std::string root;
    std::string path;
  } cases[] = {
      {"/var/cache/ovalin", "/var/cache/ovalin/qb7Cache.dat"},
      {"/var/cache/ovalin/", "/var/cache/ovalin/qb7Cache.dat"},
      {"C:\\Cache\\", "C:\\Cache\\qb7Cache.dat"},
      {"", "/qb7Cache.dat"},
      // The last character is a double-byte one whose second byte is 0x5C, not a separator.
      {"/cache/\x95\x5c", "/cache/\x95\x5c/qb7Cache.dat"},
      {"/cache/\x95\x5c\\", "/cache/\x95\x5c\\qb7Cache.dat"},
  };
  // A separator is added only when the root does not already end in one. An empty root gives
  // "/qb7Cache.dat", and a 0x5C that is the second byte of a double-byte character does not count
  // as a separator.
  for (const auto& c : cases) EXPECT_EQ(CQB7Cache::IndexPath(c.root.c_str()), c.path) << c.root;
}

TEST_F(CacheTest, InitKeepsTheRootUntilUninit) {
  CQB7Cache cache;
  EXPECT_EQ(cache.IsInit(), 0);
  EXPECT_EQ(cache.GetRootPath(), nullptr);
  const std::string root = root_.string();
  // A second Init without Uninit answers 0 and keeps the first root. Uninit clears the root to
  // null, and after it Init succeeds again.
  ASSERT_EQ(cache.Init(root.c_str(), nullptr, 5000), 1);
  EXPECT_EQ(cache.IsInit(), 1);
  EXPECT_STREQ(cache.GetRootPath(), root.c_str());
  EXPECT_EQ(cache.Init(root.c_str(), nullptr, 5000), 0);  // once only
  EXPECT_STREQ(cache.GetRootPath(), root.c_str());
  cache.Uninit();
  EXPECT_EQ(cache.IsInit(), 0);
  EXPECT_EQ(cache.GetRootPath(), nullptr);
  EXPECT_EQ(cache.Init(root.c_str(), nullptr, 5000), 1);

  // The lock name needs the root's folder.
  CQB7Cache nowhere;
  EXPECT_EQ(nowhere.Init((root + "/missing/cache").c_str(), nullptr, 5000), 0);
  EXPECT_EQ(nowhere.IsInit(), 0);
  // A null root also fails.
  EXPECT_EQ(nowhere.Init(nullptr, nullptr, 5000), 0);
}

// Two cache objects on one root meet at one lock, however the root is spelt.
TEST_F(CacheTest, CachesOnOneRootShareTheLock) {
  CQB7Cache first, second;
  ASSERT_EQ(first.Init(root_.string().c_str(), nullptr, 5000), 1);
  // The root with "//" added still reaches the first cache's lock, so the second cache's write
  // lock fails while the first holds its own.
  ASSERT_EQ(second.Init((root_.string() + "//").c_str(), nullptr, 5000), 1);
  CQB7WriteLock held(&first, 1);
  ASSERT_TRUE(held.IsHeld());
  CQB7WriteLock waiting(&second, 0);
  EXPECT_EQ(waiting.Lock(0, nullptr, 50), 0);
}

TEST_F(CacheTest, ConvertNewLeavesARootWithoutIndexAlone) {
  CQB7Cache cache;
  ASSERT_EQ(cache.Init(root_.string().c_str(), nullptr, 5000), 1);
  // With no index at all, ConvertNew answers 1 and creates nothing in the root.
  EXPECT_EQ(cache.ConvertNew(), 1);
  EXPECT_TRUE(std::filesystem::is_empty(root_));
  // An empty index file is no index yet either, and stays empty.
  WriteIndex("");
  EXPECT_EQ(cache.ConvertNew(), 1);
  EXPECT_EQ(std::filesystem::file_size(IndexFile()), 0u);
}

TEST_F(CacheTest, ConvertNewWrapsVersionOneRecordsInEntries) {
  const std::string records[] = {Record(0x11112222, 1, "first record bytes"),
                                 Record(0x33334444, 7, std::string(300, '\x5a')),
                                 Record(0x55556666, 2, "third")};
  ModelContainer old_index = Index(1, {});
  old_index.parts.push_back(Leaf(kQB7CacheTagUrl, records[0]));
  old_index.parts.push_back(Leaf(kOther, "passed over"));
  old_index.parts.push_back(Leaf(kQB7CacheTagUrl, records[1]));
  // The order of parts is kept. The foreign leaf and the too-short URL leaf stay bare, each long
  // enough URL leaf becomes an entry, and the version becomes 2.
  old_index.parts.push_back(Leaf(kQB7CacheTagUrl, std::string(12, 'x')));  // too short for a URL
  old_index.parts.push_back(Leaf(kQB7CacheTagUrl, records[2]));
  WriteIndex(Render(old_index));

  CQB7Cache cache;
  ASSERT_EQ(cache.Init(root_.string().c_str(), nullptr, 5000), 1);
  ASSERT_EQ(cache.ConvertNew(), 1);

  ModelContainer expected = Index(2, {});
  expected.parts.push_back(Entry(records[0]));
  expected.parts.push_back(Leaf(kOther, "passed over"));
  expected.parts.push_back(Entry(records[1]));
  expected.parts.push_back(Leaf(kQB7CacheTagUrl, std::string(12, 'x')));
  expected.parts.push_back(Entry(records[2]));
  EXPECT_EQ(ReadIndex(), Render(expected));

  // A current index stays as it is.
  EXPECT_EQ(cache.ConvertNew(), 1);
  EXPECT_EQ(ReadIndex(), Render(expected));
}

TEST_F(CacheTest, ConvertNewFailsOnIndexesItCannotRead) {
  std::string wide_header = Render(Index(1, {}));
  // Setting the first byte to 24 makes the header declare a 24-byte size. Every case must fail
  // with 0 and leave the file byte for byte as it was.
  wide_header[0] = 24;
  ModelContainer foreign = Index(1, {});
  foreign.tag = DividePartTag("QBDB");
  ModelContainer no_version = Index(1, {});
  no_version.parts[0].tag = kOther;
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"24-byte container header", wide_header},
      {"another root tag", Render(foreign)},
      {"version 0", Render(Index(0, {}))},
      {"first part is not the version", Render(no_version)},
      {"truncated", Render(Index(1, {})).substr(0, 30)},
  };
  CQB7Cache cache;
  ASSERT_EQ(cache.Init(root_.string().c_str(), nullptr, 5000), 1);
  for (const auto& c : cases) {
    WriteIndex(c.bytes);
    EXPECT_EQ(cache.ConvertNew(), 0) << c.what;
    EXPECT_EQ(ReadIndex(), c.bytes) << c.what;
  }
  // The lock was given back every time.
  CQB7WriteLock lock(&cache, 0);
  EXPECT_EQ(lock.Lock(0, nullptr, 0), 1);
}

TEST_F(CacheTest, OpeningTheIndexMakesOrChecksTheRoot) {
  CQB7Cache cache;
  ASSERT_EQ(cache.Init(root_.string().c_str(), nullptr, 5000), 1);
  // The write lock is held for the whole test, because index parts are read and changed only under
  // the cache lock.
  CQB7WriteLock lock(&cache, 1);
  {
    CQB7CacheIndex index(&cache);
    EXPECT_FALSE(index.Open(IndexFile(), false));  // only a creating open makes the file
  }
  EXPECT_TRUE(std::filesystem::is_empty(root_));
  {
    CQB7CacheIndex index(&cache);
    ASSERT_TRUE(index.Open(IndexFile(), true));
    EXPECT_EQ(index.root().GetCount(), 0);
    uint32_t version = 0;
    // A newly made index has no parts, so reading the version throws kIndexRange until a version
    // part is inserted at position 0.
    EXPECT_EQ(CodeOf([&] { index.ReadVersion(&version); }), CDividePartException::kIndexRange);
    index.root().Insert(0, kQB7CacheTagVersion, 0);
    index.WriteVersion(kQB7CacheVersion);
    ASSERT_TRUE(index.Commit());
  }
  // The committed file equals a rendered version 2 index, so kQB7CacheVersion is 2.
  EXPECT_EQ(ReadIndex(), Render(Index(2, {})));
  {
    // Changes given up without Commit never reach the file.
    CQB7CacheIndex index(&cache);
    ASSERT_TRUE(index.Open(IndexFile(), true));
    // The index is destroyed without Commit, so the file keeps version 2.
    index.root().Insert(-1, kQB7CacheTagEntry, 0);
    index.WriteVersion(7);
  }
  EXPECT_EQ(ReadIndex(), Render(Index(2, {})));
  {
    // A creating open keeps what is there.
    CQB7CacheIndex index(&cache);
    ASSERT_TRUE(index.Open(IndexFile(), true));
    uint32_t version = 0;
    ASSERT_TRUE(index.ReadVersion(&version));
    EXPECT_EQ(version, 2u);
  }
  // Short version parts give the bytes they have; a first part of another tag is no version.
  ModelContainer short_version = Index(0, {});
  // A one-byte version body reads as that byte's value, 7.
  short_version.parts[0].body = "\x07";
  ModelContainer no_version = Index(2, {});
  no_version.parts[0].tag = kOther;
  std::string wide = Render(Index(2, {}));
  wide[0] = 24;
  ModelContainer foreign = Index(2, {});
  foreign.tag = DividePartTag("QBDB");
  const struct {
    const char* what;
    std::string bytes;
    int open_code;   // -1: opens
    bool has_version;
    uint32_t version;
  } cases[] = {
      {"one-byte version", Render(short_version), -1, true, 7},
      {"no version part", Render(no_version), -1, false, 0},
      {"24-byte header", wide, CDividePartException::kBadHeaderSize, false, 0},
      {"another root tag", Render(foreign), CDividePartException::kShortRead, false, 0},
  };
  for (const auto& c : cases) {
    WriteIndex(c.bytes);
    CQB7CacheIndex index(&cache);
    int code = -1;
    // Open either returns or throws CDividePartException. The code stays -1 only when it returns,
    // and the version checks run only in that case.
    try {
      ASSERT_TRUE(index.Open(IndexFile(), false));
    } catch (const CDividePartException& e) {
      code = e.code();
    }
    EXPECT_EQ(code, c.open_code) << c.what;
    if (code != -1) continue;
    uint32_t version = 0;
    EXPECT_EQ(index.ReadVersion(&version), c.has_version) << c.what;
    if (c.has_version) {
      EXPECT_EQ(version, c.version) << c.what;
    }
  }
}

// Entry operations refuse an index older than version 2: it has to be converted first.
TEST_F(CacheTest, OnlyAnIndexOfVersion2OrLaterIsCurrent) {
  CQB7Cache cache;
  ASSERT_EQ(cache.Init(root_.string().c_str(), nullptr, 5000), 1);
  CQB7WriteLock lock(&cache, 1);
  ModelContainer short_two = Index(0, {});
  short_two.parts[0].body = "\x02";
  ModelContainer no_version = Index(2, {});
  no_version.parts[0].tag = kOther;
  const struct {
    const char* what;
    ModelContainer model;
    bool current;
  } cases[] = {
      {"version 0", Index(0, {}), false},
      {"version 1", Index(1, PartList(Entry(Record(1, 1, std::string(8, 'x'))))), false},
      {"version 2", Index(2, {}), true},
      {"version 3", Index(3, {}), true},
      {"a one-byte 2", std::move(short_two), true},
      {"no version part", std::move(no_version), false},
  };
  for (const auto& c : cases) {
    WriteIndex(Render(c.model));
    CQB7CacheIndex index(&cache);
    ASSERT_TRUE(index.Open(IndexFile(), false)) << c.what;
    // Versions 0 and 1 are not current; 2, 3 and a one-byte 2 are. A first part of another tag
    // gives false rather than an exception.
    EXPECT_EQ(index.HasCurrentVersion(), c.current) << c.what;
  }
  ModelContainer bare;
  bare.tag = kQB7CacheTagRoot;
  WriteIndex(Render(bare));
  CQB7CacheIndex empty(&cache);
  ASSERT_TRUE(empty.Open(IndexFile(), false));
  // A root with no parts at all throws kIndexRange instead of answering.
  EXPECT_EQ(CodeOf([&] { empty.HasCurrentVersion(); }), CDividePartException::kIndexRange);
}

// The container classes see the cache's lock as it is held.
TEST_F(CacheTest, ContainersCheckTheSharedLock) {
  CQB7Cache cache;
  ASSERT_EQ(cache.Init(root_.string().c_str(), nullptr, 5000), 1);
  // CDividePartShareLock makes the container consult the cache's lock. With no lock held, every
  // access throws kNotLocked. A read lock allows Open and GetCount but not Insert, and a write
  // lock allows Insert.
  CDividePartShareLock check(&cache);
  DividePartMemory device(Render(Index(2, {})));
  CDividePartFile root;
  root.Attach(&device, &check);
  EXPECT_EQ(CodeOf([&] { root.Open(); }), CDividePartException::kNotLocked);
  {
    CQB7ReadLock read(&cache, 1);
    ASSERT_TRUE(read.IsHeld());
    root.Open(kQB7CacheTagRoot);
    EXPECT_EQ(root.GetCount(), 1);
    EXPECT_EQ(CodeOf([&] { root.Insert(-1, kOther, 0); }), CDividePartException::kNotLocked);
  }
  // After the read lock is released, even GetCount throws, so each access checks the lock again.
  EXPECT_EQ(CodeOf([&] { root.GetCount(); }), CDividePartException::kNotLocked);
  {
    CQB7WriteLock write(&cache, 1);
    ASSERT_TRUE(write.IsHeld());
    root.Insert(-1, kOther, 0);
    EXPECT_EQ(root.GetCount(), 2);
  }
  EXPECT_EQ(CodeOf([&] { root.Insert(-1, kOther, 0); }), CDividePartException::kNotLocked);
}

}  // namespace
