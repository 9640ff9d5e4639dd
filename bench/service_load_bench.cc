// Load on the content service: many clients register, then poll for pushes and upload logs for
// a fixed time while the operator keeps queueing pushes. At the end every pushed picture must
// have arrived exactly once and every log line must be stored, in order.
//
//   service_load_bench [SECONDS [CLIENTS]]     (30 s and 50 clients by default)
//
// The same clients run against one service on SQLite, one on PostgreSQL and two on one
// PostgreSQL database (clients spread over both), one after the other in one run. The
// PostgreSQL server is started for the run (service/tests/pg_cluster.sh) with durable commits,
// as SQLite's are. Run by hand; prints requests per second of each and the gain of the second
// PostgreSQL service, and exits 1 when anything was lost or doubled.
#include <httplib.h>
#include <libpq-fe.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server.h"
#include "store.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLinesPerUpload = 5;

std::string ClientId(int k) { return "load-" + std::to_string(k); }

// A small picture that names its client and number, so that each one can be told apart.
std::string Picture(int client, int64_t n) {
  return "\xFF\xD8 push " + std::to_string(client) + " " + std::to_string(n) + " \xFF\xD9";
}

struct ClientResult {
  int64_t requests = 0;
  int64_t failures = 0;                 // transport errors or unexpected answers
  std::vector<std::string> pictures;    // as received, in order
  std::vector<std::string> lines;       // as accepted by LOG_DONE, in order
};

class LoadClient {
 public:
  LoadClient(int port, int k) : client_("127.0.0.1", port), k_(k), id_(ClientId(k)) {
    client_.set_connection_timeout(10);
    client_.set_read_timeout(30);
  }

  bool Register() {
    return Status(Send({{"COMMAND", "REGIST"},
                        {"USERINFO", "load user"},
                        {"CLIENTKEY", "1234567887654321"}})) == "REGIST_OK " + id_;
  }

  // One IAA; false when the queue is empty (or the request failed).
  bool Poll() {
    httplib::Result r = Send({{"COMMAND", "IAA"}});
    const std::string status = Status(r);
    if (status == "YAA PUSH") {
      result_.pictures.push_back(r->body);
      return true;
    }
    if (status != "NONE") ++result_.failures;
    return false;
  }

  void Upload() {
    httplib::Headers h = {{"COMMAND", "PUTLOG"}, {"LOG0", "BEGIN"}};
    std::vector<std::string> lines;
    size_t bytes = 0;
    for (int i = 0; i < kLinesPerUpload; ++i) {
      lines.push_back("client " + std::to_string(k_) + " line " + std::to_string(next_line_++));
      bytes += lines.back().size() + 2;
      h.emplace("LOG" + std::to_string(i + 1), lines.back());
    }
    h.emplace("LOG" + std::to_string(kLinesPerUpload + 1), "END");
    h.emplace("LOGNUM", std::to_string(kLinesPerUpload) + " " + std::to_string(bytes));
    if (Status(Send(std::move(h))) == "LOG_DONE") {
      result_.lines.insert(result_.lines.end(), lines.begin(), lines.end());
    } else {
      ++result_.failures;
    }
  }

  ClientResult& result() { return result_; }

 private:
  httplib::Result Send(httplib::Headers headers) {
    headers.emplace("CLIENTID", id_);
    ++result_.requests;
    return client_.Get("/qb7serv", headers);
  }
  std::string Status(const httplib::Result& r) {
    if (!r || r->status != 200) {
      ++result_.failures;
      return "";
    }
    return r->get_header_value("STATUS");
  }

  httplib::Client client_;
  int k_;
  std::string id_;
  int64_t next_line_ = 0;
  ClientResult result_;
};

// 0 when nothing was lost, 1 when something was, 2 when the run could not be made. `database`
// empty: SQLite in `dir`; else `instances` services on that PostgreSQL database.
int Run(const std::string& dir, int seconds, int clients, const std::string& database,
        int instances, double* rate) {
  std::vector<std::unique_ptr<qb7serv::Server>> servers;
  std::vector<int> ports;
  for (int i = 0; i < instances; ++i) {
    qb7serv::ServerConfig config;
    config.data_folder = dir + "/service" + std::to_string(i);
    std::filesystem::create_directories(config.data_folder);
    if (database.empty()) config.data_folder = dir;
    config.database = database;
    config.listeners.push_back(qb7serv::Listener{"127.0.0.1", 0, false});
    // The clients stand for many peers but all come from 127.0.0.1; one that has its answer
    // connects again at once, before its last connection may have been counted out.
    config.limits.max_connections_per_address = config.limits.max_connections;
    std::string error;
    servers.push_back(std::make_unique<qb7serv::Server>());
    if (!servers.back()->Start(config, &error)) {
      std::fprintf(stderr, "service did not start: %s\n", error.c_str());
      return 2;
    }
    ports.push_back(servers.back()->ports()[0]);
  }
  const std::string store_location = database.empty() ? dir + "/qb7serv.db" : database;

  std::vector<std::unique_ptr<LoadClient>> load;
  for (int k = 0; k < clients; ++k) {
    load.push_back(std::make_unique<LoadClient>(ports[static_cast<size_t>(k) % ports.size()], k));
    if (!load.back()->Register()) {
      std::fprintf(stderr, "registration of %s failed\n", ClientId(k).c_str());
      return 1;
    }
  }

  // The operator, on its own connection to the database, queues pushes round the clients.
  std::atomic<bool> stop{false};
  std::mutex pushed_mutex;
  std::map<int, std::vector<std::string>> pushed;
  int64_t push_failures = 0;
  std::thread operator_thread([&] {
    std::unique_ptr<qb7serv::Store> store = qb7serv::OpenStore(store_location, nullptr);
    if (!store) {
      ++push_failures;
      return;
    }
    for (int64_t n = 0; !stop.load(); ++n) {
      const int k = static_cast<int>(n % clients);
      const std::string picture = Picture(k, n);
      if (store->QueuePush(ClientId(k), true, picture)) {
        std::lock_guard<std::mutex> lock(pushed_mutex);
        pushed[k].push_back(picture);
      } else {
        ++push_failures;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int k = 0; k < clients; ++k) {
    threads.emplace_back([&, k] {
      LoadClient& c = *load[k];
      while (Clock::now() < end) {
        c.Poll();
        c.Upload();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  operator_thread.join();

  // Whatever is still queued is taken now, so that every push can be accounted for.
  int64_t drain_requests = 0;
  for (auto& c : load) {
    const int64_t before = c->result().requests;
    while (c->Poll()) {
    }
    drain_requests += c->result().requests - before;
  }

  int64_t requests = 0, failures = push_failures, pictures = 0, lines = 0, queued = 0;
  int64_t lost = 0, doubled = 0, foreign = 0, order_mismatch = 0;
  std::unique_ptr<qb7serv::Store> store = qb7serv::OpenStore(store_location, nullptr);
  if (!store) return 2;
  for (int k = 0; k < clients; ++k) {
    ClientResult& r = load[k]->result();
    requests += r.requests;
    failures += r.failures;
    pictures += static_cast<int64_t>(r.pictures.size());
    lines += static_cast<int64_t>(r.lines.size());
    const std::vector<std::string>& expected = pushed[k];
    queued += static_cast<int64_t>(expected.size());
    if (r.pictures != expected) {
      // Tell a loss from a double or a stranger's picture.
      std::set<std::string> want(expected.begin(), expected.end());
      std::set<std::string> seen;
      const int64_t faults = lost + doubled + foreign;
      for (const std::string& p : r.pictures) {
        if (!want.count(p)) ++foreign;
        if (!seen.insert(p).second) ++doubled;
      }
      for (const std::string& p : expected)
        if (!seen.count(p)) ++lost;
      if (lost + doubled + foreign == faults) ++order_mismatch;  // all there, but out of order
    }
    if (store->Logs(ClientId(k)) != r.lines) ++order_mismatch;
  }
  const int64_t timed = requests - drain_requests - clients;  // without registration, drain

  *rate = static_cast<double>(timed) / elapsed;
  std::printf("clients %d, %.1f s\n", clients, elapsed);
  std::printf("requests %lld (timed %lld): %.0f requests/s\n", static_cast<long long>(requests),
              static_cast<long long>(timed), static_cast<double>(timed) / elapsed);
  std::printf("pushes queued %lld, delivered %lld; log lines stored %lld\n",
              static_cast<long long>(queued),
              static_cast<long long>(pictures), static_cast<long long>(lines));
  std::printf("failed requests %lld; pushes lost %lld, doubled %lld, misdelivered %lld; "
              "clients whose order differs %lld\n",
              static_cast<long long>(failures), static_cast<long long>(lost),
              static_cast<long long>(doubled), static_cast<long long>(foreign),
              static_cast<long long>(order_mismatch));
  return failures + lost + doubled + foreign + order_mismatch != 0 ? 1 : 0;
}

}  // namespace

// A PostgreSQL server of the run's own, stopped when this goes.
class PgServer {
 public:
  explicit PgServer(const std::string& dir) : state_(dir + "/pg-state") {
    const std::string start = std::string(QB7SERV_PG_CLUSTER) + " start " + state_ + " durable";
    if (std::system(start.c_str()) != 0) return;
    std::FILE* f = std::fopen(state_.c_str(), "r");
    char line[512] = {};
    if (f && std::fgets(line, sizeof line, f)) folder_ = line;
    if (f) std::fclose(f);
    while (!folder_.empty() && folder_.back() == '\n') folder_.pop_back();
    if (folder_.rfind("skip", 0) == 0) folder_.clear();
  }
  ~PgServer() {
    const std::string stop = std::string(QB7SERV_PG_CLUSTER) + " stop " + state_;
    if (std::system(stop.c_str()) != 0) std::fprintf(stderr, "cannot stop the PostgreSQL server\n");
  }
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // A new, empty database's URL; empty when there is no server.
  std::string NewDatabase(const std::string& name) {
    if (folder_.empty()) return {};
    const std::string admin = "postgresql:///postgres?host=" + folder_ + "&user=qb7serv";
    PGconn* c = PQconnectdb(admin.c_str());
    PGresult* r = PQexec(c, ("CREATE DATABASE " + name).c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    PQfinish(c);
    return ok ? "postgresql:///" + name + "?host=" + folder_ + "&user=qb7serv" : std::string();
  }

 private:
  std::string state_, folder_;
};

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 50;
  if (seconds <= 0 || clients <= 0) {
    std::fprintf(stderr, "usage: service_load_bench [SECONDS [CLIENTS]]\n");
    return 2;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "qb7serv-load-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 2;
  int result = 0;
  double rates[3] = {};
  {
    PgServer pg(pattern);
    const struct {
      const char* name;
      std::string database;
      int instances;
    } setups[] = {{"one service on SQLite", "", 1},
                  {"one service on PostgreSQL", pg.NewDatabase("load1"), 1},
                  {"two services on one PostgreSQL", pg.NewDatabase("load2"), 2}};
    for (size_t i = 0; i < 3; ++i) {
      std::printf("== %s\n", setups[i].name);
      if (i > 0 && setups[i].database.empty()) {
        std::printf("skipped: no PostgreSQL server (the postgresql package)\n");
        continue;
      }
      const std::string dir = pattern + "/run" + std::to_string(i);
      std::filesystem::create_directories(dir);
      result = std::max(result, Run(dir, seconds, clients, setups[i].database,
                                    setups[i].instances, &rates[i]));
    }
  }
  std::printf("== requests/s: SQLite %.0f, PostgreSQL %.0f, two on PostgreSQL %.0f (%.2fx one)\n",
              rates[0], rates[1], rates[2], rates[1] > 0 ? rates[2] / rates[1] : 0.0);
  std::filesystem::remove_all(pattern);
  return result;
}
