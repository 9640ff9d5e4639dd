// "ovalinctl session ..." against the staged qb7serv over HTTPS, each command a process of its own
// on one program folder, as a script would use them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/child_process.h"
#include "test_support/files.h"

namespace {

// exit_code stays -1 when the program cannot start.
struct ProgramRun {
  int exit_code = -1;
  std::string output;
};

// Runs a program to its end with its standard output collected.
ProgramRun RunProgram(const char* program, const std::vector<std::string>& args) {
  test_support::ChildProcess child;
  ProgramRun run;
  if (!child.Start(program, args)) return run;
  // Every line gets "\n" back, so output always ends with a newline. The logs comparisons below
  // rely on this, for example "l1\nl2\nl3\n".
  for (;;) {
    const std::string line = child.ReadLine();
    if (line == test_support::kNoAnswer) break;
    run.output += line + "\n";
  }
  run.exit_code = child.Finish();
  return run;
}

class SessionCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(home_.path().empty());
    ASSERT_EQ(::setenv("OVALIN_HOME", home_.path().c_str(), 1), 0);
    ASSERT_EQ(::setenv("OVALIN_KOBJ_NAMESPACE",
                       ("ovalinctl-session-" + std::to_string(::getpid())).c_str(), 1),
              0);
    data_ = home_.Child("data");
    ASSERT_TRUE(server_.Start(QB7SERV_EXECUTABLE,
                              {"serve", data_, "--https", "127.0.0.1:0"}));
    url_ = server_.ReadLine();
    ASSERT_EQ(url_.rfind("https://127.0.0.1:", 0), 0u) << url_;
    ASSERT_EQ(Serv({"settings", home_.Child("qb7win.ini"), url_, data_ + "/ca.pem", "3600",
                    "service.log"})
                  .exit_code,
              0);
  }
  // Only OVALIN_HOME is unset. OVALIN_KOBJ_NAMESPACE stays as SetUp left it.
  void TearDown() override {
    server_.Kill();
    ::unsetenv("OVALIN_HOME");
  }

  ProgramRun Serv(const std::vector<std::string>& args) { return RunProgram(QB7SERV_EXECUTABLE, args); }

  // Prefixes "session" and records an exit-code mismatch with the output. The whole stdout must
  // parse as one JSON value, and a discarded value is returned after a recorded failure.
  nlohmann::json Ctl(const std::vector<std::string>& args, int expected_exit) {
    std::vector<std::string> all = {"session"};
    all.insert(all.end(), args.begin(), args.end());
    const ProgramRun run = RunProgram(OVALINCTL_EXECUTABLE, all);
    EXPECT_EQ(run.exit_code, expected_exit) << run.output;
    const nlohmann::json out = nlohmann::json::parse(run.output, nullptr, false);
    EXPECT_FALSE(out.is_discarded()) << run.output;
    return out;
  }

  test_support::TempFolder home_{"ovalinctl-session"};
  std::string data_, url_;
  test_support::ChildProcess server_;
};

// One client's whole life across separate ovalinctl processes: register, poll with a picture push,
// a URL push and three log lines, send-logs, logout, a refused login, and registering again.
TEST_F(SessionCommandTest, RegisterLoginSendLogsPollAndLogout) {
  const nlohmann::json registered = Ctl({"register", "--user", "tester"}, 0);
  ASSERT_EQ(registered["result"], 0);
  const std::string id = registered["client_id"];
  // The registered client id must be 16 characters.
  ASSERT_EQ(id.size(), 16u);
  const std::string key_file = registered["key_file"];
  EXPECT_NE(test_support::ReadTextFile(key_file).find("PRIVATE KEY"), std::string::npos);
  struct stat info;
  ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
  // Only the permission bits are compared, so the key file must be readable and writable by its
  // owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The log is written with CRLF lines. After the poll, the server lists them with LF endings and
  // service.log is empty.
  ASSERT_TRUE(test_support::WriteTextFile(home_.Child("service.log"), "l1\r\nl2\r\nl3\r\n"));
  ASSERT_TRUE(test_support::WriteTextFile(home_.Child("p.jpg"), "\xFF\xD8picture\xFF\xD9"));
  ASSERT_EQ(Serv({"push", data_, id, home_.Child("p.jpg")}).exit_code, 0);
  ASSERT_EQ(Serv({"push-urls", data_, id, "http://a.example/1.qb7"}).exit_code, 0);

  const nlohmann::json polled = Ctl({"poll", "--id", id}, 0);
  EXPECT_EQ(polled["result"], 0);
  // Callbacks are compared as exact JSON arrays.
  EXPECT_EQ(polled["callbacks"], nlohmann::json::parse("[[0,1]]"));
  // The offset is only bounded: its absolute value must be at most 3.
  EXPECT_LE(std::abs(polled["offset"].get<int>()), 3);
  EXPECT_EQ(polled["lines_sent"], 3);
  EXPECT_EQ(polled["lines_taken"], 3);
  ASSERT_EQ(polled["pushes"].size(), 2u) << polled.dump();
  const std::string picture = polled["pushes"][0]["link"];
  ASSERT_EQ(picture.rfind("file://", 0), 0u);
  EXPECT_EQ(test_support::ReadTextFile(picture.substr(7)), "\xFF\xD8picture\xFF\xD9");
  ::unlink(picture.substr(7).c_str());
  EXPECT_EQ(polled["pushes"][1]["link"], "http://a.example/1.qb7");
  EXPECT_EQ(Serv({"logs", data_, id}).output, "l1\nl2\nl3\n");
  EXPECT_EQ(test_support::ReadTextFile(home_.Child("service.log")), "");

  // The log was emptied by the poll, so the one new line is all that send-logs takes. The server
  // then holds four lines.
  ASSERT_TRUE(test_support::WriteTextFile(home_.Child("service.log"), "l4\r\n"));
  const nlohmann::json sent = Ctl({"send-logs", "--id", id}, 0);
  EXPECT_EQ(sent["lines_taken"], 1);
  EXPECT_EQ(Serv({"logs", data_, id}).output, "l1\nl2\nl3\nl4\n");

  const nlohmann::json out = Ctl({"logout", "--id", id}, 0);
  // Logout reports the earlier [0,1] callback plus [1,1].
  EXPECT_EQ(out["callbacks"], nlohmann::json::parse("[[0,1],[1,1]]"));
  EXPECT_NE(Serv({"clients", data_}).output.find(id + " logged-out"), std::string::npos);

  // After the server is told to refuse this id, login exits 1 with result -1.
  ASSERT_EQ(Serv({"refuse", data_, id, "YSD"}).exit_code, 0);
  const nlohmann::json refused = Ctl({"login", "--id", id}, 1);
  EXPECT_EQ(refused["result"], -1);
  EXPECT_EQ(refused["callbacks"], nlohmann::json::parse("[[0,0],[3,0]]"));

  // Registering again with the old id must keep the same client id.
  const nlohmann::json again = Ctl({"register", "--again", id, "--user", "tester 2"}, 0);
  EXPECT_EQ(again["client_id"], id);
}

// Each argument list must exit with code 2. The four lists differ in length (1, 2, 4 and 3), so
// args.size() identifies which one failed.
TEST_F(SessionCommandTest, WrongUseIsAUsageError) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"session"},
                                             {"session", "login"},
                                             {"session", "fly", "--id", "1"},
                                             {"session", "poll", "--id"}}) {
    EXPECT_EQ(RunProgram(OVALINCTL_EXECUTABLE, args).exit_code, 2) << args.size();
  }
}

}  // namespace
