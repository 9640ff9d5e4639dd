// Two services on one PostgreSQL database under a hundred clients, one service killed with
// SIGKILL halfway and started again: every push arrives once, every log line is stored once and
// in order, and no request fails but those to the killed service while it is down.
//
// The load runs 1.2 s before the kill and after the restart; QB7SERV_SCALE_SECONDS=N makes
// that N seconds each, for a longer run by hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "authority.h"
#include "raw_http_client.h"
#include "store.h"
#include "test_database.h"
#include "test_support/files.h"

extern char** environ;

namespace qb7serv {
namespace {

using Clock = std::chrono::steady_clock;

// One qb7serv process serving on 127.0.0.1.
class Instance {
 public:
  Instance(std::string data, std::string database)
      : data_(std::move(data)), database_(std::move(database)) {
    std::filesystem::create_directories(data_);
  }
  ~Instance() { Kill(); }

  // Starts on `port` (0: any) and waits until it listens; the port, or 0.
  int Start(int port) {
    const std::string out = data_ + "/out";
    std::filesystem::remove(out);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {QB7SERV_EXECUTABLE, "serve", data_, "--db", database_,
                                     "--http", "127.0.0.1:" + std::to_string(port)};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return 0;
    std::string line;
    int status = 0;
    while (line.find('\n') == std::string::npos && waitpid(pid_, &status, WNOHANG) == 0) {
      ReadWholeFile(out, &line);
      if (line.find('\n') == std::string::npos) usleep(5000);
    }
    const size_t colon = line.rfind(':');
    if (line.rfind("http://127.0.0.1:", 0) != 0 || colon == std::string::npos) return 0;
    return std::atoi(line.c_str() + colon + 1);
  }

  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  std::string data_, database_;
  pid_t pid_ = -1;
};

testing::RawReply Send(int port, const std::vector<std::string>& lines) {
  std::string request = "GET /qb7serv HTTP/1.1\r\nConnection: close\r\n";
  for (const std::string& l : lines) request += l + "\r\n";
  testing::RawHttpClient client(port);
  if (!client.connected() || !client.Send(request + "\r\n")) return {};
  return client.Read();
}

std::string Picture(int client, int n) {
  return "\xFF\xD8 " + std::to_string(client) + "/" + std::to_string(n);
}

struct Delivery {
  std::string picture;
  int instance;
  Clock::time_point at;
};

struct ClientLog {
  std::vector<Delivery> pictures;
  std::vector<std::string> stored;   // lines of uploads answered LOG_DONE, in order
  std::vector<std::string> pending;  // lines of an upload not answered yet
  int next_line = 0;
  // Requests that got no answer, with when they were sent and ended.
  std::vector<std::pair<Clock::time_point, Clock::time_point>> failures;
};

TEST(ScaleTest, TwoServicesSurviveOneBeingKilled) {
  if (!testing::TestCluster::Get().skip().empty())
    GTEST_SKIP() << "PostgreSQL: " << testing::TestCluster::Get().skip();
  testing::TestDatabase database;
  ASSERT_FALSE(database.url().empty());
  test_support::TempFolder folder("qb7serv-scale");
  Instance instances[2] = {Instance(folder.path() + "/a", database.url()),
                           Instance(folder.path() + "/b", database.url())};
  std::atomic<int> ports[2];
  for (int i = 0; i < 2; ++i) {
    ports[i] = instances[i].Start(0);
    ASSERT_NE(ports[i], 0);
  }

  constexpr int kClients = 100;
  auto id = [](int k) { return "scale-" + std::to_string(k); };
  for (int k = 0; k < kClients; ++k) {
    ASSERT_EQ(Send(ports[k % 2], {"CLIENTID: " + id(k), "COMMAND: REGIST", "USERINFO: u",
                                  "CLIENTKEY: 1"})
                  .status,
              200);
  }

  std::string error;
  std::unique_ptr<Store> store = OpenStore(database.url(), &error);
  ASSERT_TRUE(store) << error;
  std::vector<ClientLog> logs(kClients);
  std::vector<std::vector<std::string>> queued(kClients);
  std::atomic<bool> stop{false};

  // One request of client k; false when it got no answer.
  auto poll = [&](int k) {
    const int instance = k % 2;
    testing::RawReply r = Send(ports[instance], {"CLIENTID: " + id(k), "COMMAND: IAA"});
    if (r.status == 0) return false;
    if (r.Header("STATUS") == "YAA PUSH")
      logs[k].pictures.push_back(Delivery{r.body, instance, Clock::now()});
    else
      EXPECT_EQ(r.Header("STATUS"), "NONE") << id(k);
    return true;
  };
  // An upload of the lines not yet answered and one more; a lost answer means the same lines
  // (and more) go again, as the client does.
  auto upload = [&](int k) {
    ClientLog& log = logs[k];
    log.pending.push_back(id(k) + " line " + std::to_string(log.next_line++));
    std::vector<std::string> h = {"CLIENTID: " + id(k), "COMMAND: PUTLOG"};
    size_t bytes = 0;
    for (const std::string& l : log.pending) bytes += l.size() + 2;
    h.push_back("LOGNUM: " + std::to_string(log.pending.size()) + " " + std::to_string(bytes));
    h.push_back("LOG0: BEGIN");
    for (size_t i = 0; i < log.pending.size(); ++i)
      h.push_back("LOG" + std::to_string(i + 1) + ": " + log.pending[i]);
    h.push_back("LOG" + std::to_string(log.pending.size() + 1) + ": END");
    testing::RawReply r = Send(ports[k % 2], h);
    if (r.status == 0) return false;
    EXPECT_EQ(r.Header("STATUS"), "LOG_DONE") << id(k);
    log.stored.insert(log.stored.end(), log.pending.begin(), log.pending.end());
    log.pending.clear();
    return true;
  };

  std::thread operator_thread([&] {
    std::unique_ptr<Store> own = OpenStore(database.url(), nullptr);
    for (int n = 0; own && !stop; ++n) {
      const int k = n % kClients;
      if (own->QueuePush(id(k), true, Picture(k, n))) queued[k].push_back(Picture(k, n));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; ++k) {
    clients.emplace_back([&, k] {
      while (!stop) {
        Clock::time_point begin = Clock::now();
        bool answered = poll(k);
        if (!answered) logs[k].failures.emplace_back(begin, Clock::now());
        begin = Clock::now();
        if (!upload(k)) {
          logs[k].failures.emplace_back(begin, Clock::now());
          answered = false;
        }
        // As a client would, wait a little before trying a service that did not answer.
        if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }

  const char* seconds = std::getenv("QB7SERV_SCALE_SECONDS");
  const std::chrono::milliseconds phase(seconds ? std::atoi(seconds) * 1000 : 1200);
  std::this_thread::sleep_for(phase);
  const Clock::time_point killed = Clock::now();
  instances[1].Kill();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_EQ(instances[1].Start(ports[1]), ports[1]);
  const Clock::time_point back = Clock::now();
  std::this_thread::sleep_for(phase);
  stop = true;
  for (std::thread& t : clients) t.join();
  operator_thread.join();

  // What is still queued or unanswered is fetched now.
  for (int k = 0; k < kClients; ++k) {
    if (!logs[k].pending.empty()) {
      ASSERT_TRUE(upload(k));
    }
    for (size_t i = 0; i <= queued[k].size() && logs[k].pictures.size() < queued[k].size(); ++i)
      ASSERT_TRUE(poll(k));
  }

  int failed_on_survivor = 0, failed_on_killed = 0, pictures = 0, lines = 0;
  for (int k = 0; k < kClients; ++k) {
    SCOPED_TRACE(id(k));
    for (const auto& [begin, end] : logs[k].failures) {
      // Only requests to the killed service, sent before it was back, may go unanswered.
      if (k % 2 == 0 || begin > back || end < killed)
        ++failed_on_survivor;
      else
        ++failed_on_killed;
    }
    std::vector<std::string> got;
    for (const Delivery& d : logs[k].pictures) got.push_back(d.picture);
    EXPECT_EQ(got, queued[k]);
    EXPECT_EQ(store->Logs(id(k)), logs[k].stored);
    pictures += static_cast<int>(got.size());
    lines += static_cast<int>(logs[k].stored.size());
  }
  EXPECT_EQ(failed_on_survivor, 0);
  EXPECT_GT(failed_on_killed, 0);  // the clients of the killed service did notice
  std::printf("%d pushes, %d log lines, %d requests failed while a service was down\n",
              pictures, lines, failed_on_killed);
  // The load was real: pushes and lines went through both services.
  EXPECT_GT(pictures, 100);
  EXPECT_GT(lines, 200);
}

}  // namespace
}  // namespace qb7serv
