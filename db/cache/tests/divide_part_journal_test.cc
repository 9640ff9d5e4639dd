// The rollback journal device: a transaction reads its own changes, Commit makes the file what the
// transaction saw, Rollback leaves it as it was, and a torn journal is only removed.
#include "cache/divide_part_journal.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/file.h"
#include "platform/path.h"
#include "test_support/files.h"

namespace {

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    // 9000 bytes cycling through 'a' to 'z', so every offset holds a predictable letter.
    std::string original(9000, '\0');
    for (size_t i = 0; i < original.size(); ++i) original[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(test_support::WriteTextFile(path_, original));
    original_ = original;
    ASSERT_TRUE(file_.Open(path_, platform::kModeReadWrite | platform::kShareDenyNone));
  }

  // Random writes and length changes, mirrored in `model`; checks that reads see the model.
  void RandomChanges(CDividePartJournalFile* device, std::string* model, uint32_t seed) {
    std::mt19937 random(seed);
    for (int step = 0; step < 60; ++step) {
      const int what = static_cast<int>(random() % 4);
      if (what == 0) {
        // Lengths up to 19999 both cut the 9000-byte file and grow it.
        const uint64_t length = random() % 20000;
        ASSERT_TRUE(device->SetLength(length));
        model->resize(length, '\0');
      } else {
        // Offsets reach up to 4999 past the current end, so writes can leave zero-filled gaps.
        const uint64_t offset = random() % (model->size() + 5000);
        std::string bytes(random() % 6000 + 1, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        ASSERT_TRUE(device->WriteAt(offset, bytes.data(), static_cast<uint32_t>(bytes.size())));
        if (model->size() < offset + bytes.size()) model->resize(offset + bytes.size(), '\0');
        model->replace(offset, bytes.size(), bytes);
      }
      // After each change the length and every byte read through the device must match the model.
      uint64_t length = 0;
      ASSERT_TRUE(device->GetLength(&length));
      ASSERT_EQ(length, model->size());
      std::string read(model->size(), '\0');
      ASSERT_TRUE(device->ReadAt(0, read.data(), static_cast<uint32_t>(read.size())));
      ASSERT_EQ(read, *model) << "step " << step;
    }
  }

  test_support::TempFolder folder_{"ovalin-journal"};
  std::string path_ = folder_.Child("file.dat");
  std::string journal_ = DividePartJournalPath(path_);
  std::string original_;
  platform::File file_;
};

TEST_F(JournalTest, CommitWritesWhatTheTransactionSaw) {
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    CDividePartJournalFile device(&file_, journal_);
    // The model starts from the file on disk, which the previous seed's commit has changed.
    std::string model = test_support::ReadTextFile(path_);
    ASSERT_TRUE(device.Begin());
    RandomChanges(&device, &model, seed);
    ASSERT_TRUE(device.Commit());
    // Closed before the plain read and opened again for the next seed.
    file_.Close();
    EXPECT_EQ(test_support::ReadTextFile(path_), model);
    EXPECT_FALSE(platform::FileExists(journal_));
    ASSERT_TRUE(file_.Open(path_, platform::kModeReadWrite | platform::kShareDenyNone));
  }
}

TEST_F(JournalTest, RollbackLeavesTheFileUntouched) {
  CDividePartJournalFile device(&file_, journal_);
  std::string model = original_;
  ASSERT_TRUE(device.Begin());
  RandomChanges(&device, &model, 42);
  // Inside the transaction the file on disk still holds the original bytes; only reads through the
  // device see the changes.
  EXPECT_EQ(test_support::ReadTextFile(path_), original_);
  device.Rollback();
  EXPECT_EQ(test_support::ReadTextFile(path_), original_);
  EXPECT_FALSE(platform::FileExists(journal_));
}

TEST_F(JournalTest, BytesCutOffReadAsZerosWhenTheFileGrowsAgain) {
  CDividePartJournalFile device(&file_, journal_);
  ASSERT_TRUE(device.Begin());
  ASSERT_TRUE(device.SetLength(10));
  // Regrowing after the cut must give zeros from byte 10 on, not the old letters at those offsets.
  ASSERT_TRUE(device.SetLength(8500));
  ASSERT_TRUE(device.WriteAt(8400, "z", 1));
  std::string expected = original_.substr(0, 10) + std::string(8490, '\0');
  expected[8400] = 'z';
  std::string read(8500, '\1');
  ASSERT_TRUE(device.ReadAt(0, read.data(), 8500));
  EXPECT_EQ(read, expected);
  ASSERT_TRUE(device.Commit());
  EXPECT_EQ(test_support::ReadTextFile(path_), expected);
}

TEST_F(JournalTest, RecoveryHandlesEveryKindOfJournal) {
  // With no journal file there is nothing to recover.
  EXPECT_EQ(RecoverDividePartJournal(&file_, journal_), DividePartRecovery::kNone);
  // A torn journal: the file was never touched, so it stays as it is.
  for (const char* torn : {"", "QB7J", "QB7JOURN\x00\x10\x00\x00garbage"}) {
    // Whatever the torn journal holds, recovery only deletes it and leaves the file's bytes alone.
    ASSERT_TRUE(test_support::WriteTextFile(journal_, torn));
    EXPECT_EQ(RecoverDividePartJournal(&file_, journal_), DividePartRecovery::kDiscarded);
    EXPECT_FALSE(platform::FileExists(journal_));
    EXPECT_EQ(test_support::ReadTextFile(path_), original_);
  }
}

TEST_F(JournalTest, WithoutATransactionWritesGoStraightToTheFile) {
  CDividePartJournalFile device(&file_, journal_);
  ASSERT_TRUE(device.WriteAt(0, "XY", 2));
  // The original starts "abc", so the first two bytes are replaced at once and the third is kept.
  EXPECT_EQ(test_support::ReadTextFile(path_).substr(0, 3), "XYc");
  // Commit fails because no transaction was begun.
  EXPECT_FALSE(device.Commit());
}

}  // namespace
