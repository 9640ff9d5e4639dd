/*
 * Tests File in a temporary folder: the sharing table between two opens, in one process and across
 * a helper process, and races for exclusive opens. It checks that sharing ends on close, exit,
 * kill or reopen and follows a move. It also covers creation and truncation rules, error numbers,
 * errno mapping, reading, writing, seeking, lengths, access checks, file times, system-code-page
 * paths and close-on-exec. HelperChild runs PLATFORM_TEST_HELPER with "file-open" and reads one
 * line holding the error number of the child's own open.
 */
#include "platform/file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_support/child_process.h"
#include "test_support/files.h"

namespace platform {
namespace {

// Seek takes its origin as a plain uint32_t, so the enum values are cast once here;
// BadSeekLeavesThePosition also passes values outside them.
constexpr uint32_t kBegin = static_cast<uint32_t>(SeekOrigin::kBegin);
constexpr uint32_t kCurrent = static_cast<uint32_t>(SeekOrigin::kCurrent);
constexpr uint32_t kEnd = static_cast<uint32_t>(SeekOrigin::kEnd);

// Splits a 64-bit count of 100 ns units into FILETIME's low and high 32-bit halves; ValueOf joins
// them back.
FILETIME FileTimeFromValue(uint64_t value) {
  return FILETIME{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}
uint64_t ValueOf(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

class FileTest : public ::testing::Test {
 protected:
  // Every test writes into the temporary folder, so an empty path stops the test here.
  void SetUp() override { ASSERT_FALSE(folder_.path().empty()); }

  std::string PathOf(const std::string& name) const { return folder_.Child(name); }

  static void WriteBytes(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(test_support::WriteTextFile(path, bytes));
  }
  static std::string ReadBytes(const std::string& path) { return test_support::ReadTextFile(path); }

  test_support::TempFolder folder_{"ovalin-file-test"};
  // Declared after folder_, and members are initialised in declaration order, so it binds to an
  // already built folder.
  const std::string& dir_ = folder_.path();
};

// A helper process that opens a file with a mode and holds it until we let it go.
class HelperChild {
 public:
  HelperChild(const std::string& path, uint32_t mode) {
    // A helper that does not start, or answers kNoAnswer, leaves answer_ at −1. Otherwise atoi
    // turns the line into the error number, which the tests require to be 0 before going on.
    if (!child_.Start(PLATFORM_TEST_HELPER, {"file-open", path, std::to_string(mode)})) return;
    const std::string line = child_.ReadLine();
    if (line != test_support::kNoAnswer) answer_ = std::atoi(line.c_str());
  }

  // The file error number of the child's open, or -1 when it never answered.
  int answer() const { return answer_; }

  // Lets the child close its file and exit, and waits for it.
  void Release() { child_.Finish(); }

  void Kill() { child_.Kill(); }

 private:
  test_support::ChildProcess child_;
  int answer_ = -1;
};

// Every access with every sharing mode, and whether a second open may join a first.
struct NamedMode {
  const char* name;
  uint32_t mode;
};
const NamedMode kModes[] = {
    {"R/none", kModeRead | kShareDenyNone},
    {"R/denyW", kModeRead | kShareDenyWrite},
    {"R/denyR", kModeRead | kShareDenyRead},
    {"R/excl", kModeRead | kShareExclusive},
    {"W/none", kModeWrite | kShareDenyNone},
    {"W/denyW", kModeWrite | kShareDenyWrite},
    {"W/denyR", kModeWrite | kShareDenyRead},
    {"W/excl", kModeWrite | kShareExclusive},
    {"RW/none", kModeReadWrite | kShareDenyNone},
    {"RW/denyW", kModeReadWrite | kShareDenyWrite},
    {"RW/denyR", kModeReadWrite | kShareDenyRead},
    {"RW/excl", kModeReadWrite | kShareExclusive},
};
// Row: the first open; column: the second, in the order of kModes. 'y' = allowed, '.' = sharing
// violation.
const char* const kAllowed[] = {
    "yy..yy..yy..",  // R/none
    "yy..........",  // R/denyW
    "....yy......",  // R/denyR
    "............",  // R/excl
    "y.y.y.y.y.y.",  // W/none
    "y.y.........",  // W/denyW
    "....y.y.....",  // W/denyR
    "............",  // W/excl
    "y...y...y...",  // RW/none
    "y...........",  // RW/denyW
    "....y.......",  // RW/denyR
    "............",  // RW/excl
};
constexpr size_t kModeCount = std::size(kModes);

// Opens `path` with each mode as a second open and checks the table's row `first`.
void CheckSecondOpens(const std::string& path, size_t first) {
  for (size_t second = 0; second < kModeCount; ++second) {
    SCOPED_TRACE(std::string(kModes[first].name) + " then " + kModes[second].name);
    File file;
    // The table keeps one rule: a second open is allowed only when neither open's access is denied
    // by the other's sharing. First R/none then W/denyW is 'y' because the first shares writing
    // and does not write itself.
    const bool allowed = kAllowed[first][second] == 'y';
    EXPECT_EQ(file.Open(path, kModes[second].mode), allowed);
    EXPECT_EQ(file.LastError(), allowed ? FileError::kNone : FileError::kSharingViolation);
  }
}

TEST_F(FileTest, SharingTableWithinOneProcess) {
  const std::string path = PathOf("shared.dat");
  WriteBytes(path, "x");
  for (size_t first = 0; first < kModeCount; ++first) {
    File holder;
    // holder is local to the loop body, so each row's open goes out of scope before the next row
    // starts.
    ASSERT_TRUE(holder.Open(path, kModes[first].mode)) << kModes[first].name;
    CheckSecondOpens(path, first);
  }
}

TEST_F(FileTest, SharingTableAcrossProcesses) {
  const std::string path = PathOf("shared.dat");
  WriteBytes(path, "x");
  for (size_t first = 0; first < kModeCount; ++first) {
    // A fresh child for each row; its answer of 0 means it holds the file, and the same table row
    // must hold across processes.
    HelperChild holder(path, kModes[first].mode);
    ASSERT_EQ(holder.answer(), 0) << kModes[first].name;
    CheckSecondOpens(path, first);
  }
}

TEST_F(FileTest, ChildIsRefusedWhatWeDeny) {
  const std::string path = PathOf("shared.dat");
  WriteBytes(path, "x");
  File holder;
  ASSERT_TRUE(holder.Open(path, kModeRead | kShareDenyWrite));
  // While the parent denies writing, the child's write open gets a nonzero error number and its
  // read open gets 0.
  EXPECT_EQ(HelperChild(path, kModeWrite | kShareDenyNone).answer(), 10);
  EXPECT_EQ(HelperChild(path, kModeRead | kShareDenyNone).answer(), 0);
}

// Test and take are one step: of two opens that race for a file exclusively, exactly one wins.
TEST_F(FileTest, RacingExclusiveOpensHaveOneWinner) {
  const std::string path = PathOf("race.dat");
  WriteBytes(path, "x");
  constexpr int kRounds = 3000;
  // `start` lines up both opens of a round, and `done` keeps the winner's file open until the
  // other thread has tried. Each File leaves scope before the next `start`, so every round begins
  // with no holder.
  std::barrier start(2), done(2);
  std::atomic<int> wins[kRounds] = {};
  auto racer = [&] {
    for (int round = 0; round < kRounds; ++round) {
      File file;
      start.arrive_and_wait();
      if (file.Open(path, kModeReadWrite | kShareExclusive)) wins[round]++;
      done.arrive_and_wait();
    }
  };
  std::thread other(racer);
  racer();
  other.join();
  for (int round = 0; round < kRounds; ++round) EXPECT_EQ(wins[round], 1) << "round " << round;
}

TEST_F(FileTest, CompatSharingIsExclusive) {
  const std::string path = PathOf("compat.dat");
  WriteBytes(path, "x");
  {
    File first, second;
    // Compat sharing refuses even a deny-none reader after it, and a compat open is refused while
    // a deny-none reader holds the file.
    ASSERT_TRUE(first.Open(path, kModeRead | kShareCompat));
    EXPECT_FALSE(second.Open(path, kModeRead | kShareDenyNone));
    EXPECT_EQ(second.LastError(), FileError::kSharingViolation);
  }
  File first, second;
  ASSERT_TRUE(first.Open(path, kModeRead | kShareDenyNone));
  EXPECT_FALSE(second.Open(path, kModeRead | kShareCompat));
  EXPECT_EQ(second.LastError(), FileError::kSharingViolation);
}

TEST_F(FileTest, SharingFollowsTheFileNotItsName) {
  const std::string path = PathOf("real.dat");
  const std::string link = PathOf("link.dat");
  WriteBytes(path, "x");
  // The second open goes through a symlink and is still refused, so sharing is tracked per file,
  // not per path string.
  std::filesystem::create_symlink(path, link);
  File first, second;
  ASSERT_TRUE(first.Open(path, kModeRead | kShareExclusive));
  EXPECT_FALSE(second.Open(link, kModeRead | kShareDenyNone));
  EXPECT_EQ(second.LastError(), FileError::kSharingViolation);
}

TEST_F(FileTest, ClosingTheFirstOpenLiftsTheRestriction) {
  const std::string path = PathOf("lift.dat");
  WriteBytes(path, "x");
  File first, second;
  ASSERT_TRUE(first.Open(path, kModeReadWrite | kShareExclusive));
  EXPECT_FALSE(second.Open(path, kModeRead | kShareDenyNone));
  first.Close();
  EXPECT_TRUE(second.Open(path, kModeRead | kShareDenyNone));
  second.Close();

  // Reopening one File on another path lets go of the first file.
  ASSERT_TRUE(first.Open(path, kModeReadWrite | kShareExclusive));
  WriteBytes(PathOf("other.dat"), "y");
  // Reopening `first` on other.dat must drop its exclusive hold on lift.dat, as the next open of
  // `second` shows.
  ASSERT_TRUE(first.Open(PathOf("other.dat"), kModeRead | kShareExclusive));
  EXPECT_TRUE(second.Open(path, kModeRead | kShareDenyNone));
}

TEST_F(FileTest, ChildExitLiftsTheRestriction) {
  const std::string path = PathOf("lift.dat");
  WriteBytes(path, "x");
  HelperChild holder(path, kModeReadWrite | kShareExclusive);
  ASSERT_EQ(holder.answer(), 0);
  File file;
  EXPECT_FALSE(file.Open(path, kModeRead | kShareDenyNone));
  // Release ends the child, after which the same open succeeds.
  holder.Release();
  EXPECT_TRUE(file.Open(path, kModeRead | kShareDenyNone));
}

TEST_F(FileTest, KilledChildReleasesItsSharingLocks) {
  const std::string path = PathOf("killed.dat");
  WriteBytes(path, "x");
  HelperChild holder(path, kModeReadWrite | kShareExclusive);
  ASSERT_EQ(holder.answer(), 0);
  File file;
  EXPECT_FALSE(file.Open(path, kModeReadWrite | kShareExclusive));
  holder.Kill();
  EXPECT_TRUE(file.Open(path, kModeReadWrite | kShareExclusive));
}

TEST_F(FileTest, TruncationRefusedUnderDenyWriteKeepsTheBytes) {
  const std::string path = PathOf("keep.dat");
  WriteBytes(path, "hello");
  // Each mode has kModeCreate without kModeNoTruncate, which empties an existing file (see
  // CreateTruncatesOrKeepsAsAsked).
  const uint32_t truncating[] = {
      kModeWrite | kShareDenyNone | kModeCreate,
      kModeReadWrite | kShareDenyNone | kModeCreate,
      // Asks only to read, but truncation still changes what the holder protects.
      kModeRead | kShareDenyNone | kModeCreate,
  };
  {
    File holder;
    ASSERT_TRUE(holder.Open(path, kModeRead | kShareDenyWrite));
    for (uint32_t mode : truncating) {
      File file;
      EXPECT_FALSE(file.Open(path, mode)) << mode;
      EXPECT_EQ(file.LastError(), FileError::kSharingViolation) << mode;
    }
  }
  // The holder has left scope here, and the five bytes survived every refused open.
  EXPECT_EQ(ReadBytes(path), "hello");

  // The same refusal, with the deny-write holder in another process.
  HelperChild holder(path, kModeRead | kShareDenyWrite);
  ASSERT_EQ(holder.answer(), 0);
  File file;
  EXPECT_FALSE(file.Open(path, truncating[0]));
  EXPECT_EQ(file.LastError(), FileError::kSharingViolation);
  holder.Release();
  EXPECT_EQ(ReadBytes(path), "hello");
}

TEST_F(FileTest, CreateTruncatesOrKeepsAsAsked) {
  struct Case {
    const char* name;
    bool exists;
    uint32_t mode;
    FileError error;
    const char* contents;  // after the open; null when the file must not exist
  };
  const Case cases[] = {
      {"create over existing", true, kModeWrite | kShareDenyNone | kModeCreate, FileError::kNone,
       ""},
      {"create read-only over existing", true, kModeRead | kShareDenyNone | kModeCreate,
       FileError::kNone, ""},
      {"create and keep existing", true,
       kModeReadWrite | kShareDenyNone | kModeCreate | kModeNoTruncate, FileError::kNone, "old"},
      {"create missing", false, kModeWrite | kShareDenyNone | kModeCreate, FileError::kNone, ""},
      {"create and keep missing", false,
       kModeWrite | kShareDenyNone | kModeCreate | kModeNoTruncate, FileError::kNone, ""},
      {"open existing", true, kModeReadWrite | kShareDenyNone, FileError::kNone, "old"},
      {"open missing", false, kModeReadWrite | kShareDenyNone, FileError::kFileNotFound, nullptr},
      {"keep without create, missing", false, kModeWrite | kShareDenyNone | kModeNoTruncate,
       FileError::kFileNotFound, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = PathOf("create.dat");
    // Each row starts from the same state: the file removed and, when `exists` is set, rewritten
    // with "old".
    std::filesystem::remove(path);
    if (c.exists) WriteBytes(path, "old");
    File file;
    EXPECT_EQ(file.Open(path, c.mode), c.error == FileError::kNone);
    EXPECT_EQ(file.LastError(), c.error);
    file.Close();
    if (c.contents) {
      EXPECT_EQ(ReadBytes(path), c.contents);
    } else {
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
}

TEST_F(FileTest, OpenErrorNumbers) {
  WriteBytes(PathOf("plain.dat"), "x");
  std::filesystem::create_directory(PathOf("folder"));
  struct Case {
    std::string path;
    uint32_t mode;
    FileError error;
  };
  // A missing folder on the way, or a plain file used as a folder, gives kBadPath, while a missing
  // last name gives kFileNotFound. Opening a folder is kAccessDenied in every mode, and an empty
  // path is kBadPath.
  const Case cases[] = {
      {PathOf("missing.dat"), kModeRead | kShareDenyNone, FileError::kFileNotFound},
      {PathOf("no-folder/missing.dat"), kModeRead | kShareDenyNone, FileError::kBadPath},
      {PathOf("no-folder/new.dat"), kModeWrite | kShareDenyNone | kModeCreate,
       FileError::kBadPath},
      {PathOf("plain.dat/inside.dat"), kModeRead | kShareDenyNone, FileError::kBadPath},
      {PathOf("folder"), kModeRead | kShareDenyNone, FileError::kAccessDenied},
      {PathOf("folder"), kModeReadWrite | kShareDenyNone, FileError::kAccessDenied},
      {PathOf("folder"), kModeWrite | kShareDenyNone | kModeCreate, FileError::kAccessDenied},
      {"", kModeRead | kShareDenyNone, FileError::kBadPath},
      {PathOf("plain.dat"), 3 | kShareDenyNone, FileError::kGeneric},  // no such access
      {PathOf("plain.dat"), kModeRead | 0x50, FileError::kGeneric},    // no such sharing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " mode " + std::to_string(c.mode));
    File file;
    EXPECT_FALSE(file.Open(c.path, c.mode));
    EXPECT_EQ(file.LastError(), c.error);
    EXPECT_FALSE(file.IsOpen());
  }
}

TEST_F(FileTest, ErrnoMapping) {
  const struct {
    int err;
    FileError error;
  } cases[] = {
      {0, FileError::kNone},
      {ENOENT, FileError::kFileNotFound},
      {ENOTDIR, FileError::kBadPath},
      {ENAMETOOLONG, FileError::kBadPath},
      {EINVAL, FileError::kBadPath},
      {EMFILE, FileError::kTooManyOpenFiles},
      {ENFILE, FileError::kTooManyOpenFiles},
      {EACCES, FileError::kAccessDenied},
      {EPERM, FileError::kAccessDenied},
      {EROFS, FileError::kAccessDenied},
      {EISDIR, FileError::kAccessDenied},
      {EBADF, FileError::kInvalidFile},
      {EIO, FileError::kHardIO},
      {ENOSPC, FileError::kDiskFull},
      {EDQUOT, FileError::kDiskFull},
      {ESPIPE, FileError::kBadSeek},
      {EEXIST, FileError::kAlreadyExists},
      {ENOMEM, FileError::kGeneric},
  };
  for (const auto& c : cases) {
    // ENAMETOOLONG and EINVAL count as a bad path, EISDIR and EROFS as access denied, and ENOMEM
    // falls to kGeneric.
    EXPECT_EQ(FileErrorFromErrno(c.err), c.error) << "errno " << c.err;
  }
}

TEST_F(FileTest, ReadWriteSeekAndLength) {
  const std::string path = PathOf("data.dat");
  File file;
  ASSERT_TRUE(file.Open(path, kModeReadWrite | kShareExclusive | kModeCreate));
  ASSERT_TRUE(file.Write("0123456789", 10));
  EXPECT_EQ(file.Position(), 10);
  EXPECT_EQ(file.Length(), 10);

  char buffer[16] = {};
  // After reading 3 bytes from 2 the position is 5, so Seek(1, kCurrent) gives 6. Seek(-2, kEnd)
  // on 10 bytes gives 8, which leaves 2 bytes to read.
  EXPECT_EQ(file.Seek(2, kBegin), 2);
  EXPECT_EQ(file.Read(buffer, 3), 3u);
  EXPECT_EQ(std::string(buffer, 3), "234");
  EXPECT_EQ(file.Seek(1, kCurrent), 6);
  EXPECT_EQ(file.Seek(-2, kEnd), 8);
  EXPECT_EQ(file.Read(buffer, sizeof buffer), 2u);
  EXPECT_EQ(std::string(buffer, 2), "89");
  // At the end: nothing read, and that is no error.
  EXPECT_EQ(file.Read(buffer, sizeof buffer), 0u);
  EXPECT_EQ(file.LastError(), FileError::kNone);

  // Positional forms leave the position alone.
  EXPECT_EQ(file.ReadAt(4, buffer, 2), 2u);
  EXPECT_EQ(std::string(buffer, 2), "45");
  // WriteAt turns bytes 0 and 1 into "ab" without moving the position, which stays at 10.
  EXPECT_TRUE(file.WriteAt(0, "ab", 2));
  EXPECT_EQ(file.Position(), 10);

  EXPECT_TRUE(file.SetLength(4));
  EXPECT_EQ(file.Length(), 4);
  // Growing the length from 4 to 6 adds two zero bytes after "ab23".
  EXPECT_TRUE(file.SetLength(6));
  EXPECT_EQ(file.ReadAt(0, buffer, sizeof buffer), 6u);
  EXPECT_EQ(std::string(buffer, 6), std::string("ab23\0\0", 6));
  // Writing past the end fills the gap with zeros.
  EXPECT_EQ(file.Seek(8, kBegin), 8);
  EXPECT_TRUE(file.Write("Z", 1));
  EXPECT_TRUE(file.Flush());
  file.Close();
  // Bytes 6 and 7 were never written: the gap between length 6 and offset 8 reads as zeros, making
  // 9 bytes in all.
  EXPECT_EQ(ReadBytes(path), std::string("ab23\0\0\0\0Z", 9));
}

TEST_F(FileTest, BadSeekLeavesThePosition) {
  const std::string path = PathOf("seek.dat");
  WriteBytes(path, "0123456789");
  File file;
  ASSERT_TRUE(file.Open(path, kModeRead | kShareDenyNone));
  ASSERT_EQ(file.Seek(5, kBegin), 5);
  const struct {
    int64_t offset;
    uint32_t origin;
  } cases[] = {{-1, kBegin}, {-6, kCurrent}, {-11, kEnd}, {0, 3}, {0, 0xFFFFFFFF}};
  // From position 5: −1 from the start, −6 from the current position and −11 from the end of 10
  // bytes would all land at −1. Origins 3 and 0xFFFFFFFF are not SeekOrigin values.
  for (const auto& c : cases) {
    EXPECT_EQ(file.Seek(c.offset, c.origin), -1) << c.offset << " from " << c.origin;
    EXPECT_EQ(file.LastError(), FileError::kBadSeek);
    EXPECT_EQ(file.Position(), 5);
  }
  // Past the end is a valid position.
  EXPECT_EQ(file.Seek(20, kBegin), 20);
}

TEST_F(FileTest, AccessFollowsTheMode) {
  const std::string path = PathOf("access.dat");
  WriteBytes(path, "abc");
  char buffer[4];
  File reader;
  ASSERT_TRUE(reader.Open(path, kModeRead | kShareDenyNone));
  // A read-only open refuses every writing call, SetLength included, with kAccessDenied; the
  // write-only open below refuses both kinds of read.
  EXPECT_FALSE(reader.Write("x", 1));
  EXPECT_EQ(reader.LastError(), FileError::kAccessDenied);
  EXPECT_FALSE(reader.WriteAt(0, "x", 1));
  EXPECT_EQ(reader.LastError(), FileError::kAccessDenied);
  EXPECT_FALSE(reader.SetLength(0));
  EXPECT_EQ(reader.LastError(), FileError::kAccessDenied);
  File writer;
  ASSERT_TRUE(writer.Open(path, kModeWrite | kShareDenyNone));
  EXPECT_EQ(writer.Read(buffer, 1), 0u);
  EXPECT_EQ(writer.LastError(), FileError::kAccessDenied);
  EXPECT_EQ(writer.ReadAt(0, buffer, 1), 0u);
  EXPECT_EQ(writer.LastError(), FileError::kAccessDenied);
  EXPECT_EQ(ReadBytes(path), "abc");
}

TEST_F(FileTest, OperationsWithoutAnOpenFileFail) {
  const std::string path = PathOf("closed.dat");
  WriteBytes(path, "abc");
  File never;
  File closed;
  ASSERT_TRUE(closed.Open(path, kModeReadWrite | kShareDenyNone));
  closed.Close();
  File moved_from;
  ASSERT_TRUE(moved_from.Open(path, kModeReadWrite | kShareDenyNone));
  // moved_to takes over the open file and its path, leaving moved_from closed.
  File moved_to(std::move(moved_from));
  EXPECT_TRUE(moved_to.IsOpen());
  EXPECT_EQ(moved_to.path(), path);

  char buffer[4];
  FILETIME time = {1, 1};
  for (File* file : {&never, &closed, &moved_from}) {
    EXPECT_FALSE(file->IsOpen());
    // Each entry is true only when the operation reported success: a nonzero count for Read and
    // ReadAt, and a value other than −1 for Seek, Position and Length. All must be false and leave
    // kInvalidFile.
    const bool results[] = {
        file->Read(buffer, 1) != 0,     file->Write("x", 1),
        file->ReadAt(0, buffer, 1) != 0, file->WriteAt(0, "x", 1),
        file->Seek(0, kBegin) != -1,    file->Position() != -1,
        file->Length() != -1,           file->SetLength(0),
        file->Flush(),                  file->GetTimes(&time, nullptr, nullptr),
        file->SetTimes(nullptr, &time, &time),
    };
    for (size_t i = 0; i < std::size(results); ++i) {
      EXPECT_FALSE(results[i]) << "operation " << i;
    }
    EXPECT_EQ(file->LastError(), FileError::kInvalidFile);
  }
  EXPECT_EQ(ReadBytes(path), "abc");
}

TEST_F(FileTest, EveryFailedOperationRecordsItsError) {
  const std::string path = PathOf("errors.dat");
  WriteBytes(path, "abc");
  File file;
  ASSERT_TRUE(file.Open(path, kModeRead | kShareDenyNone));
  EXPECT_EQ(file.Seek(-1, kBegin), -1);
  EXPECT_EQ(file.LastError(), FileError::kBadSeek);
  // A success clears it.
  EXPECT_EQ(file.Length(), 3);
  EXPECT_EQ(file.LastError(), FileError::kNone);
}

TEST_F(FileTest, MovedFileKeepsItsSharing) {
  const std::string path = PathOf("moved.dat");
  WriteBytes(path, "x");
  File first;
  ASSERT_TRUE(first.Open(path, kModeRead | kShareExclusive));
  File holder;
  // Move assignment carries the exclusive sharing over to `holder`, and closing holder is what
  // lifts it.
  holder = std::move(first);
  File second;
  EXPECT_FALSE(second.Open(path, kModeRead | kShareDenyNone));
  holder.Close();
  EXPECT_TRUE(second.Open(path, kModeRead | kShareDenyNone));
}

TEST_F(FileTest, TimesRoundTrip) {
  const std::string path = PathOf("times.dat");
  WriteBytes(path, "x");
  File file;
  ASSERT_TRUE(file.Open(path, kModeReadWrite | kShareDenyNone));
  // 2001-02-03 and 2010-11-12 in 100 ns units since 1601, with sub-second parts.
  const FILETIME access = FileTimeFromValue(126256608001234567ull);
  const FILETIME write = FileTimeFromValue(129341376007654321ull);
  ASSERT_TRUE(file.SetTimes(nullptr, &access, &write));

  FILETIME got_creation = {}, got_access = {}, got_write = {};
  ASSERT_TRUE(file.GetTimes(&got_creation, &got_access, &got_write));
  EXPECT_EQ(ValueOf(got_access), ValueOf(access));
  EXPECT_EQ(ValueOf(got_write), ValueOf(write));
  // Creation time is the birth time (now) where kept, else the modification time we just set.
  EXPECT_NE(ValueOf(got_creation), 0u);

  // Creation time cannot be set: asking is no failure and changes nothing.
  const FILETIME creation = FileTimeFromValue(116444736000000000ull);
  EXPECT_TRUE(file.SetTimes(&creation, nullptr, nullptr));
  FILETIME again_creation = {}, again_write = {};
  ASSERT_TRUE(file.GetTimes(&again_creation, nullptr, &again_write));
  EXPECT_EQ(ValueOf(again_creation), ValueOf(got_creation));
  EXPECT_EQ(ValueOf(again_write), ValueOf(write));

  // A null leaves that time alone.
  const FILETIME later = FileTimeFromValue(ValueOf(write) + 10000000);
  ASSERT_TRUE(file.SetTimes(nullptr, nullptr, &later));
  ASSERT_TRUE(file.GetTimes(nullptr, &got_access, &got_write));
  EXPECT_EQ(ValueOf(got_access), ValueOf(access));
  EXPECT_EQ(ValueOf(got_write), ValueOf(later));

  FILETIME path_creation = {}, path_access = {}, path_write = {};
  // GetPathTimes reads the same three times by path, without an open File, and fails for a missing
  // file.
  ASSERT_TRUE(GetPathTimes(path, &path_creation, &path_access, &path_write));
  EXPECT_EQ(ValueOf(path_creation), ValueOf(got_creation));
  EXPECT_EQ(ValueOf(path_access), ValueOf(access));
  EXPECT_EQ(ValueOf(path_write), ValueOf(later));
  EXPECT_FALSE(GetPathTimes(PathOf("missing.dat"), nullptr, nullptr, nullptr));
}

TEST_F(FileTest, SystemTextPathsReachTheFileSystemAsUtf8) {
  // "日本語.txt" in the system's code page, and the same name on disk.
  const std::string name_cp932 = "\x93\xFA\x96\x7B\x8C\xEA.txt";
  const std::string name_utf8 = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt";
  File file;
  // Writing through name_cp932 and reading back through name_utf8 shows that Open converts the
  // name, rather than passing the bytes on unchanged.
  ASSERT_TRUE(file.Open(dir_ + "/" + name_cp932, kModeWrite | kShareDenyNone | kModeCreate));
  EXPECT_TRUE(file.Write("ja", 2));
  file.Close();
  EXPECT_EQ(ReadBytes(PathOf(name_utf8)), "ja");
}

TEST_F(FileTest, DescriptorIsCloseOnExec) {
  File file;
  ASSERT_TRUE(file.Open(PathOf("exec.dat"), kModeWrite | kShareDenyNone | kModeCreate));
  // With FD_CLOEXEC set, the descriptor is not passed on to programs started through exec, such as
  // the helper child.
  const int flags = ::fcntl(file.native_handle(), F_GETFD);
  ASSERT_GE(flags, 0);
  EXPECT_TRUE(flags & FD_CLOEXEC);
}

}  // namespace
}  // namespace platform
