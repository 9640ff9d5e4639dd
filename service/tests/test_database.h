// The PostgreSQL server of a test executable, and a fresh database on it for each test.
//
// Under CTest the server is started once for all the service tests (a fixture runs
// pg_cluster.sh, which writes the socket folder into QB7SERV_PG_STATE); a test executable run
// by hand, with no such server running, starts its own on first use and stops it at exit.
#ifndef OVALIN_SERVICE_TESTS_TEST_DATABASE_H_
#define OVALIN_SERVICE_TESTS_TEST_DATABASE_H_

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "store.h"


namespace qb7serv::testing {

class TestCluster {
 public:
  // The socket folder of the server; empty with `skip` set when there is none.
  static const TestCluster& Get() {
    static TestCluster cluster;
    return cluster;
  }
  const std::string& socket_folder() const { return folder_; }
  const std::string& skip() const { return skip_; }
  std::string Url(const std::string& database) const {
    return "postgresql:///" + database + "?host=" + folder_ + "&user=qb7serv";
  }

  ~TestCluster() {
    if (!own_state_.empty()) Script("stop", own_state_);
  }

 private:
  TestCluster() {
    std::string state = QB7SERV_PG_STATE;
    if (!SharedServerRuns(state)) {
      own_state_ = "/tmp/qb7serv-pg-state." + std::to_string(getpid());
      if (Script("start", own_state_) != 0) {
        skip_ = "the test PostgreSQL server did not start (see the messages above)";
        return;
      }
      state = own_state_;
    }
    std::ifstream in(state);
    std::getline(in, folder_);
    if (folder_.rfind("skip ", 0) == 0) {
      skip_ = folder_.substr(5);
      folder_.clear();
    } else if (folder_.empty()) {
      skip_ = "no test PostgreSQL server (" + state + " is empty)";
    }
  }

  static bool SharedServerRuns(const std::string& state) {
    std::ifstream in(state);
    std::string folder;
    std::getline(in, folder);
    return !folder.empty() && (folder.rfind("skip ", 0) == 0 ||
                               access((folder + "/.s.PGSQL.5432").c_str(), F_OK) == 0);
  }

  static int Script(const std::string& command, const std::string& state) {
    const std::string line = std::string(QB7SERV_PG_CLUSTER) + " " + command + " " + state;
    return std::system(line.c_str());
  }

  std::string folder_, skip_, own_state_;
};

struct ConnFree {
  void operator()(PGconn* c) const { PQfinish(c); }
};

// A database of its own, dropped (with whatever still connects to it) when this goes.
class TestDatabase {
 public:
  TestDatabase() {
    const TestCluster& cluster = TestCluster::Get();
    if (!cluster.skip().empty()) return;
    static std::atomic<int> counter{0};
    name_ = "t" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    admin_.reset(PQconnectdb(cluster.Url("postgres").c_str()));
    if (PQstatus(admin_.get()) != CONNECTION_OK) return;
    PQsetNoticeProcessor(admin_.get(), [](void*, const char*) {}, nullptr);
    PQclear(PQexec(admin_.get(), ("DROP DATABASE IF EXISTS " + name_).c_str()));
    PGresult* r = PQexec(admin_.get(), ("CREATE DATABASE " + name_).c_str());
    if (PQresultStatus(r) == PGRES_COMMAND_OK) url_ = cluster.Url(name_);
    PQclear(r);
  }
  ~TestDatabase() {
    if (!url_.empty())
      PQclear(PQexec(admin_.get(), ("DROP DATABASE " + name_ + " WITH (FORCE)").c_str()));
  }
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // Empty when no database could be made.
  const std::string& url() const { return url_; }

  // Every row of the tables, as text, to show that something changed nothing.
  std::string Snapshot(const std::vector<std::string>& tables) const {
    std::unique_ptr<PGconn, ConnFree> c(PQconnectdb(url_.c_str()));
    std::string out;
    for (const std::string& table : tables) {
      PGresult* r = PQexec(c.get(), ("SELECT * FROM " + table + " ORDER BY 1").c_str());
      for (int i = 0; i < PQntuples(r); ++i) {
        for (int j = 0; j < PQnfields(r); ++j)
          out += (PQgetisnull(r, i, j) ? "NULL" : PQgetvalue(r, i, j)) + std::string("|");
        out += "\n";
      }
      PQclear(r);
    }
    return out;
  }

  // One statement, for a test that reaches past the service; its first value, or "<failed>".
  std::string Query(const std::string& sql) const {
    std::unique_ptr<PGconn, ConnFree> c(PQconnectdb(url_.c_str()));
    PGresult* r = PQexec(c.get(), sql.c_str());
    const ExecStatusType status = PQresultStatus(r);
    std::string out = status == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0)
                      : status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK ? ""
                                                                                : "<failed>";
    PQclear(r);
    return out;
  }

 private:
  std::unique_ptr<PGconn, ConnFree> admin_;
  std::string name_, url_;
};

}  // namespace qb7serv::testing

#endif  // OVALIN_SERVICE_TESTS_TEST_DATABASE_H_
