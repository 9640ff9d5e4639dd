// The service on an ephemeral port of 127.0.0.1, spoken to with curl as a client would.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "authority.h"
#include "itemwriter/item_data_writer.h"
#include "protocol.h"
#include "raw_http_client.h"
#include "platform/profile.h"
#include "server.h"
#include "sqlite_store.h"
#include "store.h"
#include "test_database.h"
#include "test_support/files.h"

extern char** environ;

namespace qb7serv {
namespace {

// Runs a program found on PATH, its standard output into `output_file` when one is given; its
// exit code, or -1.
int RunProgram(const std::vector<std::string>& args, const std::string& output_file = "") {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output_file.empty())
    posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Reply {
  int http = 0;
  std::map<std::string, std::string> headers;  // upper-case names
  std::string body;
  std::string Status() const {
    auto it = headers.find("STATUS");
    return it == headers.end() ? "<none>" : it->second;
  }
};

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

constexpr const char* kTables[] = {"clients", "items", "pushes", "logs"};

// Each test runs on either store: SQLite in the data folder, or a PostgreSQL database of its own.
class ServiceTest : public ::testing::TestWithParam<std::string> {
 protected:
  bool OnPostgres() const { return GetParam() == "postgresql"; }

  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    dir_ = folder_.path();
    data_ = dir_ + "/data";
    std::filesystem::create_directories(data_);
    db_ = data_;
    if (OnPostgres()) {
      if (!testing::TestCluster::Get().skip().empty())
        GTEST_SKIP() << "PostgreSQL: " << testing::TestCluster::Get().skip();
      database_ = std::make_unique<testing::TestDatabase>();
      ASSERT_FALSE(database_->url().empty()) << "cannot make a test database";
      db_ = database_->url();
    }
    StartServer(false);
  }
  void TearDown() override { server_.reset(); }

  void StartServer(bool with_tls, const std::string& cert = "", const std::string& key = "") {
    server_.reset();
    server_ = std::make_unique<Server>();
    ServerConfig config;
    config.data_folder = data_;
    if (OnPostgres()) config.database = db_;
    config.certificate_file = cert;
    config.key_file = key;
    config.limits = limits_;
    config.listeners.push_back(Listener{"127.0.0.1", 0, false});
    if (with_tls) config.listeners.push_back(Listener{"127.0.0.1", 0, true});
    std::string error;
    ASSERT_TRUE(server_->Start(config, &error)) << error;
    url_ = "http://127.0.0.1:" + std::to_string(server_->ports()[0]) + "/qb7serv";
    if (with_tls)
      tls_url_ = "https://127.0.0.1:" + std::to_string(server_->ports()[1]) + "/qb7serv";
  }

  // One GET with the given header lines ("Name: value"), over `url` with extra curl options.
  Reply Send(const std::vector<std::string>& lines, const std::string& url = "",
             const std::vector<std::string>& options = {}) {
    std::string head = dir_ + "/head", body = dir_ + "/body";
    std::vector<std::string> args = {"curl", "-s", "-D", head, "-o", body};
    for (const std::string& o : options) args.push_back(o);
    for (const std::string& l : lines) {
      args.push_back("-H");
      args.push_back(l);
    }
    args.push_back(url.empty() ? url_ : url);
    Reply reply;
    if (RunProgram(args) != 0) return reply;
    std::string text;
    ReadWholeFile(head, &text);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find("\r\n", pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      pos = end + 2;
      if (line.rfind("HTTP/", 0) == 0) {
        reply.http = std::stoi(line.substr(line.find(' ') + 1, 3));
      } else if (size_t colon = line.find(':'); colon != std::string::npos) {
        size_t v = line.find_first_not_of(' ', colon + 1);
        reply.headers[Upper(line.substr(0, colon))] = v == std::string::npos ? "" : line.substr(v);
      }
    }
    ReadWholeFile(body, &reply.body);
    return reply;
  }

  // One GET of the service path with the header lines written byte for byte, over a connection
  // of its own (for lines that curl or one program argument could not carry as they are).
  testing::RawReply SendRaw(const std::vector<std::string>& lines) {
    std::string request = "GET /qb7serv HTTP/1.1\r\n";
    for (const std::string& l : lines) request += l + "\r\n";
    testing::RawHttpClient client(server_->ports()[0]);
    EXPECT_TRUE(client.Send(request + "\r\n"));
    return client.Read();
  }

  Reply Register(const std::string& id, bool again = false) {
    return Send({"CLIENTID: " + id, again ? "COMMAND: REREGIST" : "COMMAND: REGIST",
                 "USERINFO: \xA4\xA2\xA4\xA4 user", "CLIENTKEY: 1234567887654321"});
  }

  // The operator's command line, run in-process through the executable.
  int Operate(std::vector<std::string> args) {
    args.insert(args.begin(), QB7SERV_EXECUTABLE);
    return RunProgram(args);
  }

  // The operator command's standard output; "<failed>" when it did not succeed.
  std::string OperateOutput(std::vector<std::string> args) {
    args.insert(args.begin(), QB7SERV_EXECUTABLE);
    std::string out = dir_ + "/operator.out", text;
    if (RunProgram(args, out) != 0 || !ReadWholeFile(out, &text)) return "<failed>";
    return text;
  }

  std::string WriteFile(const std::string& name, const std::string& data) {
    std::string path = dir_ + "/" + name;
    EXPECT_TRUE(WriteWholeFile(path, data));
    return path;
  }

  // Every row of every table, to show that a refused request changed nothing.
  std::string Snapshot() {
    if (OnPostgres()) return database_->Snapshot({std::begin(kTables), std::end(kTables)});
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2((data_ + "/qb7serv.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      for (const char* table : kTables) {
        std::string sql = std::string("SELECT * FROM ") + table + " ORDER BY 1";
        sqlite3_exec(
            db, sql.c_str(),
            [](void* p, int n, char** values, char**) {
              auto* s = static_cast<std::string*>(p);
              for (int i = 0; i < n; ++i) *s += (values[i] ? values[i] : "NULL") + std::string("|");
              *s += "\n";
              return 0;
            },
            &out, nullptr);
      }
    }
    sqlite3_close(db);
    return out;
  }

  // The store the service uses, opened beside it as an operator's command would.
  std::unique_ptr<Store> OpenTheStore() {
    std::string error;
    std::unique_ptr<Store> store = OpenStore(OnPostgres() ? db_ : data_ + "/qb7serv.db", &error);
    EXPECT_TRUE(store) << error;
    return store;
  }

  test_support::TempFolder folder_{"qb7serv"};
  std::unique_ptr<testing::TestDatabase> database_;
  // `db_` is what the operator's commands take: the data folder, or the database's URL.
  std::string dir_, data_, db_, url_, tls_url_;
  HttpLimits limits_;  // of the next StartServer
  std::unique_ptr<Server> server_;
};

constexpr const char* kId = "0000123400005678";

// The header lines of a log upload as the client writes them; `bytes_delta` is added to the
// byte count it announces.
std::vector<std::string> LogUpload(const std::string& id, const std::vector<std::string>& lines,
                                   long bytes_delta = 0) {
  long bytes = bytes_delta;
  for (const std::string& l : lines) bytes += static_cast<long>(l.size()) + 2;
  std::vector<std::string> h = {"CLIENTID: " + id, "COMMAND: PUTLOG",
                                "LOGNUM: " + std::to_string(lines.size()) + " " +
                                    std::to_string(bytes),
                                "LOG0: BEGIN"};
  for (size_t i = 0; i < lines.size(); ++i)
    h.push_back("LOG" + std::to_string(i + 1) + ": " + lines[i]);
  h.push_back("LOG" + std::to_string(lines.size() + 1) + ": END");
  return h;
}

TEST_P(ServiceTest, RegistrationIssuesACertificateOfTheAuthority) {
  Reply r = Register(kId);
  ASSERT_EQ(r.http, 200);
  EXPECT_EQ(r.Status(), std::string("REGIST_OK ") + kId);
  EXPECT_EQ(r.headers["CLIENTID"], kId);
  ASSERT_NE(r.body.find("BEGIN CERTIFICATE"), std::string::npos);
  ASSERT_NE(r.body.find("PRIVATE KEY"), std::string::npos);
  std::string cert = WriteFile("client.pem", r.body);
  EXPECT_EQ(RunProgram({"openssl", "verify", "-CAfile", data_ + "/ca.pem", cert}), 0);
  EXPECT_NE(RunProgram({"openssl", "verify", "-CAfile", cert, data_ + "/ca.pem"}), 0);

  // The authority survives a restart: the certificate still verifies and the client is known.
  StartServer(false);
  EXPECT_EQ(RunProgram({"openssl", "verify", "-CAfile", data_ + "/ca.pem", cert}), 0);
  EXPECT_EQ(Send({std::string("CLIENTID: ") + kId, "COMMAND: LOGIN", "CLIENTKEY: 42"}).Status(),
            "YAA");
  // Registering the same id again is refused; registering again is not.
  EXPECT_EQ(Register(kId).http, 409);
  EXPECT_EQ(Register(kId, true).Status(), std::string("REREGIST_OK ") + kId);
}

TEST(HttpDateTest, FormatsAsTheHttpDateOfGmt) {
  EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(HttpDate(951782400 + 3661), "Tue, 29 Feb 2000 01:01:01 GMT");
  EXPECT_EQ(HttpDate(1798761599), "Thu, 31 Dec 2026 23:59:59 GMT");
}

TEST_P(ServiceTest, LoginAndLogoutAnswerAndRefusalsHold) {
  ASSERT_EQ(Register(kId).http, 200);
  Reply in = Send({std::string("CLIENTID: ") + kId, "COMMAND: LOGIN", "CLIENTKEY: 42"});
  EXPECT_EQ(in.Status(), "YAA");
  EXPECT_NE(in.headers["DATE"].find(" GMT"), std::string::npos);
  EXPECT_EQ(Send({std::string("CLIENTID: ") + kId, "COMMAND: LOGOUT"}).Status(), "YAD");

  for (const char* code : {"YSU", "YSD", "YAI"}) {
    SCOPED_TRACE(code);
    ASSERT_EQ(Operate({"refuse", db_, kId, code}), 0);
    std::string before = Snapshot();
    EXPECT_EQ(Send({std::string("CLIENTID: ") + kId, "COMMAND: LOGIN", "CLIENTKEY: 42"}).Status(),
              code);
    EXPECT_EQ(Send({std::string("CLIENTID: ") + kId, "COMMAND: IAA"}).Status(), code);
    EXPECT_EQ(Send({std::string("CLIENTID: ") + kId, "COMMAND: LOGOUT"}).Status(), code);
    EXPECT_EQ(Snapshot(), before);
  }
  // Registering again answers "YAI".
  EXPECT_EQ(Register(kId, true).Status(), std::string("REREGIST_OK ") + kId);
  EXPECT_EQ(Send({std::string("CLIENTID: ") + kId, "COMMAND: LOGIN", "CLIENTKEY: 4"}).Status(),
            "YAA");
  EXPECT_NE(Operate({"refuse", db_, "nobody", "YSU"}), 0);
  ASSERT_EQ(Register("0000000000000009").http, 200);
  ASSERT_EQ(Operate({"refuse", db_, "0000000000000009", "YSD"}), 0);
  ASSERT_EQ(Operate({"log-limit", db_, "0000000000000009", "5"}), 0);
  EXPECT_EQ(OperateOutput({"clients", db_}),
            "0000000000000009 logged-out refusal=YSD log-limit=5\n" +
                std::string(kId) + " logged-in refusal=none log-limit=none\n");
}

TEST_P(ServiceTest, TlsClientCertificateMustNameTheClient) {
  StartServer(true);
  Reply mine = Register(kId);
  Reply other = Register("0000999900009999");
  ASSERT_EQ(mine.http, 200);
  ASSERT_EQ(other.http, 200);
  std::string my_cert = WriteFile("mine.pem", mine.body);
  std::string other_cert = WriteFile("other.pem", other.body);
  std::vector<std::string> login = {std::string("CLIENTID: ") + kId, "COMMAND: LOGIN",
                                    "CLIENTKEY: 7"};
  std::string ca = data_ + "/ca.pem";

  EXPECT_EQ(Send(login, tls_url_, {"--cacert", ca, "--cert", my_cert}).Status(), "YAA");
  std::string before = Snapshot();
  Reply refused = Send(login, tls_url_, {"--cacert", ca, "--cert", other_cert});
  EXPECT_EQ(refused.http, 403);
  EXPECT_EQ(Snapshot(), before);
  // Without a certificate (as when registering) the request is taken on the client id.
  EXPECT_EQ(Send(login, tls_url_, {"--cacert", ca}).Status(), "YAA");
  // A certificate that the authority did not issue does not get through the handshake.
  ASSERT_EQ(RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-nodes", "-subj", std::string("/CN=") + kId, "-days", "1", "-keyout",
                 dir_ + "/self-key.pem", "-out", dir_ + "/self.pem"}),
            0);
  Reply stranger = Send(login, tls_url_,
                        {"--cacert", ca, "--cert", dir_ + "/self.pem", "--key", dir_ + "/self-key.pem"});
  EXPECT_NE(stranger.Status(), "YAA");
}

TEST_P(ServiceTest, TlsWithTheOperatorsOwnCertificate) {
  std::string cert = dir_ + "/own.pem", key = dir_ + "/own-key.pem";
  ASSERT_EQ(RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1", "-addext",
                        "subjectAltName=IP:127.0.0.1", "-days", "1", "-keyout", key, "-out", cert}),
            0);
  StartServer(true, cert, key);
  Reply r = Send({std::string("CLIENTID: ") + kId, "COMMAND: REGIST", "USERINFO: abc",
                  "CLIENTKEY: 1"},
                 tls_url_, {"--cacert", cert});
  EXPECT_EQ(r.Status(), std::string("REGIST_OK ") + kId);
  // The service's own authority did not make this certificate: a client trusting only it fails.
  EXPECT_EQ(Send({std::string("CLIENTID: ") + kId, "COMMAND: IAA"}, tls_url_,
                 {"--cacert", data_ + "/ca.pem"}).http,
            0);
}

TEST_P(ServiceTest, PushedItemsArriveOnceInOrder) {
  ASSERT_EQ(Register(kId).http, 200);
  ASSERT_EQ(Register("0000000200000002").http, 200);
  std::string picture = WriteFile("push.jpg", std::string("\xFF\xD8picture\0bytes\xFF\xD9", 18));
  ASSERT_EQ(Operate({"push", db_, kId, picture}), 0);
  ASSERT_EQ(Operate({"push-urls", db_, "--all", "http://a/1.qb7", "http://b/2.qb7"}), 0);
  EXPECT_NE(Operate({"push", db_, kId, WriteFile("text.txt", "not a picture")}), 0);
  std::vector<std::string> poll = {std::string("CLIENTID: ") + kId, "COMMAND: IAA"};

  Reply first = Send(poll);
  EXPECT_EQ(first.Status().substr(0, 4), "YAA ");
  EXPECT_NE(first.headers["CONTENT-TYPE"].find("image"), std::string::npos);
  EXPECT_EQ(first.body, std::string("\xFF\xD8picture\0bytes\xFF\xD9", 18));
  EXPECT_EQ(Send(poll).Status(), "YSG http://a/1.qb7 http://b/2.qb7");
  Reply empty = Send(poll);
  EXPECT_EQ(empty.Status(), "NONE");
  EXPECT_TRUE(empty.body.empty());
  // The other client got the list only.
  EXPECT_EQ(Send({"CLIENTID: 0000000200000002", "COMMAND: IAA"}).Status(),
            "YSG http://a/1.qb7 http://b/2.qb7");
  EXPECT_NE(Operate({"push", db_, "nobody", picture}), 0);
}

TEST_P(ServiceTest, LogLinesArriveInOrderAndTheLimitStopsThem) {
  ASSERT_EQ(Register(kId).http, 200);
  auto upload = [&](const std::vector<std::string>& lines) {
    return Send(LogUpload(kId, lines)).Status();
  };
  EXPECT_EQ(upload({"first line", "second \x83\x65", "third"}), "LOG_DONE");
  ASSERT_EQ(Operate({"log-limit", db_, kId, "2"}), 0);
  EXPECT_EQ(upload({"fourth", "fifth", "sixth"}), "LOG_STOPED 3 2");
  EXPECT_EQ(upload({"seventh"}), "LOG_DONE");

  std::vector<std::string> expected = {"first line", "second \x83\x65", "third", "fourth",
                                       "fifth", "seventh"};
  EXPECT_EQ(OperateOutput({"logs", db_, kId}),
            "first line\nsecond \x83\x65\nthird\nfourth\nfifth\nseventh\n");
  std::unique_ptr<Store> store = OpenTheStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Logs(kId), expected);
}

// An upload whose answer was lost is sent again, perhaps with lines appended since: the lines
// taken the first time are not stored twice, whether all or only the first were taken.
TEST_P(ServiceTest, AResentBatchIsTakenOnce) {
  ASSERT_EQ(Register(kId).http, 200);
  auto upload = [&](const std::vector<std::string>& lines) {
    return Send(LogUpload(kId, lines)).Status();
  };
  EXPECT_EQ(upload({"a", "b"}), "LOG_DONE");
  EXPECT_EQ(upload({"a", "b"}), "LOG_DONE");
  EXPECT_EQ(upload({"a", "b", "c"}), "LOG_DONE");
  ASSERT_EQ(Operate({"log-limit", db_, kId, "1"}), 0);
  EXPECT_EQ(upload({"d", "e", "f"}), "LOG_STOPED 3 1");
  // Sent again: "d" was taken already and the limit takes no more than that.
  EXPECT_EQ(upload({"d", "e", "f"}), "LOG_STOPED 3 1");
  ASSERT_EQ(Operate({"log-limit", db_, kId, "none"}), 0);
  EXPECT_EQ(upload({"d", "e", "f"}), "LOG_DONE");
  // Not a resend: the batch taken last was "d e f".
  EXPECT_EQ(upload({"d"}), "LOG_DONE");
  std::unique_ptr<Store> store = OpenTheStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Logs(kId), (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "d"}));
}

TEST_P(ServiceTest, LineBreaksInUserDataTravelEscaped) {
  Reply r = Send({std::string("CLIENTID: ") + kId, "COMMAND: REGIST",
                  "USERINFO: name\\nline two\\\\n\\x", "CLIENTKEY: 1"});
  ASSERT_EQ(r.http, 200);
  std::unique_ptr<Store> store = OpenTheStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->FindClient(kId)->userinfo, "name\nline two\\n\\x");
}

// Log lines are header values; they are stored byte for byte, blanks and '%' signs included,
// and a byte count that does not match the lines refuses the whole upload.
TEST_P(ServiceTest, LogLinesAreStoredExactlyAsSent) {
  ASSERT_EQ(Register(kId).http, 200);
  const std::vector<std::string> lines = {
      "  two leading blanks", "trailing blanks  ", "100% and %41%42", "\t", "",
      "1,1,http://a/b?x=%E3%81%82,,0,0,0,0,\x83\x65\x83\x58\x83\x67,0,20261212,154500,0,"
      "3f2a1b4c5d6e7f8091a2b3c4d5e6f70"};
  auto upload = [&](long bytes_delta) { return SendRaw(LogUpload(kId, lines, bytes_delta)); };
  std::string before = Snapshot();
  for (long delta : {-1L, 1L}) {
    testing::RawReply refused = upload(delta);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(Snapshot(), before);
  }
  testing::RawReply done = upload(0);
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.Header("STATUS"), "LOG_DONE");
  std::unique_ptr<Store> store = OpenTheStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Logs(kId), lines);
}

// Only GET runs a command: a HEAD of a poll would take the push and drop it with the body.
TEST_P(ServiceTest, OnlyGetRunsACommand) {
  ASSERT_EQ(Register(kId).http, 200);
  ASSERT_EQ(Operate({"push-urls", db_, kId, "http://a/1.qb7"}), 0);
  ASSERT_EQ(Operate({"publish", db_, "/p.jpg", WriteFile("p.jpg", "\xFF\xD8pic")}), 0);
  const std::string poll = "/qb7serv HTTP/1.1\r\nCLIENTID: " + std::string(kId) +
                           "\r\nCOMMAND: IAA\r\n\r\n";
  for (const char* method : {"HEAD ", "POST ", "PUT "}) {
    SCOPED_TRACE(method);
    testing::RawHttpClient client(server_->ports()[0]);
    ASSERT_TRUE(client.Send(method + poll));
    testing::RawReply reply = client.Read(true);
    EXPECT_EQ(reply.status, 405);
    EXPECT_EQ(reply.Header("ALLOW"), "GET");
  }
  testing::RawHttpClient client(server_->ports()[0]);
  ASSERT_TRUE(client.Send("HEAD /p.jpg HTTP/1.1\r\n\r\nGET " + poll));
  testing::RawReply head = client.Read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("CONTENT-LENGTH"), "5");
  EXPECT_EQ(client.Read().Header("STATUS"), "YSG http://a/1.qb7");
}

// Item data naming this service, as the authoring tool writes it.
std::string ItemBlob() {
  qb7writer::ItemFields fields;
  for (std::string& id : fields.identifiers) id.assign(32, '0');
  fields.identifiers[0].replace(0, 4, "1234");
  fields.service_url = "http://127.0.0.1/qb7serv";
  fields.title = "item";
  std::vector<uint8_t> blob;
  std::string error;
  EXPECT_TRUE(qb7writer::WriteItemData(fields, qb7writer::WriteOptions{}, &blob, &error)) << error;
  return std::string(blob.begin(), blob.end());
}

TEST_P(ServiceTest, ItemContentFollowsWhatTheOperatorPublished) {
  const std::string jpeg1("\xFF\xD8" "first picture\xFF\xD9"), jpeg2("\xFF\xD8second\xFF\xD9");
  const std::string blob = ItemBlob();
  std::string v1 = WriteFile("v1.jpg", jpeg1);
  const std::string id96(96, '0');
  std::vector<std::string> get = {"CLIENTID: Invalid", "COMMAND: GET /items/a.qb7"};
  std::vector<std::string> update = {"CLIENTID: Invalid", "COMMAND: OUPDATE /items/a.qb7",
                                     "PICTUREID: " + id96, "Property: MDAA"};
  EXPECT_EQ(Send(get).http, 404);
  ASSERT_EQ(Operate({"publish", db_, "/items/a.qb7", v1}), 0);
  Reply r = Send(get);
  EXPECT_EQ(r.headers["CONTENT-TYPE"], "image/qb7jpeg");
  EXPECT_EQ(r.body, jpeg1);
  // The plain resource under its own path.
  std::string plain = url_.substr(0, url_.size() - 8) + "/items/a.qb7";
  EXPECT_EQ(Send({}, plain).body, jpeg1);

  struct Case {
    const char* kind;
    std::string data;
    const char* type;
  } cases[] = {{"image", jpeg2, "image/qb7image"},
               {"property", blob, "image/qb7property"},
               {"jpeg", jpeg1, "image/qb7jpeg"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_EQ(Operate({"replace", db_, "/items/a.qb7", WriteFile("v", c.data), c.kind}), 0);
    Reply u = Send(update);
    EXPECT_EQ(u.http, 200);
    EXPECT_EQ(u.headers["CONTENT-TYPE"], c.type);
    EXPECT_EQ(u.body, c.data);
  }
  ASSERT_EQ(Operate({"expire", db_, "/items/a.qb7"}), 0);
  EXPECT_EQ(Send(update).Status(), "EXPIRED");
  EXPECT_EQ(Send(get).Status(), "EXPIRED");
  EXPECT_EQ(Send({}, plain).body, jpeg1);
  // Publishing again lifts the expiry.
  ASSERT_EQ(Operate({"publish", db_, "/items/a.qb7", v1}), 0);
  EXPECT_EQ(Send(update).body, jpeg1);
  // The largest item data a client can describe (65,535 bytes, two letters each) is taken.
  // (Sent over a raw connection: one program argument cannot hold such a line.)
  auto with_property = [&](size_t letters) {
    std::vector<std::string> h = update;
    h.back() = "Property: " + std::string(letters, 'A');
    return SendRaw(h);
  };
  EXPECT_EQ(with_property(2 * 65535).body, jpeg1);
  EXPECT_EQ(with_property(2 * 65535 + 2).status, 400);
  EXPECT_NE(Operate({"replace", db_, "/items/none.qb7", v1}), 0);
  EXPECT_NE(Operate({"expire", db_, "/items/none.qb7"}), 0);
}

// Peers that fetch a large published item and never read the answer hold one copy of it between
// them, whichever path they ask by; others are still served, and a replaced item is sent new.
TEST_P(ServiceTest, PeersThatDoNotReadShareOnePublishedBody) {
  limits_.memory_budget = 12 << 20;
  StartServer(false);
  const std::string big = "\xFF\xD8" + std::string(4 << 20, 'p') + "\xFF\xD9";
  ASSERT_EQ(Operate({"publish", db_, "/big.jpg", WriteFile("big.jpg", big)}), 0);
  const int port = server_->ports()[0];
  const MemoryBudget& memory = *server_->memory();
  const std::string by_command = "GET /qb7serv HTTP/1.1\r\nCLIENTID: Invalid\r\n"
                                 "COMMAND: GET /big.jpg\r\n\r\n";
  {
    std::vector<std::unique_ptr<testing::RawHttpClient>> idle;
    for (int i = 0; i < 16; ++i) {
      idle.push_back(std::make_unique<testing::RawHttpClient>(port, 1000, 0x7F000002));
      ASSERT_TRUE(idle.back()->Send(i % 2 ? by_command : "GET /big.jpg HTTP/1.1\r\n\r\n"));
    }
    // The answers stay unsent, holding the body.
    for (int i = 0; i < 100 && memory.used() < big.size(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(memory.used(), big.size());

    testing::RawHttpClient client(port, 1000);
    ASSERT_TRUE(client.Send("GET /big.jpg HTTP/1.1\r\n\r\n" + by_command));
    EXPECT_EQ(client.Read().body, big);
    testing::RawReply command = client.Read();
    EXPECT_EQ(command.Header("STATUS"), "OK");
    EXPECT_EQ(command.body, big);
    EXPECT_LT(memory.peak(), 2 * big.size());

    const std::string replaced = "\xFF\xD8" "new\xFF\xD9";
    ASSERT_EQ(Operate({"replace", db_, "/big.jpg", WriteFile("new.jpg", replaced)}), 0);
    ASSERT_TRUE(client.Send("GET /big.jpg HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.Read().body, replaced);
  }
  // Nothing is kept once the answers are gone.
  for (int i = 0; i < 100 && memory.used() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(memory.used(), 0u);
}

// The largest requests the protocol makes fit the head limit; a larger head is refused at once
// instead of being held.
TEST_P(ServiceTest, TheHeadLimitLeavesRoomForTheLargestRequests) {
  ASSERT_EQ(Register(kId).http, 200);
  ASSERT_EQ(Operate({"publish", db_, "/a.qb7", WriteFile("a.jpg", "\xFF\xD8" "a\xFF\xD9")}), 0);
  const std::string c = std::string("CLIENTID: ") + kId;
  // A content request with the longest Property, Referer and command.
  EXPECT_EQ(SendRaw({c, "COMMAND: OUPDATE /a.qb7", "PICTUREID: " + std::string(96, '0'),
                     "Property: " + std::string(2 * 65535, 'P'),
                     "Referer: http://a/" + std::string(8192 - 9, 'r'),
                     "User-Agent: " + std::string(1024, 'u')})
                .Header("STATUS"),
            "OK");
  // A log upload of a hundred long lines.
  std::vector<std::string> lines(100, std::string(1000, 'l'));
  EXPECT_EQ(SendRaw(LogUpload(kId, lines)).Header("STATUS"), "LOG_DONE");
  testing::RawHttpClient huge(server_->ports()[0]);
  // (The server may stop reading before all of it is sent.)
  huge.Send("GET /qb7serv HTTP/1.1\r\n" + c + "\r\nX-Pad: " + std::string(1 << 20, 'x'));
  EXPECT_EQ(huge.Read().status, 431);
}

// A TLS handshake that trickles in is cut at the request deadline like a slow head.
TEST_P(ServiceTest, ATricklingHandshakeIsCutAtTheDeadline) {
  limits_.head_timeout_ms = 300;
  StartServer(true);
  testing::RawHttpClient client(server_->ports()[1], 50);
  // A handshake record that announces 512 bytes, then a byte every 50 ms.
  ASSERT_TRUE(client.Send(std::string("\x16\x03\x01\x02\x00\x01", 6)));
  bool closed = false;
  for (int i = 0; i < 30 && !closed; ++i) {
    client.Send(std::string(1, '\0'));
    closed = client.ClosedByServer();  // waits up to 50 ms
  }
  EXPECT_TRUE(closed);
  // A client that does not dawdle is served.
  EXPECT_EQ(Send({std::string("CLIENTID: ") + kId, "COMMAND: IAA"}, tls_url_,
                 {"--cacert", data_ + "/ca.pem"})
                .http,
            403);
}

TEST_P(ServiceTest, PublishingRefusesContentOfTheWrongKind) {
  ASSERT_EQ(Operate({"publish", db_, "/b.qb7", WriteFile("ok.jpg", "\xFF\xD8x")}), 0);
  std::string before = Snapshot();
  std::string text = WriteFile("text.txt", "plain text");
  std::string jpeg = WriteFile("p.jpg", "\xFF\xD8x");
  std::string broken = ItemBlob();
  broken[broken.size() / 2] ^= 0x55;
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"publish", db_, "/a.qb7", text}},
      {{"publish", db_, "/a.qb7", text, "image"}},
      {{"publish", db_, "/a.qb7", jpeg, "property"}},
      {{"publish", db_, "/a.qb7", WriteFile("broken", broken), "property"}},
      {{"publish", db_, "/a.qb7", jpeg, "gif"}},
      {{"publish", db_, "/qb7serv", jpeg}},
      {{"publish", db_, "a.qb7", jpeg}},
      {{"replace", db_, "/b.qb7", text}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_NE(Operate(c.args), 0);
  }
  EXPECT_EQ(Snapshot(), before);
}

TEST_P(ServiceTest, MalformedRequestsAreRefusedAndChangeNothing) {
  ASSERT_EQ(Register(kId).http, 200);
  ASSERT_EQ(Operate({"push-urls", db_, kId, "http://a/1.qb7"}), 0);
  const std::string c = std::string("CLIENTID: ") + kId;
  const std::string id96(96, '0');
  struct Case {
    const char* what;
    std::vector<std::string> lines;
  } cases[] = {
      {"no CLIENTID", {"COMMAND: IAA"}},
      {"no COMMAND", {c}},
      {"repeated CLIENTID", {c, "CLIENTID: 0000000000000002", "COMMAND: IAA"}},
      {"repeated COMMAND", {c, "COMMAND: IAA", "COMMAND: IAA"}},
      {"unknown command", {c, "COMMAND: DELETE"}},
      {"bad client id", {"CLIENTID: a/b", "COMMAND: IAA"}},
      {"unknown client", {"CLIENTID: 0000000000000001", "COMMAND: IAA"}},
      {"unknown client login", {"CLIENTID: 0000000000000001", "COMMAND: LOGIN", "CLIENTKEY: 1"}},
      {"login without key", {c, "COMMAND: LOGIN"}},
      {"oversized header", {c, "COMMAND: IAA", "X-Pad: " + std::string(2000, 'x')}},
      {"bad EUC-JP", {"CLIENTID: 0000000000000003", "COMMAND: REGIST", "USERINFO: \xA4\xFF\x80",
                      "CLIENTKEY: 1"}},
      {"register without key", {"CLIENTID: 0000000000000003", "COMMAND: REGIST",
                                "USERINFO: abc"}},
      {"register a known id", {c, "COMMAND: REGIST", "USERINFO: abc", "CLIENTKEY: 1"}},
      {"register again unknown", {"CLIENTID: 0000000000000003", "COMMAND: REREGIST",
                                  "USERINFO: abc", "CLIENTKEY: 1"}},
      {"log count too small", {c, "COMMAND: PUTLOG", "LOGNUM: 1 4", "LOG0: BEGIN", "LOG1: abc",
                           "LOG2: END"}},
      {"log without END", {c, "COMMAND: PUTLOG", "LOGNUM: 1 5", "LOG0: BEGIN", "LOG1: abc"}},
      {"log line missing", {c, "COMMAND: PUTLOG", "LOGNUM: 2 5", "LOG0: BEGIN", "LOG1: abc",
                            "LOG3: END"}},
      {"log line beyond END", {c, "COMMAND: PUTLOG", "LOGNUM: 1 5", "LOG0: BEGIN", "LOG1: abc",
                               "LOG2: END", "LOG7: x"}},
      {"update without id", {c, "COMMAND: UPDATE /a.qb7"}},
      {"short picture id", {c, "COMMAND: UPDATE /a.qb7", "PICTUREID: 0123"}},
      {"bad property", {c, "COMMAND: UPDATE /a.qb7", "PICTUREID: " + id96, "Property: MDZ"}},
      {"get without path", {c, "COMMAND: GET"}},
  };
  std::string before = Snapshot();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Reply r = Send(k.lines);
    EXPECT_GE(r.http, 400);
    EXPECT_EQ(Snapshot(), before);
  }
  // The queued push is still there after all of them.
  EXPECT_EQ(Send({c, "COMMAND: IAA"}).Status(), "YSG http://a/1.qb7");
}

// The executable itself: it prints its URL, and a client registered before a SIGKILL is still
// known after a restart over the same data folder.
TEST_P(ServiceTest, ServiceSurvivesBeingKilled) {
  server_.reset();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::string out = dir_ + "/out" + std::to_string(round);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {QB7SERV_EXECUTABLE, "serve", data_, "--http", "127.0.0.1:0"};
    if (OnPostgres()) args.insert(args.end(), {"--db", db_});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The URL line appears once the service listens; the service exits on a start failure.
    std::string line;
    int status = 0;
    while (line.find('\n') == std::string::npos && waitpid(pid, &status, WNOHANG) == 0) {
      ReadWholeFile(out, &line);
      if (line.find('\n') == std::string::npos) usleep(10000);
    }
    ASSERT_EQ(line.rfind("http://127.0.0.1:", 0), 0u) << line;
    url_ = line.substr(0, line.find('\n'));
    if (round == 0) {
      EXPECT_EQ(Register(kId).http, 200);
    } else {
      EXPECT_EQ(Register(kId).http, 409);
      EXPECT_EQ(Send({std::string("CLIENTID: ") + kId, "COMMAND: LOGIN", "CLIENTKEY: 1"}).Status(),
                "YAA");
    }
    kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
  }
}

TEST_P(ServiceTest, SettingsCommandWritesTheClientProfile) {
  std::string ini = WriteFile("qb7win.ini", "[Log]\r\nCount=10\r\n");
  ASSERT_EQ(Operate({"settings", ini, "https://127.0.0.1:8443", "C:\\qb7\\ca.pem", "30"}), 0);
  EXPECT_EQ(platform::GetProfileString(ini, "DefAddress", "AS", ""), "https://127.0.0.1:8443");
  EXPECT_EQ(platform::GetProfileString(ini, "DefAddress", "https://127.0.0.1:8443", ""),
            "C:\\qb7\\ca.pem");
  EXPECT_EQ(platform::GetProfileInt(ini, "DefAddress", "OnlineTime", 0), 30);
  EXPECT_EQ(platform::GetProfileString(ini, "GS List", "https://127.0.0.1:8443", ""),
            "qb7serv.log");
  EXPECT_EQ(platform::GetProfileInt(ini, "Log", "Count", 0), 10);
  EXPECT_NE(Operate({"settings", ini, "ftp://x", "ca.pem", "30"}), 0);

  // The log server key is the one the client's log writer makes: port only when not the
  // default, no path; the certificate is named under it too.
  const struct {
    const char* url;
    const char* key;
  } cases[] = {
      {"https://127.0.0.1:47443/qb7serv", "https://127.0.0.1:47443"},
      {"https://logs.example:443/qb7serv", "https://logs.example"},
      {"http://[::1]:8080/qb7serv", "http://[::1]:8080"},
  };
  for (const auto& c : cases) {
    std::string file = WriteFile("case.ini", "");
    ASSERT_EQ(Operate({"settings", file, c.url, "ca.pem", "30", "s.log"}), 0) << c.url;
    EXPECT_EQ(platform::GetProfileKeys(file, "GS List"), std::vector<std::string>{c.key});
    EXPECT_EQ(platform::GetProfileString(file, "GS List", c.key, ""), "s.log");
    EXPECT_EQ(platform::GetProfileString(file, "DefAddress", c.key, ""), "ca.pem");
    EXPECT_EQ(platform::GetProfileString(file, "DefAddress", c.url, ""), "ca.pem");
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, ServiceTest, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

}  // namespace
}  // namespace qb7serv
