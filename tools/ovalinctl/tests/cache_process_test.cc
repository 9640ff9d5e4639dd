// Several processes on one download cache, and processes killed inside cache operations; the
// cache is judged by what it serves and by `ovalinctl cache check`.
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cache/qb7_cache.h"
#include "helper/cache_child_body.h"
#include "platform/file.h"
#include "platform/path.h"
#include "plugin/qb7_plugin.h"
#include "test_support/child_process.h"
#include "test_support/files.h"

namespace {

// The same wait that the helper child passes to every cache call.
constexpr uint32_t kTimeout = 20000;

struct ToolResult {
  int exit_code = -1;
  nlohmann::json out;
};

// Collects every stdout line until kNoAnswer, then the exit code. If the tool does not start,
// exit_code stays -1 and out stays null.
ToolResult RunTool(const std::vector<std::string>& args) {
  test_support::ChildProcess tool;
  ToolResult result;
  if (!tool.Start(OVALINCTL_EXECUTABLE, args)) return result;
  std::string text;
  for (std::string line = tool.ReadLine(); line != test_support::kNoAnswer; line = tool.ReadLine())
    text += line + "\n";
  result.exit_code = tool.Finish();
  // Parsing with exceptions off turns output that is not JSON into a discarded value instead of a
  // throw.
  result.out = nlohmann::json::parse(text, nullptr, false);
  return result;
}

class CacheProcessTest : public ::testing::Test {
 protected:
  // Each test gets a new root folder under its own temporary folder. QB7Initialize here pairs with
  // QB7Uninitialize in TearDown.
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    root_ = folder_.Child("root");
    ASSERT_TRUE(platform::CreateDirectory(root_));
    ASSERT_TRUE(QB7Initialize());
  }
  void TearDown() override { QB7Uninitialize(); }

  // A listing failure is only recorded, and the caller gets whatever the vector holds, possibly
  // nothing.
  std::vector<QB7CacheEntryInfo> Entries() {
    std::vector<QB7CacheEntryInfo> entries;
    EXPECT_TRUE(CQB7Cache::ListEntries(root_.c_str(), &entries, nullptr, kTimeout));
    return entries;
  }

  test_support::TempFolder folder_{"ovalin-cache-process"};
  std::string root_;
};

// Three children each run 5 churn rounds. A round adds two references to each URL and deletes one,
// so every entry must end at exactly 3 × 5 = 15 if no update between processes is lost.
TEST_F(CacheProcessTest, ConcurrentReferencesEndExact) {
  constexpr int kChildren = 3;
  constexpr int kRounds = 5;
  std::vector<test_support::ChildProcess> children(kChildren);
  for (auto& child : children)
    ASSERT_TRUE(child.Start(CACHE_CHILD, {root_, "churn", std::to_string(kRounds)}));
  // A child that fails prints "failed URL" instead, which shows up in this mismatch.
  for (auto& child : children) EXPECT_EQ(child.ReadLine(), "done");
  for (auto& child : children) EXPECT_EQ(child.Finish(), 0);

  const std::vector<QB7CacheEntryInfo> entries = Entries();
  // One entry per URL. Creates that race each other and make duplicates would show up as extra
  // entries.
  ASSERT_EQ(entries.size(), cache_child::Urls().size());
  std::set<std::string> bodies;
  for (const QB7CacheEntryInfo& entry : entries) {
    EXPECT_TRUE(entry.valid);
    EXPECT_EQ(entry.references, uint32_t{kChildren * kRounds}) << entry.url;
    bodies.insert(entry.body_name);
  }
  EXPECT_EQ(bodies.size(), entries.size()) << "two entries share a body";
  const ToolResult check = RunTool({"cache", "check", root_});
  EXPECT_EQ(check.exit_code, 0) << check.out.dump(2);
  // A missing "clean" key counts as not clean here.
  EXPECT_EQ(check.out.value("clean", false), true) << check.out.dump(2);
}

// Over 25 rounds, a child with seed 500+round loops over random operations without end. It is
// killed 5 to 64 ms after "ready", so the kill lands at varied points. The fixed seed repeats the
// same delays on every run.
TEST_F(CacheProcessTest, AKilledProcessLeavesNoTruncatedBodyAndLittleToRepair) {
  std::mt19937 timing(20261213);
  // One cache instance in this process, opened once, reads what each killed child left behind.
  // Init must return 1.
  CQB7Cache cache;
  ASSERT_EQ(cache.Init(root_.c_str(), nullptr, kTimeout), 1);
  int repaired = 0;
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      test_support::ChildProcess child;
      ASSERT_TRUE(child.Start(CACHE_CHILD, {root_, "crash", std::to_string(500 + round)}));
      ASSERT_EQ(child.ReadLine(), "ready");
      // timing() % 60 is 0 to 59, so the delay is 5 to 64 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + timing() % 60));
      child.Kill();
    }
    // The index opens, and every entry (each made by PutFile) serves its whole body.
    for (const QB7CacheEntryInfo& entry : Entries()) {
      ASSERT_TRUE(entry.valid);
      const std::string out = folder_.Child("out");
      // Removing the old copy makes the compared bytes come only from this GetFile.
      platform::RemoveFile(out);
      ASSERT_EQ(cache.GetFile(entry.url.c_str(), out.c_str(),
                              platform::kModeRead | platform::kShareDenyNone, 0, nullptr, kTimeout),
                1)
          << entry.url;
      std::string got;
      ASSERT_TRUE(platform::ReadWholeFile(out, &got));
      // Body(url) is fixed for each URL, so a whole body matches exactly and a cut-off one does
      // not.
      EXPECT_EQ(got, cache_child::Body(entry.url)) << entry.url << " served a cut-off body";
    }
    // What one interrupted operation can leave: one file that no record names.
    const ToolResult check = RunTool({"cache", "check", root_});
    // The output must be a JSON object even when the check reports problems. Otherwise the exit
    // code is shown.
    ASSERT_TRUE(check.out.is_object()) << check.exit_code;
    EXPECT_TRUE(check.out["undecipherable_records"].empty()) << check.out.dump(2);
    EXPECT_TRUE(check.out["missing_bodies"].empty()) << check.out.dump(2);
    // At most one orphan file is allowed per round.
    EXPECT_LE(check.out["orphan_files"].size(), 1u) << check.out.dump(2);
    // Here a missing "clean" counts as clean. When the check reports problems, a repair must exit
    // 0 and so must a fresh check.
    if (!check.out.value("clean", true)) {
      ++repaired;
      EXPECT_EQ(RunTool({"cache", "check", root_, "--repair"}).exit_code, 0);
      EXPECT_EQ(RunTool({"cache", "check", root_}).exit_code, 0);
    }
  }
  // Only reported, not asserted.
  std::printf("rounds that left a file to repair: %d of 25\n", repaired);
}

}  // namespace
