// The stores themselves, and several services on one PostgreSQL database: schema versions, each
// push taken once and each upload stored once in order when takers race, one authority.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "authority.h"
#include "postgres_store.h"
#include "raw_http_client.h"
#include "server.h"
#include "sqlite_store.h"
#include "store.h"
#include "test_database.h"
#include "test_support/files.h"

namespace qb7serv {
namespace {

// A store of each kind, opened as often as a test asks (one connection each, as several
// services or threads would hold).
class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  bool OnPostgres() const { return GetParam() == "postgresql"; }

  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    location_ = folder_.path() + "/qb7serv.db";
    if (OnPostgres()) {
      if (!testing::TestCluster::Get().skip().empty())
        GTEST_SKIP() << "PostgreSQL: " << testing::TestCluster::Get().skip();
      database_ = std::make_unique<testing::TestDatabase>();
      ASSERT_FALSE(database_->url().empty()) << "cannot make a test database";
      location_ = database_->url();
    }
  }

  std::unique_ptr<Store> Open(std::string* error = nullptr) {
    std::string why;
    std::unique_ptr<Store> store = OpenStore(location_, &why);
    if (error) *error = why;
    return store;
  }

  // Raises the stored schema version past what this build knows, as a newer qb7serv would.
  void PretendNewerSchema(int version) {
    if (OnPostgres()) {
      ASSERT_NE(database_->Query("INSERT INTO schema_migrations(version) VALUES(" +
                                 std::to_string(version) + ")"),
                "<failed>");
      return;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(location_.c_str(), &db), SQLITE_OK);
    const std::string sql = "PRAGMA user_version = " + std::to_string(version);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  int Latest() const {
    return OnPostgres() ? PostgresStore::LatestVersion() : SqliteStore::LatestVersion();
  }

  test_support::TempFolder folder_{"qb7serv-store"};
  std::unique_ptr<testing::TestDatabase> database_;
  std::string location_;
};

Client NewClient(const std::string& id) {
  Client c;
  c.id = id;
  c.userinfo = "user";
  c.client_key = "1";
  return c;
}

TEST_P(StoreTest, SchemaStepsRunOnceAndANewerSchemaIsRefused) {
  // Services starting at once on a new database: each step runs once, none fails.
  std::vector<std::unique_ptr<Store>> stores(4);
  std::vector<std::string> errors(stores.size());
  {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < stores.size(); ++i)
      threads.emplace_back([&, i] { stores[i] = Open(&errors[i]); });
    for (std::thread& t : threads) t.join();
  }
  for (size_t i = 0; i < stores.size(); ++i) {
    ASSERT_TRUE(stores[i]) << errors[i];
    EXPECT_EQ(stores[i]->SchemaVersion(), Latest());
  }
  ASSERT_TRUE(stores[0]->AddClient(NewClient("kept")));
  stores.clear();
  if (OnPostgres()) {
    EXPECT_EQ(database_->Query("SELECT count(*) FROM schema_migrations"),
              std::to_string(Latest()));
  }

  std::unique_ptr<Store> again = Open();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->FindClient("kept"));
  again.reset();
  PretendNewerSchema(Latest() + 1);
  std::string error;
  EXPECT_FALSE(Open(&error));
  EXPECT_NE(error.find("newer"), std::string::npos) << error;
}

// Takers on connections of their own (as services on one database) race for one client's
// pushes: each push is taken by one of them, and each taker sees them in queue order.
TEST_P(StoreTest, RacingTakersTakeEachPushOnce) {
  std::unique_ptr<Store> queue = Open();
  ASSERT_TRUE(queue);
  constexpr int kPushes = 120;
  for (int n = 0; n < kPushes; ++n)
    ASSERT_TRUE(queue->QueuePush("c", n % 2 == 0, "push " + std::to_string(n)));
  std::vector<std::vector<Push>> taken(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < taken.size(); ++i) {
    threads.emplace_back([&, i] {
      std::unique_ptr<Store> store = Open();
      if (!store) return;
      while (std::optional<Push> p = store->TakePush("c")) taken[i].push_back(std::move(*p));
    });
  }
  for (std::thread& t : threads) t.join();
  std::multiset<std::string> all;
  for (const std::vector<Push>& mine : taken) {
    for (size_t k = 0; k < mine.size(); ++k) {
      all.insert(mine[k].data);
      if (k > 0) {
        EXPECT_GT(mine[k].seq, mine[k - 1].seq);
      }
    }
  }
  std::multiset<std::string> expected;
  for (int n = 0; n < kPushes; ++n) expected.insert("push " + std::to_string(n));
  EXPECT_EQ(all, expected);
  EXPECT_FALSE(queue->TakePush("c"));
}

// Uploads of one client racing on several connections are stored whole, one after the other,
// and a batch sent again to another service while the first stores it is stored once.
TEST_P(StoreTest, RacingUploadsOfOneClientStayWholeAndOnce) {
  std::unique_ptr<Store> first = Open();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->AddClient(NewClient("c")));
  constexpr int kBatches = 12;
  std::vector<std::vector<std::string>> batches(kBatches);
  for (int b = 0; b < kBatches; ++b)
    for (int l = 0; l < 20; ++l)
      batches[b].push_back("batch " + std::to_string(b) + " line " + std::to_string(l));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::unique_ptr<Store> store = Open();
      for (int b = t; store && b < kBatches; b += 4)
        EXPECT_EQ(store->TakeLogBatch("c", batches[b], -1), 20);
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<std::string> logs = first->Logs("c");
  ASSERT_EQ(logs.size(), size_t{kBatches} * 20);
  std::set<std::string> seen_batches;
  for (size_t at = 0; at < logs.size(); at += 20) {
    const std::string prefix = logs[at].substr(0, logs[at].find(" line"));
    EXPECT_TRUE(seen_batches.insert(prefix).second) << prefix;
    for (size_t l = 0; l < 20; ++l)
      EXPECT_EQ(logs[at + l], prefix + " line " + std::to_string(l));
  }

  // The same batch on two connections at once (a client that timed out and sent again).
  const std::vector<std::string> resent = {"resent a", "resent b"};
  std::thread other([&] {
    std::unique_ptr<Store> store = Open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->TakeLogBatch("c", resent, -1), 2);
  });
  EXPECT_EQ(first->TakeLogBatch("c", resent, -1), 2);
  other.join();
  logs = first->Logs("c");
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "resent a"), 1);
  EXPECT_EQ(logs.back(), "resent b");
}

// A claimed push is hidden from other takers until the claim is confirmed (taken for good) or
// dropped (queued again, still first). A store without claims takes it at once.
TEST_P(StoreTest, AClaimedPushIsTakenOnlyWhenConfirmed) {
  std::unique_ptr<Store> one = Open(), other = Open();
  ASSERT_TRUE(one && other);
  for (bool confirm : {false, true}) {
    SCOPED_TRACE(confirm ? "confirmed" : "dropped");
    ASSERT_TRUE(one->QueuePush("c", false, "first"));
    ASSERT_TRUE(one->QueuePush("c", false, "second"));
    std::optional<ClaimedPush> claimed = one->ClaimPush("c");
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->push.data, "first");
    if (!OnPostgres()) {
      EXPECT_FALSE(claimed->claim);
      EXPECT_EQ(other->TakePush("c")->data, "second");
      continue;
    }
    ASSERT_TRUE(claimed->claim);
    std::optional<Push> meanwhile = other->TakePush("c");
    ASSERT_TRUE(meanwhile);
    EXPECT_EQ(meanwhile->data, "second");
    EXPECT_FALSE(other->TakePush("c"));
    if (confirm) claimed->claim->Confirm();
    claimed.reset();
    std::optional<Push> after = other->TakePush("c");
    EXPECT_EQ(after.has_value(), !confirm);
    if (after) {
      EXPECT_EQ(after->data, "first");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

// A file written before the schema had versions keeps its rows and gets the later steps.
TEST(SqliteStoreTest, AFileFromBeforeVersionsIsUpgraded) {
  test_support::TempFolder folder("qb7serv-old");
  const std::string file = folder.path() + "/qb7serv.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE clients(id BLOB PRIMARY KEY, userinfo BLOB, client_key BLOB,"
                         " refusal BLOB NOT NULL DEFAULT '', logged_in INTEGER NOT NULL DEFAULT 0,"
                         " log_limit INTEGER NOT NULL DEFAULT -1);"
                         "CREATE TABLE pushes(seq INTEGER PRIMARY KEY AUTOINCREMENT, client BLOB,"
                         " is_picture INTEGER, data BLOB);"
                         "INSERT INTO clients(id, userinfo, client_key)"
                         " VALUES(CAST('old' AS BLOB), 'u', 'k');"
                         "INSERT INTO pushes(client, is_picture, data)"
                         " VALUES(CAST('old' AS BLOB), 0, CAST('x' AS BLOB));",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  std::string error;
  std::unique_ptr<Store> store = OpenStore(file, &error);
  ASSERT_TRUE(store) << error;
  EXPECT_EQ(store->SchemaVersion(), SqliteStore::LatestVersion());
  EXPECT_TRUE(store->FindClient("old"));
  std::optional<Push> push = store->TakePush("old");
  ASSERT_TRUE(push);
  EXPECT_EQ(push->data, "x");
  EXPECT_TRUE(store->AddClient(NewClient("new")));
  EXPECT_EQ(store->TakeLogBatch("new", {"a"}, -1), 1);
  store.reset();

  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  int indexes = 0;
  sqlite3_exec(
      db, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE '%_by_client'",
      [](void* n, int, char**, char**) {
        ++*static_cast<int*>(n);
        return 0;
      },
      &indexes, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(indexes, 2);
}

// Two services on one PostgreSQL database, each with a data folder of its own, answer as one.
class SharedDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::TestCluster::Get().skip().empty())
      GTEST_SKIP() << "PostgreSQL: " << testing::TestCluster::Get().skip();
    ASSERT_FALSE(database_.url().empty());
    // Both start at once on the empty database: schema and authority are made once.
    std::string errors[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        const std::string data = folder_.path() + "/data" + std::to_string(i);
        std::filesystem::create_directories(data);
        ServerConfig config;
        config.data_folder = data;
        config.database = database_.url();
        config.listeners.push_back(Listener{});
        servers_[i] = std::make_unique<Server>();
        if (!servers_[i]->Start(config, &errors[i])) servers_[i].reset();
      });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(servers_[i]) << errors[i];
    std::string error;
    store_ = OpenStore(database_.url(), &error);
    ASSERT_TRUE(store_) << error;
  }

  testing::RawReply Send(int server, const std::vector<std::string>& lines) {
    std::string request = "GET /qb7serv HTTP/1.1\r\n";
    for (const std::string& l : lines) request += l + "\r\n";
    testing::RawHttpClient client(servers_[server]->ports()[0]);
    EXPECT_TRUE(client.Send(request + "\r\n"));
    return client.Read();
  }

  std::string Folder(int i) const { return folder_.path() + "/data" + std::to_string(i); }

  test_support::TempFolder folder_{"qb7serv-shared"};
  testing::TestDatabase database_;
  std::unique_ptr<Server> servers_[2];
  std::unique_ptr<Store> store_;
};

TEST_F(SharedDatabaseTest, TwoServicesAnswerAsOne) {
  // One authority: both folders hold the same certificate, and the certificate a client got
  // from one service was issued by it.
  std::string ca0, ca1;
  ASSERT_TRUE(ReadWholeFile(Folder(0) + "/ca.pem", &ca0));
  ASSERT_TRUE(ReadWholeFile(Folder(1) + "/ca.pem", &ca1));
  EXPECT_EQ(ca0, ca1);
  EXPECT_FALSE(std::filesystem::exists(Folder(0) + "/ca-key.pem"));

  const std::string id = "0000123400005678";
  const std::vector<std::string> regist = {"CLIENTID: " + id, "COMMAND: REGIST",
                                           "USERINFO: user", "CLIENTKEY: 1"};
  EXPECT_EQ(Send(0, regist).Header("STATUS"), "REGIST_OK " + id);
  EXPECT_EQ(Send(1, regist).status, 409);
  EXPECT_EQ(Send(1, {"CLIENTID: " + id, "COMMAND: LOGIN", "CLIENTKEY: 1"}).Header("STATUS"),
            "YAA");

  // Pushes polled from both at once arrive once each.
  constexpr int kPushes = 40;
  for (int n = 0; n < kPushes; ++n)
    ASSERT_TRUE(store_->QueuePush(id, false, "http://a/" + std::to_string(n)));
  std::vector<std::string> got[2];
  std::vector<std::thread> pollers;
  for (int s = 0; s < 2; ++s) {
    pollers.emplace_back([&, s] {
      for (;;) {
        testing::RawReply r = Send(s, {"CLIENTID: " + id, "COMMAND: IAA"});
        const std::string status = r.Header("STATUS");
        if (status.rfind("YSG ", 0) != 0) break;
        got[s].push_back(status.substr(4));
      }
    });
  }
  for (std::thread& t : pollers) t.join();
  std::multiset<std::string> all(got[0].begin(), got[0].end());
  all.insert(got[1].begin(), got[1].end());
  std::multiset<std::string> expected;
  for (int n = 0; n < kPushes; ++n) expected.insert("http://a/" + std::to_string(n));
  EXPECT_EQ(all, expected);

  // Uploads going to either service are stored once, in the order they were taken; a resend of
  // a batch to the other service is not stored again.
  auto upload = [&](int s, const std::vector<std::string>& lines) {
    std::vector<std::string> h = {"CLIENTID: " + id, "COMMAND: PUTLOG"};
    size_t bytes = 0;
    for (const std::string& l : lines) bytes += l.size() + 2;
    h.push_back("LOGNUM: " + std::to_string(lines.size()) + " " + std::to_string(bytes));
    h.push_back("LOG0: BEGIN");
    for (size_t i = 0; i < lines.size(); ++i)
      h.push_back("LOG" + std::to_string(i + 1) + ": " + lines[i]);
    h.push_back("LOG" + std::to_string(lines.size() + 1) + ": END");
    return Send(s, h).Header("STATUS");
  };
  EXPECT_EQ(upload(0, {"one", "two"}), "LOG_DONE");
  EXPECT_EQ(upload(1, {"one", "two", "three"}), "LOG_DONE");
  EXPECT_EQ(upload(1, {"four"}), "LOG_DONE");
  EXPECT_EQ(upload(0, {"five"}), "LOG_DONE");
  EXPECT_EQ(store_->Logs(id), (std::vector<std::string>{"one", "two", "three", "four", "five"}));

  // Content published once is served by both, and a replacement reaches both.
  Item item;
  item.path = "/items/a.qb7";
  item.data = "\xFF\xD8 first";
  ASSERT_TRUE(store_->PutItem(item));
  const std::vector<std::string> get = {"CLIENTID: Invalid", "COMMAND: GET /items/a.qb7"};
  EXPECT_EQ(Send(0, get).body, item.data);
  EXPECT_EQ(Send(1, get).body, item.data);
  item.data = "\xFF\xD8 second";
  ASSERT_TRUE(store_->PutItem(item));
  EXPECT_EQ(Send(0, get).body, item.data);
  EXPECT_EQ(Send(1, get).body, item.data);
}

}  // namespace
}  // namespace qb7serv
