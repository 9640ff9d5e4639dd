// Downloads into a cache of the test's own, from Python's http.server, scripted peers that
// misbehave, and local files; bodies are read back deciphered through the cache.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cache/qb7_cache.h"
#include "net_test_support.h"
#include "online/qb7_download.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/path.h"
#include "plugin/qb7_plugin.h"
#include "platform/work_folder.h"
#include "test_support/child_process.h"
#include "test_support/scoped_env.h"

namespace {

using net_test::PeerProcess;

std::vector<std::string> DownloadPeer(const std::string& kind, const std::string& arg = "") {
  std::vector<std::string> argv = {"/usr/bin/python3", "-u", DOWNLOAD_TEST_PEERS, kind};
  if (!arg.empty()) argv.push_back(arg);
  return argv;
}

// Sets a file's last-write time `seconds` before now.
void Age(const std::string& path, int64_t seconds) {
  int64_t now = 0;
  int64_t nanoseconds = 0;
  platform::UnixFromFileTime(platform::CurrentFileTime(), &now, &nanoseconds);
  const FILETIME time = platform::FileTimeFromUnix(now - seconds, 0);
  platform::File file;
  ASSERT_TRUE(file.Open(path, platform::kModeReadWrite | platform::kShareDenyNone));
  ASSERT_TRUE(file.SetTimes(nullptr, &time, &time));
}

class Download : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    core_ = QB7Initialize();
    files_ = new net_test::TempDir();
    http_ = new PeerProcess();
    short_ = new PeerProcess();
    nolength_ = new PeerProcess();
    empty_ = new PeerProcess();
    ftp_ = new PeerProcess();
    anonymous_ftp_ = new PeerProcess();
    std::string message;
    if (!http_->Start(net_test::PythonPeer({"http", files_->path()}), &message) ||
        !short_->Start(DownloadPeer("short"), &message) ||
        !nolength_->Start(DownloadPeer("nolength"), &message) ||
        !empty_->Start(DownloadPeer("empty"), &message) ||
        !ftp_->Start(net_test::PythonPeer({"ftp", files_->path(), "user", "secret"}), &message) ||
        !anonymous_ftp_->Start(DownloadPeer("anonymous", files_->path()), &message))
      error_ = new std::string(message);
  }
  static void TearDownTestSuite() {
    for (PeerProcess** peer : {&http_, &short_, &nolength_, &empty_, &ftp_, &anonymous_ftp_}) {
      delete *peer;
      *peer = nullptr;
    }
    delete files_;
    delete error_;
    if (core_) QB7Uninitialize();
    files_ = nullptr;
    error_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(core_);
    ASSERT_EQ(error_, nullptr) << *error_;
    root_ = std::make_unique<net_test::TempDir>();
    ASSERT_TRUE(cache_.Init(root_->path().c_str(), nullptr, 5000));
    settings_ = root_->Child("qb7win.ini");
    test_support::WriteTextFile(settings_, "[Net Timeout]\nConnect=5\nSend And Recv=5\n");
  }
  void TearDown() override { cache_.Uninit(); }

  std::string Url(const PeerProcess* peer, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(peer->port()) + path;
  }
  uint32_t Run(const std::string& url, uint8_t mode, const std::string& destination = "",
               bool only_if_new = false) {
    QB7DownloadRequest request;
    request.url = url.c_str();
    request.destination = destination.empty() ? nullptr : destination.c_str();
    request.mode = mode;
    request.only_if_new = only_if_new;
    request.settings_file = settings_.c_str();
    return QB7Download(&cache_, request);
  }
  // The entry's reference count; 0 when there is no entry.
  uint32_t References(const std::string& url) {
    uint32_t references = 0;
    return cache_.IsCacheFile(url.c_str(), &references, nullptr, nullptr, 5000) ? references : 0;
  }
  // The entry's body, deciphered; "<none>" when it cannot be read.
  std::string Body(const std::string& url) {
    const std::string out = root_->Child("body.out");
    platform::RemoveFile(out);
    if (!cache_.GetFile(url.c_str(), out.c_str(), platform::kModeRead | platform::kShareDenyNone,
                        0, nullptr, 5000))
      return "<none>";
    return test_support::ReadTextFile(out);
  }
  // Serves `contents` as `name`, last written an hour ago.
  std::string Serve(const std::string& name, const std::string& contents) {
    const std::string path = files_->Child(name);
    EXPECT_TRUE(test_support::WriteTextFile(path, contents));
    Age(path, 3600);
    return Url(http_, "/" + name);
  }

  static net_test::TempDir* files_;
  static PeerProcess* http_;
  static PeerProcess* short_;
  static PeerProcess* nolength_;
  static PeerProcess* empty_;
  static PeerProcess* ftp_;
  static PeerProcess* anonymous_ftp_;
  static std::string* error_;
  static bool core_;

  std::unique_ptr<net_test::TempDir> root_;
  CQB7Cache cache_;
  std::string settings_;
};

net_test::TempDir* Download::files_ = nullptr;
PeerProcess* Download::http_ = nullptr;
PeerProcess* Download::short_ = nullptr;
PeerProcess* Download::nolength_ = nullptr;
PeerProcess* Download::empty_ = nullptr;
PeerProcess* Download::ftp_ = nullptr;
PeerProcess* Download::anonymous_ftp_ = nullptr;
std::string* Download::error_ = nullptr;
bool Download::core_ = false;

// Each mode against a URL not cached yet and against one cached with older bytes. The served
// file changes after the first download but keeps an old last-write time, so a conditional
// request is answered 304 and keeps the cached bytes, while an unconditional one fetches anew.
TEST_F(Download, ModesAgainstCachedAndNewEntries) {
  struct Case {
    uint8_t mode;
    bool cached;
    bool destination;
    uint32_t result;
    uint32_t references;     // afterwards; 0: no entry
    const char* body;        // the entry's body afterwards
    const char* delivered;   // what the destination holds, when one is given
  };
  const Case cases[] = {
      {0, false, false, 1, 1, "second", nullptr},
      {1, false, false, 1, 1, "second", nullptr},
      {2, false, false, 1, 1, "second", nullptr},
      {3, false, false, 0, 0, "<none>", nullptr},
      {3, false, true, 0, 0, "<none>", nullptr},
      {0, true, true, 1, 2, "second", "second"},
      {7, true, false, 1, 2, "second", nullptr},
      {1, true, true, 1, 2, "first", "first"},   // 304: the cached copy
      {1, true, false, 0, 1, "first", nullptr},  // 304 and nowhere to put it
      {2, true, true, 1, 2, "first", "first"},
      {2, true, false, 1, 2, "first", nullptr},
      {3, true, true, 1, 2, "first", "first"},
      {10, false, false, 0, 0, "<none>", nullptr},
      {11, true, false, 0, 1, "first", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.cached ? " cached" : " new") +
                 (c.destination ? " to a destination" : ""));
    const std::string name = "modes" + std::to_string(n++) + ".bin";
    std::string url = Serve(name, "first");
    if (c.cached) {
      ASSERT_EQ(Run(url, 0), 1u);
      ASSERT_EQ(Body(url), "first");
    }
    url = Serve(name, "second");
    const std::string destination = c.destination ? root_->Child(name + ".dest") : "";
    EXPECT_EQ(Run(url, c.mode, destination), c.result);
    EXPECT_EQ(References(url), c.references);
    EXPECT_EQ(Body(url), c.body);
    if (c.delivered != nullptr) {
      EXPECT_EQ(test_support::ReadTextFile(destination), c.delivered);
    }
  }
}

TEST_F(Download, OnlyIfNewLeavesACachedEntryAlone) {
  std::string url = Serve("once.bin", "first");
  ASSERT_EQ(Run(url, 0, "", true), 1u);
  url = Serve("once.bin", "second");
  EXPECT_EQ(Run(url, 0, "", true), 0u);
  EXPECT_EQ(References(url), 1u);
  EXPECT_EQ(Body(url), "first");
}

// A body is cached only when it arrived whole: short of its announced length, or empty without
// one, the download fails and the entry (new or cached before) is as it was.
TEST_F(Download, IncompleteBodiesAreNeverCached) {
  EXPECT_EQ(Run(Url(short_, "/new"), 0), 0u);
  EXPECT_EQ(References(Url(short_, "/new")), 0u);
  EXPECT_EQ(Run(Url(empty_, "/new"), 0), 0u);
  EXPECT_EQ(References(Url(empty_, "/new")), 0u);

  // An entry cached before keeps its body and its count.
  const std::string url = Url(short_, "/kept");
  const std::string source = root_->Child("kept.src");
  ASSERT_TRUE(test_support::WriteTextFile(source, "whole"));
  ASSERT_TRUE(cache_.PutFile(url.c_str(), source.c_str(),
                             platform::kModeReadWrite | platform::kModeCreate, 1, nullptr, 5000));
  EXPECT_EQ(Run(url, 0), 0u);
  EXPECT_EQ(References(url), 1u);
  EXPECT_EQ(Body(url), "whole");
}

TEST_F(Download, BodyWithoutLengthIsReadUntilThePeerCloses) {
  const std::string url = Url(nolength_, "/page");
  EXPECT_EQ(Run(url, 0), 1u);
  EXPECT_EQ(Body(url), "unannounced");
}

// A body larger than a socket's buffers, fetched and deciphered back byte for byte; and a local
// file copied the same way.
TEST_F(Download, LargeAndLocalBodiesArriveUnchanged) {
  const std::string pattern = net_test::Pattern(3 * 1024 * 1024 + 7);
  const std::string url = Serve("large.bin", pattern);
  ASSERT_EQ(Run(url, 0), 1u);
  EXPECT_TRUE(Body(url) == pattern);

  const std::string local = root_->Child("local.bin");
  ASSERT_TRUE(test_support::WriteTextFile(local, pattern.substr(0, 70000)));
  const std::string file_url = "file://" + local;
  ASSERT_EQ(Run(file_url, 0), 1u);
  EXPECT_TRUE(Body(file_url) == pattern.substr(0, 70000));
  EXPECT_EQ(Run("file://" + root_->Child("missing.bin"), 0), 0u);
  EXPECT_EQ(References("file://" + root_->Child("missing.bin")), 0u);
}

// FTP with the URL's user and password, or anonymously when the URL names no user (a server
// that knows only "anonymous"); a wrong password, a missing file and an empty path fail and
// leave no entry.
TEST_F(Download, FtpFetchesWithTheUrlsLogin) {
  Serve("ftp.bin", "over ftp");
  const std::string host = "@127.0.0.1:" + std::to_string(ftp_->port());
  struct Case {
    std::string url;
    uint32_t result;
    const char* body;
  };
  const Case cases[] = {
      {"ftp://user:secret" + host + "/ftp.bin", 1, "over ftp"},
      {"ftp://user:wrong" + host + "/ftp.bin", 0, "<none>"},
      {"ftp://user:secret" + host + "/missing.bin", 0, "<none>"},
      {"ftp://user:secret" + host + "/", 0, "<none>"},
      {"ftp://127.0.0.1:" + std::to_string(anonymous_ftp_->port()) + "/ftp.bin", 1, "over ftp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(Run(c.url, 0), c.result);
    EXPECT_EQ(Body(c.url), c.body);
    EXPECT_EQ(References(c.url), c.result);
  }
}

// A download killed halfway through its body: the entry cached before keeps its body and its
// count, a URL not cached before has no entry, and the cache's check finds nothing amiss.
TEST_F(Download, KilledDownloadLeavesTheCacheAsItWas) {
  // The killed child's working files stay behind: they go to a folder of this test.
  const std::string runtime = root_->Child("runtime");
  ASSERT_TRUE(platform::MakePrivateFolder(runtime));
  test_support::ScopedEnv env("XDG_RUNTIME_DIR", runtime.c_str());
  for (const bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "cached before" : "new");
    const std::string mark = root_->Child(cached ? "mark1" : "mark2");
    PeerProcess stall;
    std::string message;
    ASSERT_TRUE(stall.Start(DownloadPeer("stall", mark), &message)) << message;
    const std::string url = Url(&stall, "/big");
    if (cached) {
      const std::string source = root_->Child("big.src");
      ASSERT_TRUE(test_support::WriteTextFile(source, "whole"));
      ASSERT_TRUE(cache_.PutFile(url.c_str(), source.c_str(),
                                 platform::kModeReadWrite | platform::kModeCreate, 1, nullptr,
                                 5000));
    }
    test_support::ChildProcess child;
    ASSERT_TRUE(child.Start(OVALINCTL_EXECUTABLE, {"item", "download", root_->path(), url}));
    // The peer marks when half the body is out; the child is then inside its fetch.
    for (int i = 0; i < 500 && !platform::FileExists(mark); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(platform::FileExists(mark));
    child.Kill();
    EXPECT_EQ(References(url), cached ? 1u : 0u);
    EXPECT_EQ(Body(url), cached ? "whole" : "<none>");
    QB7CacheCheckReport report;
    ASSERT_TRUE(CQB7Cache::Check(root_->path().c_str(), false, &report, nullptr, 5000));
    EXPECT_TRUE(report.clean());
  }
  EXPECT_TRUE(platform::FileExists(runtime + "/ovalin"));
}

}  // namespace
