// Crash safety with real processes: a child making random tab transactions is killed with SIGKILL
// at random moments; every time, the file opens afterwards and holds exactly the transactions that
// finished (the one that was committing when the child died may have finished without telling).
// Half of the rounds look through a tab object opened before the child started, so that the first
// to meet the journal is a reader; the others open the file anew, as a writer. The child and the
// test share the tab's cross-process lock, so a child killed inside a transaction also leaves
// its write lock behind, which the next operation takes back.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "platform/path.h"
#include "tab_crash_model.h"
#include "tab_test_support.h"
#include "test_support/child_process.h"
#include "test_support/files.h"

namespace {

TEST(TabCrashTest, AKilledWriterLeavesExactlyTheFinishedTransactions) {
  test_support::TempFolder folder("ovalin-tab-crash");
  ASSERT_FALSE(folder.path().empty());
  const std::string path = folder.Child("tab.qbf");
  tab_test::TestCryptogram crypt;
  {
    CQB7TabFile tab(&crypt);
    ASSERT_EQ(tab.Create(path, "C1", "first", 100, 100), kQB7TabOk);
  }
  tab_crash::State state;
  state.password = "first";
  CQB7TabFile observer(&crypt);
  ASSERT_EQ(observer.Open(path), kQB7TabOk);
  std::mt19937 timing(20261213);
  int recovered = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint32_t seed = 1000 + static_cast<uint32_t>(round);
    test_support::ChildProcess child;
    ASSERT_TRUE(child.Start(TAB_CRASH_CHILD, {path, std::to_string(seed)}));
    ASSERT_EQ(child.ReadLine(), "ready");
    std::this_thread::sleep_for(std::chrono::milliseconds(timing() % 40));
    child.Kill();
    int done = 0;
    for (std::string line = child.ReadLine(1000); line != test_support::kNoAnswer;
         line = child.ReadLine(1000)) {
      ASSERT_EQ(line, "done " + std::to_string(done + 1));
      ++done;
    }
    if (platform::FileExists(DividePartJournalPath(path))) ++recovered;

    // The states after `done` and after `done + 1` transactions.
    std::mt19937 random(seed);
    for (int n = 0; n < done; ++n) tab_crash::Apply(tab_crash::NextTransaction(random, state), &state);
    tab_crash::State one_more = state;
    tab_crash::Apply(tab_crash::NextTransaction(random, state), &one_more);

    CQB7TabFile fresh(&crypt);
    CQB7TabFile* tab = &observer;
    if (round % 2 == 1) {
      ASSERT_EQ(fresh.Open(path), kQB7TabOk);
      tab = &fresh;
    }
    tab_crash::State read;
    ASSERT_TRUE(tab_crash::Read(tab, &read));
    EXPECT_FALSE(platform::FileExists(DividePartJournalPath(path)));
    if (read == one_more) {
      state = one_more;
    } else {
      ASSERT_TRUE(read == state) << "after " << done << " transactions the tab holds "
                                 << read.items.size() << " items and " << read.actions.size()
                                 << " actions; expected " << state.items.size() << " and "
                                 << state.actions.size();
    }
  }
  // Not a check (timing decides), but worth seeing when the test is run by hand.
  std::printf("rounds that left a journal to roll back: %d of 30\n", recovered);
}

}  // namespace
