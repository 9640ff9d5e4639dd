// The online session against the reference service over HTTPS with client certificates (the
// service in this process on 127.0.0.1, the staged network plug-in), and against a scripted
// peer for answers the service never gives.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net_test_support.h"
#include "share/qb7_share_lock.h"
#include "test_support/child_process.h"
#include "online/qb7_dialup.h"
#include "online/qb7_online.h"
#include "online/usage_log.h"
#include "platform/profile.h"
#include "plugin/qb7_objects.h"
#include "server.h"
#include "store.h"
#include "test_support/files.h"

namespace {

// Runs during static initialization, before any test. It gives this process its own
// OVALIN_KOBJ_NAMESPACE value, built from its pid, so runs at the same time get different values.
// Each fixture's SetUp asserts that setenv succeeded.
const bool kOwnNamespace =
    ::setenv("OVALIN_KOBJ_NAMESPACE", ("session-" + std::to_string(::getpid())).c_str(), 1) == 0;

// Guards g_callbacks and g_added. The session calls back from outside the test's own calls, as the
// abort test shows, while the test thread reads both lists.
std::mutex g_mutex;
std::vector<std::pair<int32_t, int32_t>> g_callbacks;

// The callback handed to OnlineBegine, which keeps (value, argument) pairs in order. Every test
// passes 77 as user data, so any other value means the wrong data came back with the callback.
void RecordCallback(enumQB7Online value, int32_t argument, int32_t user_data) {
  std::lock_guard<std::mutex> lock(g_mutex);
  EXPECT_EQ(user_data, 77);
  g_callbacks.emplace_back(value, argument);
}

// Returns a copy taken under the lock, so a comparison never races with a callback that is
// appending.
std::vector<std::pair<int32_t, int32_t>> Callbacks() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_callbacks;
}

// What the AddFileToDB double was handed; a pushed picture's bytes are read when the test looks,
// after the session has gone on, as the item's fetch would.
struct Added {
  // Strings in the argument order of AddFileToDB, copied at once because the pointers belong to
  // the caller.
  std::string database, client_id, password, cache, link, page;
};
std::vector<Added> g_added;

// The AddFileToDB double: it records each call and always reports success with 1.
int32_t RecordAdd(const char* database, const char* client_id, const char* password,
                  const char* cache, const char* link, const char* page) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_added.push_back({database, client_id, password, cache, link, page});
  return 1;
}

std::vector<Added> AddedItems() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_added;
}

// Waits (at most 10 s) until `done` holds.
template <typename Condition>
bool Eventually(Condition done) {
  // Up to 1000 tries, 10 ms apart, which makes about 10 s, then one last check after the final
  // sleep.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class SessionTest : public ::testing::Test {
 protected:
  // Each test gets a fresh home folder with "data" and "logs", and a reference service on
  // 127.0.0.1. Port 0 lets the system pick a free port. The ini sends the session to that service
  // and maps both the service URL and the bare host to ca.pem in the data folder, so both https
  // requests find a certificate.
  void SetUp() override {
    ASSERT_TRUE(kOwnNamespace);
    ASSERT_FALSE(home_.path().empty());
    ASSERT_EQ(::setenv("OVALIN_HOME", home_.path().c_str(), 1), 0);
    data_ = home_.Child("data");
    logs_ = home_.Child("logs");
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(logs_.c_str(), 0700), 0);
    SetLogFilePath(logs_.c_str());
    ini_ = home_.Child("qb7win.ini");
    server_ = std::make_unique<qb7serv::Server>();
    qb7serv::ServerConfig config;
    config.data_folder = data_;
    config.listeners.push_back(qb7serv::Listener{"127.0.0.1", 0, true});
    std::string error;
    ASSERT_TRUE(server_->Start(config, &error)) << error;
    // ports()[0] is the port given to the single listener, known only after Start.
    const std::string host = "https://127.0.0.1:" + std::to_string(server_->ports()[0]);
    service_ = host + "/qb7serv";
    log_server_ = host;
    const std::string ca = data_ + "/ca.pem";
    ASSERT_TRUE(platform::WriteProfileString(ini_, "DefAddress", "AS", service_));
    ASSERT_TRUE(platform::WriteProfileString(ini_, "DefAddress", service_, ca));
    ASSERT_TRUE(platform::WriteProfileString(ini_, "DefAddress", log_server_, ca));
    // Rounds run when a test asks, not by the clock.
    ASSERT_TRUE(platform::WriteProfileInt(ini_, "DefAddress", "OnlineTime", 3600));
    // "GS List" names the log file for the log server. It lives in the logs folder set above,
    // which is why log_ is built from logs_.
    ASSERT_TRUE(platform::WriteProfileString(ini_, "GS List", log_server_, "service.log"));
    log_ = logs_ + "/service.log";
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_callbacks.clear();
      g_added.clear();
    }
    // Installs the double for this test. TearDown clears it so no later test calls into a finished
    // fixture.
    CQB7Online::SetAddFileToDB(RecordAdd);
  }

  void TearDown() override {
    // The session is ended first, so nothing still calls the double or talks to the service while
    // they are cleared and the service stops.
    CQB7Online::OnlineExit();
    CQB7Online::SetAddFileToDB(nullptr);
    CQB7Online::SetDefultPushDB("", "", "");
    CQB7DialUp::SetSSLKeyFile("");
    store_.reset();
    server_.reset();
    SetLogFilePath("");
    ::unsetenv("OVALIN_HOME");
  }

  // Registers a new client and makes its key material the process's key file.
  std::string Register() {
    char id[64] = {};
    QB7Malloc* material = nullptr;
    // false asks for a new client, and the id buffer receives the id. The key material comes back
    // in a QB7Malloc that the caller must Destroy.
    const int32_t result = CQB7Online::RegisterClient("user", false, id, sizeof id, &material,
                                                      nullptr, 0);
    EXPECT_EQ(result, 0);
    // Gives "" on failure, so the caller's next step fails through its own check rather than
    // crashing.
    if (result != 0 || material == nullptr) return "";
    // The key file is named after the id. SessionProcessesTest::SetUp builds the same name to hand
    // it to the helper processes.
    const std::string key_file = home_.Child(std::string(id) + ".pem");
    EXPECT_TRUE(test_support::WriteTextFile(
        key_file, std::string(static_cast<const char*>(material->GetData()),
                              material->GetSize())));
    material->Destroy();
    EXPECT_EQ(CQB7DialUp::SetSSLKeyFile(key_file.c_str()), 1);
    return id;
  }

  std::string BeginAndLogin() {
    const std::string id = Register();
    EXPECT_EQ(CQB7Online::OnlineBegine(id.c_str(), RecordCallback, 77), 1);
    EXPECT_EQ(CQB7Online::OnlineLogin(0, nullptr, 10000, 0, nullptr, 0), 0u);
    // The round that follows a login is over before the test goes on.
    EXPECT_EQ(CQB7Online::OnlineRunRound(10000), 0u);
    return id;
  }

  // Opens the service's database lazily, once per test, since TearDown resets store_ before
  // stopping the server.
  qb7serv::Store& Store() {
    if (!store_) {
      store_ = qb7serv::OpenStore(data_ + "/qb7serv.db", nullptr);
      EXPECT_TRUE(store_);
    }
    return *store_;
  }

  test_support::TempFolder home_{"session"};
  std::string data_, logs_, ini_, service_, log_server_, log_;
  std::unique_ptr<qb7serv::Server> server_;
  std::unique_ptr<qb7serv::Store> store_;
};

TEST_F(SessionTest, RegistrationGivesARandomIdAndKeyMaterialAndWorksAgain) {
  const std::string first = Register();
  ASSERT_EQ(first.size(), 16u);
  // The id is 16 characters, all digits, and two registrations in a row give different ids.
  EXPECT_EQ(first.find_first_not_of("0123456789"), std::string::npos);
  const std::string second = Register();
  EXPECT_NE(first, second);
  ASSERT_TRUE(Store().FindClient(first).has_value());
  EXPECT_EQ(Store().FindClient(first)->userinfo, "user");

  // Again, presenting the key material of the last registration.
  char id[64];
  std::snprintf(id, sizeof id, "%s", second.c_str());
  QB7Malloc* material = nullptr;
  // true re-registers under the id in the buffer, presenting the key file that Register installed
  // last. Only the stored userinfo changes.
  EXPECT_EQ(CQB7Online::RegisterClient("again", true, id, sizeof id, &material, nullptr, 0), 0);
  if (material != nullptr) material->Destroy();
  EXPECT_EQ(Store().FindClient(second)->userinfo, "again");
  // The certificate names another client.
  std::snprintf(id, sizeof id, "%s", first.c_str());
  // -10 when the certificate names another client. The same code comes back below when the service
  // answers 403 to an id nobody registered.
  EXPECT_EQ(CQB7Online::RegisterClient("again", true, id, sizeof id, &material, nullptr, 0), -10);
  EXPECT_EQ(Store().FindClient(first)->userinfo, "user");
  // Nobody registered under this id: the service answers 403.
  CQB7DialUp::SetSSLKeyFile("");
  std::snprintf(id, sizeof id, "1234");
  EXPECT_EQ(CQB7Online::RegisterClient("again", true, id, sizeof id, &material, nullptr, 0), -10);
}

// With dial-up enabled but no entry, registration returns 5 with no material and no client stored:
// it stops before any request.
TEST_F(SessionTest, RegistrationWithDialUpButNoEntryIsRefusedBeforeAnyRequest) {
  ASSERT_TRUE(platform::WriteProfileInt(ini_, "Dialup", "Enable", 1));
  char id[64] = {};
  QB7Malloc* material = nullptr;
  EXPECT_EQ(CQB7Online::RegisterClient("user", false, id, sizeof id, &material, nullptr, 0), 5);
  EXPECT_EQ(material, nullptr);
  EXPECT_TRUE(Store().ListClients().empty());
}

TEST_F(SessionTest, ALineBreakInTheUserDataNeverBreaksTheRequest) {
  char id[64] = {};
  QB7Malloc* material = nullptr;
  // Lines end as the user typed them; a backslash is the escape's own character.
  ASSERT_EQ(CQB7Online::RegisterClient("name\r\nCOMMAND: LOGOUT\nC:\\x\r", false, id,
                                       sizeof id, &material, nullptr, 0),
            0);
  material->Destroy();
  // The injected COMMAND line stayed inside USERINFO, and each CR LF or lone CR arrived as LF. In
  // the literal, "\\x" is one backslash followed by x.
  EXPECT_EQ(Store().FindClient(id)->userinfo, "name\nCOMMAND: LOGOUT\nC:\\x\n");
}

TEST_F(SessionTest, LoginWritesTheOffsetOnceAndLogoutEndsIt) {
  // A zone far from UTC: the offset is Unix time against Unix time, so the zone never enters.
  ::setenv("TZ", "Asia/Tokyo", 1);
  EXPECT_EQ(CQB7Online::OnlineIsLogin(), kQB7OnlineNoSession);
  const std::string id = Register();
  ASSERT_EQ(CQB7Online::OnlineBegine(id.c_str(), RecordCallback, 77), 1);
  // A second OnlineBegine while a session exists returns 0.
  EXPECT_EQ(CQB7Online::OnlineBegine(id.c_str(), RecordCallback, 77), 0);
  EXPECT_EQ(CQB7Online::OnlineIsLogin(), kQB7OnlineFailed);
  EXPECT_EQ(CQB7Online::OnlineIsLogout(), 1u);
  EXPECT_EQ(CQB7Online::OnlineSendLog(), 0);
  // 99999 is written first so that a stored value within ±3 proves the login wrote the offset.
  ASSERT_TRUE(platform::WriteProfileInt(ini_, "Log", "offset", 99999));

  ASSERT_EQ(CQB7Online::OnlineLogin(0, nullptr, 10000, 0, nullptr, 0), 0u);
  EXPECT_EQ(CQB7Online::OnlineIsLogin(), 1u);
  EXPECT_TRUE(Store().FindClient(id)->logged_in);
  const int32_t offset = platform::GetProfileInt(ini_, "Log", "offset", 99999);
  EXPECT_LE(std::abs(offset), 3) << offset;
  // {0, 1} is the login's successful callback. The repeated login below adds none, since no
  // request is made.
  EXPECT_EQ(Callbacks(), (std::vector<std::pair<int32_t, int32_t>>{{0, 1}}));
  // Logged in already: no request.
  EXPECT_EQ(CQB7Online::OnlineLogin(0, nullptr, 10000, 0, nullptr, 0), 0u);
  EXPECT_EQ(Callbacks().size(), 1u);
  EXPECT_NE(CQB7Online::OnlineSendLog(), 0);

  ASSERT_EQ(CQB7Online::OnlineLogout(0, nullptr, 10000, 0, nullptr, 0), 0u);
  EXPECT_EQ(CQB7Online::OnlineIsLogout(), 1u);
  EXPECT_FALSE(Store().FindClient(id)->logged_in);
  // The logout adds {1, 1}, and the store shows the client logged out.
  EXPECT_EQ(Callbacks(), (std::vector<std::pair<int32_t, int32_t>>{{0, 1}, {1, 1}}));
  ::unsetenv("TZ");
}

TEST_F(SessionTest, AnAbortHandleEndsTheWaitAtItsPosition) {
  const std::string id = Register();
  ASSERT_EQ(CQB7Online::OnlineBegine(id.c_str(), RecordCallback, 77), 1);
  platform::ScopedHandle quiet(platform::CreateEvent(nullptr, true, false));
  platform::ScopedHandle set(platform::CreateEvent(nullptr, true, true));
  const platform::Handle aborts[] = {quiet.get(), set.get()};
  // Of two abort handles only the second is set, and the login returns 2.
  EXPECT_EQ(CQB7Online::OnlineLogin(2, aborts, 10000, 0, nullptr, 0), 2u);
  // The request stays posted and the worker carries it out.
  EXPECT_TRUE(Eventually([] { return CQB7Online::OnlineIsLogin() == 1; }));
}

// YSU, YSD and YAI map to callbacks 2, 3 and 4. A refused login gives {0, 0} and then the
// refusal's value.
TEST_F(SessionTest, RefusalsGiveTheirCallbacksAtLoginAndAtAPoll) {
  const struct {
    const char* refusal;
    int32_t value;
  } cases[] = {{"YSU", 2}, {"YSD", 3}, {"YAI", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_callbacks.clear();
    }
    const std::string id = Register();
    ASSERT_TRUE(Store().SetRefusal(id, c.refusal));
    ASSERT_EQ(CQB7Online::OnlineBegine(id.c_str(), RecordCallback, 77), 1);
    EXPECT_EQ(CQB7Online::OnlineLogin(0, nullptr, 10000, 0, nullptr, 0), kQB7OnlineFailed);
    EXPECT_EQ(Callbacks(), (std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {c.value, 0}}));

    // Refused while logged in: the poll reports it and the session tries to log out, which the
    // service refuses the same way.
    ASSERT_TRUE(Store().SetRefusal(id, ""));
    ASSERT_EQ(CQB7Online::OnlineLogin(0, nullptr, 10000, 0, nullptr, 0), 0u);
    // The round that follows a login is over before the refusal is set.
    ASSERT_EQ(CQB7Online::OnlineRunRound(10000), 0u);
    ASSERT_TRUE(Store().SetRefusal(id, c.refusal));
    ASSERT_EQ(CQB7Online::OnlineRunRound(10000), 0u);
    // Six callbacks are awaited because the logout that follows the refused poll happens after the
    // round has returned.
    EXPECT_TRUE(Eventually([] { return Callbacks().size() >= 6; }));
    EXPECT_EQ(Callbacks(), (std::vector<std::pair<int32_t, int32_t>>{
                               {0, 0}, {c.value, 0}, {0, 1}, {c.value, 0}, {1, 0}, {c.value, 0}}));
    // Ends the session so the next case can begin again for a new client.
    CQB7Online::OnlineExit();
  }
}

TEST_F(SessionTest, PushesOfBothKindsReachAddFileToDBOnceEach) {
  const std::string id = BeginAndLogin();
  ASSERT_EQ(CQB7Online::SetDefultPushDB("/tabs/push.qdb", "secret", "/cache"), 1);
  // The length of 21 keeps the embedded NUL and the bytes after it. The picture also holds CR LF
  // and 0xFF bytes, so only binary-exact storage passes.
  const std::string picture("\xFF\xD8pushed\0picture\r\n\xFF\xD9", 21);
  ASSERT_TRUE(Store().QueuePush(id, true, picture));
  // Two URLs separated by two spaces, expected as two separate items.
  ASSERT_TRUE(Store().QueuePush(id, false, "http://a.example/1.qb7  http://a.example/2.qb7"));

  // Each round takes at most one push, and the list's two URLs give two calls, so three rounds
  // give three Added entries and pushes counts 3.
  ASSERT_EQ(CQB7Online::OnlineRunRound(10000), 0u);  // the picture
  ASSERT_EQ(CQB7Online::OnlineRunRound(10000), 0u);  // the list
  ASSERT_EQ(CQB7Online::OnlineRunRound(10000), 0u);  // nothing
  const std::vector<Added> added = AddedItems();
  ASSERT_EQ(added.size(), 3u);
  for (const Added& a : added) {
    EXPECT_EQ(a.database, "/tabs/push.qdb");
    EXPECT_EQ(a.client_id, id);
    EXPECT_EQ(a.password, "secret");
    EXPECT_EQ(a.cache, "/cache");
    EXPECT_EQ(a.page, "push");
  }
  ASSERT_EQ(added[0].link.rfind("file:///", 0), 0u) << added[0].link;
  // The working file outlives the call, for the fetch that copies it.
  const std::string file = added[0].link.substr(7);
  EXPECT_EQ(test_support::ReadTextFile(file), picture);
  ::unlink(file.c_str());
  EXPECT_EQ(added[1].link, "http://a.example/1.qb7");
  EXPECT_EQ(added[2].link, "http://a.example/2.qb7");
  EXPECT_EQ(CQB7Online::Counts().pushes, 3u);
}

// Empty and whitespace-only lines are skipped, the three real lines are stored in order, and the
// log file is left empty.
TEST_F(SessionTest, ALogOfThreeLinesIsSentWholeAndThenEmpty) {
  const std::string id = BeginAndLogin();
  // Blank lines are not log lines.
  ASSERT_TRUE(test_support::WriteTextFile(log_, "first,1\r\n\r\nsecond,2\r\n  \r\nthird,3\r\n"));
  ASSERT_EQ(CQB7Online::OnlineRunRound(10000), 0u);
  // The service stores only an upload whose LOGNUM byte count is the lines' bytes + 2 each.
  EXPECT_EQ(Store().Logs(id), (std::vector<std::string>{"first,1", "second,2", "third,3"}));
  EXPECT_EQ(test_support::ReadTextFile(log_), "");
  EXPECT_EQ(CQB7Online::Counts().lines_sent, 3u);
  EXPECT_EQ(CQB7Online::Counts().lines_taken, 3u);
}

TEST_F(SessionTest, EventsWrittenThroughTheWriterAreUploadedToTheServerOnItsPort) {
  const std::string id = BeginAndLogin();
  QB7LogEvent event;
  event.server_url = service_;
  // CR and LF in the event's c field each became a space in the stored line. The injected LOGOUT
  // had no effect: the client stays logged in.
  event.c = "item\r\nCOMMAND: LOGOUT";
  ASSERT_EQ(QB7WriteLogEvent(&event), 1);
  // The program's own request to upload now.
  ASSERT_NE(CQB7Online::OnlineSendLog(), 0);
  ASSERT_TRUE(Eventually([&] { return Store().Logs(id).size() == 1; }));
  EXPECT_TRUE(Eventually([&] { return test_support::ReadTextFile(log_).empty(); }));
  const std::vector<std::string> stored = Store().Logs(id);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].rfind("0,1,item  COMMAND: LOGOUT,,0,0,0,0,,0,", 0), 0u) << stored[0];
  EXPECT_TRUE(Store().FindClient(id)->logged_in);
}

TEST_F(SessionTest, AStoppedUploadLeavesTheLinesNotTakenInTheLog) {
  const std::string id = BeginAndLogin();
  // The service takes only 2 of the 5 lines. lines_sent counts 5 and lines_taken counts 2, and
  // only the untaken lines stay in the file.
  ASSERT_TRUE(Store().SetLogLimit(id, 2));
  ASSERT_TRUE(test_support::WriteTextFile(log_, "l1\r\nl2\r\nl3\r\nl4\r\nl5\r\n"));
  ASSERT_EQ(CQB7Online::OnlineRunRound(10000), 0u);
  EXPECT_EQ(Store().Logs(id), (std::vector<std::string>{"l1", "l2"}));
  EXPECT_EQ(test_support::ReadTextFile(log_), "l3\r\nl4\r\nl5\r\n");
  EXPECT_EQ(CQB7Online::Counts().lines_sent, 5u);
  EXPECT_EQ(CQB7Online::Counts().lines_taken, 2u);

  // "MaxLine" bounds one upload.
  ASSERT_TRUE(Store().SetLogLimit(id, -1));
  ASSERT_TRUE(platform::WriteProfileInt(ini_, "Log", "MaxLine", 2));
  ASSERT_EQ(CQB7Online::OnlineRunRound(10000), 0u);
  EXPECT_EQ(Store().Logs(id), (std::vector<std::string>{"l1", "l2", "l3", "l4"}));
  EXPECT_EQ(test_support::ReadTextFile(log_), "l5\r\n");
}

// Other processes on the same log: appenders, uploaders, and uploaders killed at their worst.
class SessionProcessesTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    id_ = Register();
    // The same path Register wrote, handed to each helper process as its key file.
    key_file_ = home_.Child(id_ + ".pem");
  }

  // An uploading session in a process of its own, logged in.
  std::unique_ptr<test_support::ChildProcess> StartUploader() {
    auto child = std::make_unique<test_support::ChildProcess>();
    // The helper runs in session mode as this client. Ask sends one line and returns the reply,
    // and a round's reply starts with "0 " when the round result is 0, followed by the counts.
    EXPECT_TRUE(child->Start(SESSION_HELPER, {"session", id_, key_file_}));
    EXPECT_EQ(child->Ask("login"), "0");
    // The round that follows the login, which finds the log as the test left it.
    EXPECT_EQ(child->Ask("round").substr(0, 2), "0 ");
    return child;
  }

  // Holds the service's database, so that the service waits before it stores an upload.
  class DatabaseHold {
   public:
    // BEGIN IMMEDIATE takes SQLite's write lock, so the service's store of an upload waits until
    // Release rolls back. held() is false if the open or the begin failed.
    explicit DatabaseHold(const std::string& file) {
      if (sqlite3_open(file.c_str(), &db_) == SQLITE_OK)
        held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~DatabaseHold() { Release(); }
    bool held() const { return held_; }
    // Release can run twice: the destructor calls it again after an explicit call.
    void Release() {
      if (held_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      held_ = false;
      if (db_ != nullptr) sqlite3_close(db_);
      db_ = nullptr;
    }

   private:
    sqlite3* db_ = nullptr;
    bool held_ = false;
  };

  // After a restart: one upload finds the batch that the service took already.
  void UploadAgainAndCheck(const std::vector<std::string>& lines) {
    // Restarts this process's session as the same client and runs rounds until the log is empty.
    // The store must then hold exactly the given lines, so a batch the killed uploader left behind
    // is not stored twice.
    CQB7Online::OnlineExit();
    ASSERT_EQ(CQB7Online::OnlineBegine(id_.c_str(), RecordCallback, 77), 1);
    ASSERT_EQ(CQB7Online::OnlineLogin(0, nullptr, 10000, 0, nullptr, 0), 0u);
    ASSERT_TRUE(Eventually([&] {
      CQB7Online::OnlineRunRound(10000);
      return test_support::ReadTextFile(log_).empty();
    }));
    EXPECT_EQ(Store().Logs(id_), lines);
  }

  std::string id_, key_file_;
};

TEST_F(SessionProcessesTest, TwoAppendersAndTwoUploadersLoseNoLineAndSendNoneTwice) {
  auto first = StartUploader();
  auto second = StartUploader();
  constexpr int kLines = 250;
  test_support::ChildProcess appenders[2];
  // Each appender writes 250 lines with its own prefix while both uploaders run six rounds. A
  // final drain runs rounds until the log is empty.
  ASSERT_TRUE(appenders[0].Start(SESSION_HELPER, {"append", service_, "A", "250"}));
  ASSERT_TRUE(appenders[1].Start(SESSION_HELPER, {"append", service_, "B", "250"}));
  // Both uploaders go round while the appenders write.
  for (int n = 0; n < 6; ++n) {
    first->Send("round");
    second->Send("round");
    EXPECT_EQ(first->ReadLine().substr(0, 2), "0 ");
    EXPECT_EQ(second->ReadLine().substr(0, 2), "0 ");
  }
  EXPECT_EQ(appenders[0].Finish(), 0);
  EXPECT_EQ(appenders[1].Finish(), 0);
  ASSERT_TRUE(Eventually([&] {
    first->Ask("round");
    second->Ask("round");
    return test_support::ReadTextFile(log_).empty();
  }));

  // Every line once, whole, and each appender's lines in their order.
  const std::vector<std::string> stored = Store().Logs(id_);
  EXPECT_EQ(stored.size(), 2u * kLines);
  std::map<char, int> next;
  for (const std::string& line : stored) {
    ASSERT_GE(line.size(), 3u) << line;
    // atoi from offset 2 skips the prefix letter and '-' and stops at the comma. The line is then
    // rebuilt from that number to catch a torn line.
    const int n = std::atoi(line.c_str() + 2);
    EXPECT_EQ(line, std::string(1, line[0]) + "-" + std::to_string(n) + "," +
                        std::string(40, static_cast<char>('a' + n % 26)));
    // Numbers for each prefix must run 0, 1, 2, …, which rules out both lost and repeated lines
    // and keeps each appender's order.
    EXPECT_EQ(n, next[line[0]]) << line;
    next[line[0]] = n + 1;
  }
  EXPECT_EQ(next['A'], kLines);
  EXPECT_EQ(next['B'], kLines);
}

TEST_F(SessionProcessesTest, AnUploaderKilledBeforeTheAnswerLeavesItsBatchToBeTakenOnce) {
  const std::vector<std::string> lines = {"k1", "k2", "k3"};
  auto uploader = StartUploader();
  ASSERT_TRUE(test_support::WriteTextFile(log_, "k1\r\nk2\r\nk3\r\n"));
  {
    // While the database is held, the upload reaches the service but cannot be stored, so the kill
    // lands before the uploader sees an answer.
    DatabaseHold hold(data_ + "/qb7serv.db");
    ASSERT_TRUE(hold.held());
    uploader->Send("round");
    // The upload reaches the service, which waits for the database.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    uploader->Kill();
  }
  // The service stored the batch and answered a process that is gone.
  ASSERT_TRUE(Eventually([&] { return Store().Logs(id_).size() == lines.size(); }));
  // The batch is stored, but the file is not cut, because its uploader never got the answer.
  EXPECT_EQ(test_support::ReadTextFile(log_), "k1\r\nk2\r\nk3\r\n");
  UploadAgainAndCheck(lines);
}

TEST_F(SessionProcessesTest, AnUploaderKilledAtTheCutLeavesItsBatchToBeTakenOnce) {
  const std::vector<std::string> lines = {"c1", "c2"};
  auto uploader = StartUploader();
  ASSERT_TRUE(test_support::WriteTextFile(log_, "c1\r\nc2\r\n"));
  char name[260];
  // The lock is named from the log path and uses the same table and slot count, so it is the lock
  // the session cuts the log under.
  ASSERT_TRUE(CQB7ShareRWLock::CreateQB7DBShareName(log_.c_str(), name, sizeof name));
  CQB7ShareRWLock log_lock;
  ASSERT_EQ(log_lock.Init(kQB7LogLockTable, kQB7LogLockSlots, name), 0u);
  {
    DatabaseHold hold(data_ + "/qb7serv.db");
    ASSERT_TRUE(hold.held());
    uploader->Send("round");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The uploader has read the log and waits for the answer; the cut will wait for us.
    ASSERT_EQ(log_lock.AcquireWriteLock(), 0u);
  }
  ASSERT_TRUE(Eventually([&] { return Store().Logs(id_).size() == lines.size(); }));
  // Gives the answer time to reach the uploader, so the kill finds it waiting on the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  uploader->Kill();
  // Released only after the kill, so no cut happened and the file still holds both lines.
  ASSERT_EQ(log_lock.ReleaseWriteLock(), 0u);
  EXPECT_EQ(test_support::ReadTextFile(log_), "c1\r\nc2\r\n");
  UploadAgainAndCheck(lines);
}

// A scripted service that answers every request with one fixed text.
class ScriptedSessionTest : public ::testing::Test {
 protected:
  // A Python peer answers each request with the text of answer_ and records the requests in
  // requests.log. Until a test calls Answer, it replies 500. "AS" points at the peer over plain
  // http.
  void SetUp() override {
    ASSERT_TRUE(kOwnNamespace);
    ASSERT_FALSE(home_.path().empty());
    ASSERT_EQ(::setenv("OVALIN_HOME", home_.path().c_str(), 1), 0);
    ini_ = home_.Child("qb7win.ini");
    answer_ = home_.Child("answer");
    ASSERT_TRUE(test_support::WriteTextFile(answer_, "HTTP/1.0 500 No\r\n\r\n"));
    std::string message;
    ASSERT_TRUE(peer_.Start({"/usr/bin/python3", "-u", SESSION_TEST_PEER, answer_,
                             home_.Child("requests.log")},
                            &message))
        << message;
    ASSERT_TRUE(platform::WriteProfileString(
        ini_, "DefAddress", "AS", "http://127.0.0.1:" + std::to_string(peer_.port()) + "/qb7serv"));
    std::lock_guard<std::mutex> lock(g_mutex);
    g_callbacks.clear();
  }
  void TearDown() override {
    CQB7Online::OnlineExit();
    peer_.Stop();
    ::unsetenv("OVALIN_HOME");
  }
  // Wraps the fields in an HTTP/1.0 200 reply, with Content-Length set to the body's byte count.
  void Answer(const std::string& fields, const std::string& body = "") {
    ASSERT_TRUE(test_support::WriteTextFile(
        answer_, "HTTP/1.0 200 OK\r\n" + fields + "Content-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body));
  }
  std::string Requests() { return test_support::ReadTextFile(home_.Child("requests.log")); }

  test_support::TempFolder home_{"session-peer"};
  std::string ini_, answer_;
  net_test::PeerProcess peer_;
};

TEST_F(ScriptedSessionTest, BrokenRegistrationAnswersGiveTheirCodes) {
  const struct {
    const char* fields;
    int32_t code;
  } cases[] = {
      {"", -11},
      {"STATUS: WHAT\r\n", -13},
      {"STATUS: REGIST_OK 1234\r\nCLIENTID: 1234\r\n", -14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    const std::string fields = c.fields;
    Answer(fields, "material");
    char id[64] = {};
    QB7Malloc* material = nullptr;
    const int32_t result =
        CQB7Online::RegisterClient("user", false, id, sizeof id, &material, nullptr, 0);
    if (material != nullptr) material->Destroy();
    EXPECT_EQ(result, c.code);
  }
  EXPECT_NE(Requests().find("COMMAND: REGIST\r\nUSERINFO: user\r\nCLIENTKEY: "),
            std::string::npos);
}

TEST_F(ScriptedSessionTest, LoginAnswersThatAreNotALogin) {
  ASSERT_TRUE(platform::WriteProfileInt(ini_, "Log", "offset", 4242));
  ASSERT_EQ(CQB7Online::OnlineBegine("1234", RecordCallback, 77), 1);
  // A YAA without a DATE that parses logs in and leaves the offset.
  Answer("STATUS: YAA\r\nDATE: someday\r\n");
  ASSERT_EQ(CQB7Online::OnlineLogin(0, nullptr, 10000, 0, nullptr, 0), 0u);
  EXPECT_EQ(platform::GetProfileInt(ini_, "Log", "offset", 0), 4242);
  Answer("STATUS: YAD\r\n");
  ASSERT_EQ(CQB7Online::OnlineLogout(0, nullptr, 10000, 0, nullptr, 0), 0u);
  // No STATUS, or a YAD to a login: not logged in.
  Answer("");
  EXPECT_EQ(CQB7Online::OnlineLogin(0, nullptr, 10000, 0, nullptr, 0), kQB7OnlineFailed);
  Answer("STATUS: YAD\r\n");
  EXPECT_EQ(CQB7Online::OnlineLogin(0, nullptr, 10000, 0, nullptr, 0), kQB7OnlineFailed);
  // The two failed logins each add {0, 0}, after the successful login {0, 1} and logout {1, 1}.
  EXPECT_EQ(Callbacks(),
            (std::vector<std::pair<int32_t, int32_t>>{{0, 1}, {1, 1}, {0, 0}, {0, 0}}));
  const std::string requests = Requests();
  EXPECT_NE(requests.find("GET /qb7serv HTTP/1.0\r\n"), std::string::npos);
  EXPECT_NE(requests.find("CLIENTID: 1234\r\nCOMMAND: LOGIN\r\nCLIENTKEY: "), std::string::npos);
  EXPECT_NE(requests.find("CLIENTID: 1234\r\nCOMMAND: LOGOUT\r\n"), std::string::npos);
}

TEST_F(ScriptedSessionTest, UploadAnswersDecideWhatIsCut) {
  const std::string server = "http://127.0.0.1:" + std::to_string(peer_.port());
  const std::string logs = home_.Child("logs");
  ASSERT_EQ(::mkdir(logs.c_str(), 0700), 0);
  SetLogFilePath(logs.c_str());
  ASSERT_TRUE(platform::WriteProfileString(ini_, "GS List", server, "peer.log"));
  ASSERT_TRUE(platform::WriteProfileInt(ini_, "DefAddress", "OnlineTime", 3600));
  const std::string log = logs + "/peer.log";
  ASSERT_EQ(CQB7Online::OnlineBegine("1234", RecordCallback, 77), 1);
  Answer("STATUS: YAA\r\n");
  ASSERT_EQ(CQB7Online::OnlineLogin(0, nullptr, 10000, 0, nullptr, 0), 0u);
  ASSERT_EQ(CQB7Online::OnlineRunRound(10000), 0u);

  const struct {
    const char* status;
    const char* left;
  } cases[] = {
      {"LOG_STOPED 3 9", "abc\r\nde\r\nf\r\n"},  // more than was sent: nothing is cut
      {"LOG_STOPED 3", "abc\r\nde\r\nf\r\n"},
      {"NONE", "abc\r\nde\r\nf\r\n"},
      {"LOG_STOPED 3 1", "de\r\nf\r\n"},
      {"log_done", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_TRUE(test_support::WriteTextFile(log, "abc\r\nde\r\nf\r\n"));
    Answer(std::string("STATUS: ") + c.status + "\r\n");
    ASSERT_EQ(CQB7Online::OnlineRunRound(10000), 0u);
    EXPECT_EQ(test_support::ReadTextFile(log), c.left);
  }
  // Three lines of 3, 2 and 1 bytes: 6 bytes and 2 for each line end.
  EXPECT_NE(Requests().find("COMMAND: PUTLOG\r\nLOGNUM: 3 12\r\nLOG0: BEGIN\r\nLOG1: abc\r\n"
                            "LOG2: de\r\nLOG3: f\r\nLOG4: END\r\n"),
            std::string::npos);

  // A poll refused with YSD: callback 3, and the session logs out.
  Answer("STATUS: YSD\r\n");
  ASSERT_EQ(CQB7Online::OnlineRunRound(10000), 0u);
  EXPECT_TRUE(Eventually([] { return Callbacks().size() >= 4; }));
  EXPECT_EQ(Callbacks(),
            (std::vector<std::pair<int32_t, int32_t>>{{0, 1}, {3, 0}, {1, 0}, {3, 0}}));
  SetLogFilePath("");
}

TEST_F(ScriptedSessionTest, LoginStatusValuesGiveTheirCodesAndCallbacks) {
  using Calls = std::vector<std::pair<int32_t, int32_t>>;
  const struct {
    const char* status;
    bool logged_in;
    Calls calls;
  } cases[] = {
      {"YAA", true, {{0, 1}}},
      {"  yaa", true, {{0, 1}}},
      {"YAAX and more", true, {{0, 1}}},
      {"YA", false, {{0, 0}}},
      {"YSU", false, {{0, 0}, {2, 0}}},
      {"ysd reason", false, {{0, 0}, {3, 0}}},
      {"YAI", false, {{0, 0}, {4, 0}}},
      {"YAD", false, {{0, 0}}},
      {"", false, {{0, 0}}},
  };
  ASSERT_EQ(CQB7Online::OnlineBegine("1234", RecordCallback, 77), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_callbacks.clear();
    }
    Answer(std::string("STATUS: ") + c.status + "\r\n");
    EXPECT_EQ(CQB7Online::OnlineLogin(0, nullptr, 10000, 0, nullptr, 0),
              c.logged_in ? 0u : kQB7OnlineFailed);
    EXPECT_EQ(CQB7Online::OnlineIsLogin(), c.logged_in ? 1u : kQB7OnlineFailed);
    EXPECT_EQ(Callbacks(), c.calls);
    if (c.logged_in) {
      Answer("STATUS: yad\r\n");
      ASSERT_EQ(CQB7Online::OnlineLogout(0, nullptr, 10000, 0, nullptr, 0), 0u);
    }
  }
  // Without a service URL there is no session.
  CQB7Online::OnlineExit();
  ASSERT_TRUE(platform::WriteProfileString(ini_, "DefAddress", "AS", ""));
  EXPECT_EQ(CQB7Online::OnlineBegine("1234", RecordCallback, 77), 0);
  EXPECT_EQ(CQB7Online::OnlineLogin(0, nullptr, 10000, 0, nullptr, 0), kQB7OnlineFailed);
  EXPECT_EQ(CQB7Online::OnlineIsLogout(), kQB7OnlineNoSession);
}

// The one test that waits for the clock: an interval below 5 s counts as 5 s.
TEST_F(ScriptedSessionTest, PollsComeEveryIntervalOfAtLeastFiveSeconds) {
  const std::string server = "http://127.0.0.1:" + std::to_string(peer_.port());
  // The peer gets an empty log file name. Only the IAA polls are counted here.
  ASSERT_TRUE(platform::WriteProfileString(ini_, "GS List", server, ""));
  ASSERT_TRUE(platform::WriteProfileInt(ini_, "DefAddress", "OnlineTime", 2));
  ASSERT_EQ(CQB7Online::OnlineBegine("1234", RecordCallback, 77), 1);
  Answer("STATUS: YAA\r\n");
  const auto polls = [&] {
    const std::string log = Requests();
    size_t count = 0;
    for (size_t at = log.find("COMMAND: IAA"); at != std::string::npos;
         at = log.find("COMMAND: IAA", at + 1)) {
      ++count;
    }
    return count;
  };
  ASSERT_EQ(CQB7Online::OnlineLogin(0, nullptr, 10000, 0, nullptr, 0), 0u);
  ASSERT_EQ(CQB7Online::OnlineRunRound(10000), 0u);  // the login's round is over
  const size_t before = polls();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return polls() > before; }));
  // At least 3 s must pass from the last counted poll to the next one, where the 2 s setting alone
  // would allow 2 s.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
}

int g_pump_calls = 0;
// The registration pump. It checks the cookie, counts its calls and returns 0, which the test
// expects to cancel the registration.
int32_t CancelAtOnce(int32_t cookie) {
  EXPECT_EQ(cookie, 5);
  ++g_pump_calls;
  return 0;
}

TEST_F(ScriptedSessionTest, TheRegistrationPumpCancelsAWaitingRegistration) {
  // With this answer text, the registration is still waiting for a reply when the pump runs.
  ASSERT_TRUE(test_support::WriteTextFile(answer_, "SILENT"));
  char id[64] = {};
  QB7Malloc* material = nullptr;
  g_pump_calls = 0;
  const auto start = std::chrono::steady_clock::now();
  const int32_t result =
      CQB7Online::RegisterClient("user", false, id, sizeof id, &material, CancelAtOnce, 5);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // A single pump call ends the wait well under 10 s, with a positive result and no material.
  EXPECT_EQ(g_pump_calls, 1);
  EXPECT_GT(result, 0);
  EXPECT_EQ(material, nullptr);
}

}  // namespace
