/*
 * Exercises CQB7CacheFile against real files in a temporary folder that the fixture makes for each
 * test. The object opens a body by path with QB7File mode and share flags and records the last
 * error after each call. Once open, it can also initialise its CQB7ShareRWLock base under a name
 * derived from the body's path, so every object opened on one body meets at one lock. Close gives
 * that lock up, so the same object can open another body. Separate checks cover the mapping of
 * platform file errors and the reference counting chosen by the object's lifetime.
 */
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/qb7_cache.h"
#include "platform/path.h"
#include "test_support/files.h"

namespace {

// The mode mask most opens use: read-write, create when missing, and no sharing restriction. Tests
// add typeBinary or modeNoTruncate to it where they need them.
constexpr uint32_t kReadWriteCreate =
    QB7File::modeReadWrite | QB7File::modeCreate | QB7File::shareDenyNone;

class CacheFileTest : public ::testing::Test {
 protected:
  // A temporary folder that could not be made stops each test here, before PathOf builds paths
  // under an empty root.
  void SetUp() override { ASSERT_FALSE(folder_.path().empty()); }
  std::string PathOf(const char* name) const { return folder_.Child(name); }

  test_support::TempFolder folder_{"ovalin-cache-file-test"};
};

// Without a file object (never opened) every operation fails with invalidFile and touches nothing.
TEST_F(CacheFileTest, WithoutAFileObjectEverythingFailsWithError6) {
  CQB7CacheFile file;
  char buffer[4] = {};
  FILETIME time{};
  // Each entry pairs a name, printed when a check fails, with a test that the call answers its own
  // failure value: a null path, a zero count or flag, or 0xFFFFFFFF for the length.
  const std::vector<std::pair<const char*, std::function<bool()>>> operations = {
      {"GetPath", [&] { return file.GetPath() == nullptr; }},
      {"Read", [&] { return file.Read(buffer, 4) == 0; }},
      {"Write", [&] { return file.Write(buffer, 4) == 0; }},
      {"Seek", [&] { return file.Seek(1, QB7File::begin) == 0; }},
      {"GetLength", [&] { return file.GetLength() == 0xFFFFFFFFu; }},
      {"SetLength", [&] { return file.SetLength(4) == 0; }},
      {"Flush", [&] { return file.Flush() == 0; }},
      {"GetFileTime", [&] { return file.GetFileTime(&time, &time, &time) == 0; }},
      {"SetFileTime", [&] { return file.SetFileTime(&time, &time, &time) == 0; }},
  };
  for (const auto& [name, failed] : operations) {
    EXPECT_TRUE(failed()) << name;
    // The error is checked after every call, so each operation must set invalidFile itself rather
    // than inherit it from the call before.
    EXPECT_EQ(file.GetLastError(), QB7File::invalidFile) << name;
  }
  EXPECT_EQ(file.IsOpen(), 0);
  file.Close();  // nothing to do
}

TEST_F(CacheFileTest, ReadsWritesAndSeeksAnOpenFile) {
  CQB7CacheFile file;
  const std::string path = PathOf("0042");
  // A read-only open without modeCreate fails on the missing body with fileNotFound. The creating
  // open that follows makes the file and resets the error to none.
  EXPECT_EQ(file.Open(path.c_str(), QB7File::modeRead | QB7File::shareDenyNone), 0);
  EXPECT_EQ(file.GetLastError(), QB7File::fileNotFound);
  ASSERT_EQ(file.Open(path.c_str(), kReadWriteCreate | QB7File::typeBinary), 1);
  EXPECT_EQ(file.GetLastError(), QB7File::none);
  EXPECT_EQ(file.IsOpen(), 1);
  EXPECT_STREQ(file.GetPath(), path.c_str());

  char text[] = "downloaded bytes";
  EXPECT_EQ(file.Write(text, 16), 16u);
  // A zero-byte write answers 0 yet leaves the error at none, so a 0 from Write alone is not a
  // failure.
  EXPECT_EQ(file.Write(text, 0), 0u);
  EXPECT_EQ(file.GetLastError(), QB7File::none);
  EXPECT_EQ(file.GetLength(), 16u);
  // Seek answers the new position: 16 - 5 = 11. The 8-byte read after it gets only the 5 bytes
  // left, and a second read at the end answers 0 without an error.
  EXPECT_EQ(file.Seek(-5, QB7File::end), 11);
  char back[8] = {};
  EXPECT_EQ(file.Read(back, sizeof back), 5u);
  EXPECT_EQ(std::string(back, 5), "bytes");
  EXPECT_EQ(file.Read(back, sizeof back), 0u);  // at the end
  EXPECT_EQ(file.GetLastError(), QB7File::none);

  // Origin 3 is none of begin, current or end. Both it and a negative position from the beginning
  // answer 0 with badSeek, and the next successful seek clears the error.
  EXPECT_EQ(file.Seek(3, 3), 0);
  EXPECT_EQ(file.GetLastError(), QB7File::badSeek);
  EXPECT_EQ(file.Seek(-1, QB7File::begin), 0);
  EXPECT_EQ(file.GetLastError(), QB7File::badSeek);
  EXPECT_EQ(file.Seek(2, QB7File::begin), 2);
  EXPECT_EQ(file.GetLastError(), QB7File::none);  // reset by the success
  EXPECT_EQ(file.Seek(2, QB7File::current), 4);

  // Cuts the 16-byte file down to 4 bytes.
  EXPECT_EQ(file.SetLength(4), 1);
  EXPECT_EQ(file.GetLength(), 4u);
  EXPECT_EQ(file.Flush(), 1);

  // Only the access and write times are set; the null creation pointer leaves the creation time
  // alone.
  FILETIME access{0x12345678u, 0x01d00000u}, write{0x9abcdef0u, 0x01d10000u};
  EXPECT_EQ(file.SetFileTime(nullptr, &access, &write), 1);
  FILETIME creation{}, access_back{}, write_back{};
  EXPECT_EQ(file.GetFileTime(&creation, &access_back, &write_back), 1);
  // Kept to the file system's resolution (at least microseconds).
  EXPECT_EQ(access_back.dwHighDateTime, access.dwHighDateTime);
  // The difference is unsigned and must stay under 10 units of 100 ns. That allows a time rounded
  // down to microsecond resolution, but not one rounded up.
  EXPECT_LT(access.dwLowDateTime - access_back.dwLowDateTime, 10u);
  EXPECT_EQ(write_back.dwHighDateTime, write.dwHighDateTime);
  EXPECT_LT(write.dwLowDateTime - write_back.dwLowDateTime, 10u);

  file.Close();
  EXPECT_EQ(file.IsOpen(), 0);
  // A second Close does nothing. Afterwards GetPath gives an empty string, where an object that
  // was never opened gives null.
  file.Close();
  EXPECT_EQ(file.Read(back, 1), 0u);  // the file object stays, closed
  EXPECT_EQ(file.GetLastError(), QB7File::invalidFile);
  EXPECT_STREQ(file.GetPath(), "");
}

TEST_F(CacheFileTest, GetPathIsTheFullPath) {
  const std::string saved = platform::GetCurrentDirectory();
  // Changes the process's working directory so that "./31337" resolves inside the temporary
  // folder. The directory is restored before the ASSERT, so a failed open cannot leave it changed
  // for later tests.
  ASSERT_TRUE(platform::SetCurrentDirectory(folder_.path()));
  CQB7CacheFile file;
  const bool opened = file.Open("./31337", kReadWriteCreate) == 1;
  platform::SetCurrentDirectory(saved);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(file.GetPath()), PathOf("31337"));
}

TEST_F(CacheFileTest, SharingIsEnforcedBetweenOpens) {
  const std::string path = PathOf("0007");
  CQB7CacheFile writer, reader;
  // The exclusive open makes the reader's open fail with sharingViolation until the writer closes.
  // The reader, opened read-only, then gets accessDenied when it writes.
  ASSERT_EQ(writer.Open(path.c_str(), QB7File::modeReadWrite | QB7File::modeCreate |
                                          QB7File::shareExclusive),
            1);
  EXPECT_EQ(reader.Open(path.c_str(), QB7File::modeRead | QB7File::shareDenyNone), 0);
  EXPECT_EQ(reader.GetLastError(), QB7File::sharingViolation);
  writer.Close();
  EXPECT_EQ(reader.Open(path.c_str(), QB7File::modeRead | QB7File::shareDenyNone), 1);
  char byte;
  EXPECT_EQ(reader.Write(&byte, 1), 0u);
  EXPECT_EQ(reader.GetLastError(), QB7File::accessDenied);
}

// Each body file carries its own lock, named after the body's path, shared by its openers.
TEST_F(CacheFileTest, BodiesCarryTheirOwnLock) {
  const std::string path = PathOf("0042");
  char name[260];
  // Both objects initialise their CQB7ShareRWLock base with the same table, slot count and the
  // name derived from the body's path, so they share one lock. While the writer holds it, the
  // reader's Lock answers 0; after Unlock it answers 1.
  ASSERT_TRUE(CQB7ShareRWLock::CreateQB7DBShareName(path.c_str(), name, sizeof name));
  CQB7CacheFile writer, reader;
  for (CQB7CacheFile* file : {&writer, &reader}) {
    ASSERT_EQ(file->Open(path.c_str(), kReadWriteCreate | QB7File::modeNoTruncate), 1);
    ASSERT_EQ(file->CQB7ShareRWLock::Init(kQB7ShareLockTableName, kQB7ShareLockSlotCount, name), 0u);
  }
  CQB7WriteLock writing(&writer, 1);
  ASSERT_TRUE(writing.IsHeld());
  CQB7ReadLock reading(&reader, 0);
  EXPECT_EQ(reading.Lock(0, nullptr, 0), 0);
  writing.Unlock();
  EXPECT_EQ(reading.Lock(0, nullptr, 0), 1);
}

// An object is used for one body after another: Close gives up the body's lock (and gives back
// what the object still held of it), so the next Open can initialise the lock of the next body.
TEST_F(CacheFileTest, AClosedObjectOpensAgainUnderTheLockOfItsNextBody) {
  const std::string first = PathOf("0042"), second = PathOf("0043");
  char first_name[260], second_name[260];
  ASSERT_TRUE(CQB7ShareRWLock::CreateQB7DBShareName(first.c_str(), first_name, 260));
  ASSERT_TRUE(CQB7ShareRWLock::CreateQB7DBShareName(second.c_str(), second_name, 260));
  // modeNoTruncate keeps a body that is already there. The helper counts as success only when both
  // the open and the lock initialisation succeed.
  auto open = [&](CQB7CacheFile& file, const std::string& path, const char* name) {
    return file.Open(path.c_str(), kReadWriteCreate | QB7File::modeNoTruncate) == 1 &&
           file.CQB7ShareRWLock::Init(kQB7ShareLockTableName, kQB7ShareLockSlotCount, name) == 0;
  };
  // Runs the same scenario twice, closing the object once while it holds the write lock and once
  // while it holds the read lock.
  for (const bool writing : {true, false}) {
    SCOPED_TRACE(writing ? "closed while writing" : "closed while reading");
    CQB7CacheFile file;
    ASSERT_TRUE(open(file, first, first_name));
    if (writing) {
      ASSERT_EQ(file.AcquireWriteLock(), 0u);
    } else {
      ASSERT_EQ(file.AcquireReadLock(), 0u);
    }
    file.Close();
    EXPECT_EQ(file.IsOpen(), 0);
    EXPECT_STREQ(file.GetPath(), "");  // the file object stays; no file is open

    // Nothing of the first body's lock is left held.
    CQB7CacheFile other;
    // A fresh object on the first body takes the write lock at once, which only works if Close
    // released everything the closed object held.
    ASSERT_TRUE(open(other, first, first_name));
    CQB7WriteLock others(&other, 0);
    EXPECT_EQ(others.Lock(0, nullptr, 0), 1);

    // The same object opens the next body under that body's lock.
    ASSERT_TRUE(open(file, second, second_name));
    EXPECT_STREQ(file.GetPath(), second.c_str());
    CQB7WriteLock mine(&file, 1);
    ASSERT_TRUE(mine.IsHeld());
    CQB7CacheFile third;
    ASSERT_TRUE(open(third, second, second_name));
    CQB7WriteLock thirds(&third, 0);
    EXPECT_EQ(thirds.Lock(0, nullptr, 0), 0);
  }
}

TEST(CacheFileErrors, PlatformErrorsTranslate) {
  using platform::FileError;
  // Each platform error maps to the QB7File code of the same name. Values outside the enumeration,
  // such as 99 and -3, map to generic.
  const std::pair<FileError, QB7File::Error> cases[] = {
      {FileError::kNone, QB7File::none},
      {FileError::kGeneric, QB7File::generic},
      {FileError::kFileNotFound, QB7File::fileNotFound},
      {FileError::kBadPath, QB7File::badPath},
      {FileError::kTooManyOpenFiles, QB7File::tooManyOpenFiles},
      {FileError::kAccessDenied, QB7File::accessDenied},
      {FileError::kInvalidFile, QB7File::invalidFile},
      {FileError::kDirectoryFull, QB7File::directoryFull},
      {FileError::kBadSeek, QB7File::badSeek},
      {FileError::kHardIO, QB7File::hardIO},
      {FileError::kSharingViolation, QB7File::sharingViolation},
      {FileError::kLockViolation, QB7File::lockViolation},
      {FileError::kDiskFull, QB7File::diskFull},
      {FileError::kEndOfFile, QB7File::endOfFile},
      {static_cast<FileError>(99), QB7File::generic},
      {static_cast<FileError>(-3), QB7File::generic},
  };
  for (const auto& [error, expected] : cases) {
    EXPECT_EQ(CQB7CacheFile::TranslateFileError(error), expected) << static_cast<int>(error);
  }
}

// A kCounted object gains one reference for each successful QueryInterface, and it leaves the live
// count only on the last Destroy. A kUncounted object keeps a count of 0, and Destroy through its
// interface does not remove it.
TEST(CacheFileObjects, CountsReferencesOnlyWithTheHeapFlag) {
  qb7::LiveObjects live;
  auto* counted = new CQB7CacheFile(qb7::Lifetime::kCounted, &live);
  QB7Base* first = nullptr;
  QB7Base* second = nullptr;
  ASSERT_TRUE(counted->QueryInterface("QB7File", &first));
  ASSERT_TRUE(counted->QueryInterface("QB7File", &second));
  // GetQB7InterfacePtr gives the same pointer that QueryInterface handed out, and null for a null
  // object.
  EXPECT_EQ(first, static_cast<QB7Base*>(CQB7CacheFile::GetQB7InterfacePtr(counted)));
  EXPECT_EQ(counted->ref_count(), 2);
  QB7Base* other = first;
  // An unknown interface name fails, sets the out pointer to null even though it held a value, and
  // leaves the count unchanged.
  EXPECT_FALSE(counted->QueryInterface("QB7Base", &other));
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(counted->ref_count(), 2);
  EXPECT_EQ(live.Count(), 1);
  first->Destroy();
  EXPECT_EQ(live.Count(), 1);
  second->Destroy();
  EXPECT_EQ(live.Count(), 0);

  EXPECT_EQ(CQB7CacheFile::GetQB7InterfacePtr(nullptr), nullptr);
  CQB7CacheFile member(qb7::Lifetime::kUncounted, &live);
  QB7Base* view = nullptr;
  ASSERT_TRUE(member.QueryInterface("QB7File", &view));
  EXPECT_EQ(member.ref_count(), 0);
  view->Destroy();
  EXPECT_EQ(live.Count(), 1);
}

}  // namespace
