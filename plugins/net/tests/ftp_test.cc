// QB7Ftp against a real FTP server (pyftpdlib, active mode) and scripted peers.
#include <gtest/gtest.h>

#include <string>

#include "net_test_support.h"
#include "platform/kernel_objects.h"
#include "plugin/qb7_objects.h"
#include "qb7_ftp.h"

namespace qb7net {
namespace {

using net_test::PeerProcess;
using net_test::PythonPeer;

// Each call that should finish gets this timeout; only the time-out test passes its own, shorter
// ones.
constexpr uint32_t kTimeoutMs = 5000;
// The same credentials start the shared server and are Login's defaults, so a plain Login()
// succeeds against it.
constexpr char kUser[] = "tester";
constexpr char kPassword[] = "secret";

// All tests in the suite share one FTP server started once; each test gets a fresh QB7Ftp object,
// its own scripted peer slot and an abort event that stays unsignalled unless a test signals it.
class FtpTest : public ::testing::Test {
 protected:
  // The served folder holds a 200000-byte pattern file that the retrieve tests compare against. A
  // failed start is kept as a message so that every test fails in SetUp with that reason.
  static void SetUpTestSuite() {
    files_ = new net_test::TempDir();
    test_support::WriteTextFile(files_->Child("file.bin"), net_test::Pattern(200000));
    server_ = new PeerProcess();
    std::string message;
    if (!server_->Start(PythonPeer({"ftp", files_->path(), kUser, kPassword}), &message)) {
      start_error_ = new std::string(message);
    }
  }
  // The server is deleted before the folder it serves, and the pointers are reset to null so a
  // later run of the suite starts from scratch.
  static void TearDownTestSuite() {
    delete server_;
    delete files_;
    delete start_error_;
    server_ = nullptr;
    files_ = nullptr;
    start_error_ = nullptr;
  }

  void SetUp() override {
    // The streamed message is evaluated only when the assertion fails, which happens only when
    // start_error_ is set.
    ASSERT_EQ(start_error_, nullptr) << *start_error_;
    QB7Base* base = nullptr;
    ASSERT_EQ(qb7::CreateObject<CQB7Ftp>("QB7Ftp", &base), 0);
    ftp_ = static_cast<CQB7Ftp*>(base);
  }
  void TearDown() override {
    // ftp_ stays null when SetUp stopped before the object was created.
    if (ftp_ != nullptr) ftp_->Destroy();
  }

  // A null completion event makes the call finish before it returns; done_ receives the outcome.
  bool Connect(uint16_t port, uint32_t timeout_ms = kTimeoutMs) {
    return ftp_->Connect("127.0.0.1", port, nullptr, 0, abort_.get(), nullptr, &done_, timeout_ms);
  }
  bool Login(const char* user = kUser, const char* password = kPassword) {
    return ftp_->Login(user, password, abort_.get(), nullptr, &done_, kTimeoutMs);
  }
  // A failed peer start is recorded as a test failure; the returned port is then not usable.
  uint16_t Script(const char* name) {
    std::string message;
    EXPECT_TRUE(script_.Start(PythonPeer({"script", name}), &message)) << message;
    return script_.port();
  }

  static net_test::TempDir* files_;
  static PeerProcess* server_;
  static std::string* start_error_;

  CQB7Ftp* ftp_ = nullptr;
  PeerProcess script_;
  platform::ScopedHandle abort_{platform::CreateEvent(nullptr, true, false)};
  bool done_ = false;
};

net_test::TempDir* FtpTest::files_ = nullptr;
PeerProcess* FtpTest::server_ = nullptr;
std::string* FtpTest::start_error_ = nullptr;

// Three targets times two size modes make six retrievals over one login. A size of 0 makes the
// client read until the server closes the data connection.
TEST_F(FtpTest, RetrievesAFileIntoEachKindOfTargetOverOneSession) {
  const std::string expected = net_test::Pattern(200000);
  ASSERT_TRUE(Connect(server_->port())) << ftp_->last_error();
  ASSERT_TRUE(Login()) << ftp_->last_error();
  EXPECT_TRUE(done_);
  enum Target { kMemory, kFile, kFileObject };
  for (Target target : {kMemory, kFile, kFileObject}) {
    for (bool known_size : {true, false}) {
      SCOPED_TRACE(std::to_string(target) + (known_size ? " sized" : " until closed"));
      const uint32_t size = known_size ? static_cast<uint32_t>(expected.size()) : 0;
      std::string received;
      bool ok = false;
      if (target == kMemory) {
        CQB7Malloc memory(qb7::Lifetime::kUncounted);
        ok = ftp_->RetrieveToMemory("file.bin", &memory, size, abort_.get(), nullptr, &done_,
                                    kTimeoutMs);
        // Nothing is assigned when no data arrived, so received stays empty and the comparison
        // fails.
        if (memory.GetData() != nullptr) {
          received.assign(static_cast<const char*>(memory.GetData()), memory.GetSize());
        }
      } else if (target == kFile) {
        net_test::TempDir folder;
        const std::string path = folder.Child("copy.bin");
        ok = ftp_->RetrieveToFile("file.bin", path.c_str(), size, abort_.get(), nullptr, &done_,
                                  kTimeoutMs);
        received = test_support::ReadTextFile(path);
      } else {
        net_test::MemoryFile file(qb7::Lifetime::kUncounted);
        // The leading slash checks that an absolute path is accepted as well as a relative one.
        ok = ftp_->RetrieveToFileObject("/file.bin", &file, size, abort_.get(), nullptr, &done_,
                                        kTimeoutMs);
        received = file.contents;
        EXPECT_EQ(file.close_count, 0);  // the caller's object stays open
        EXPECT_EQ(file.IsOpen(), 1);
      }
      ASSERT_TRUE(ok) << ftp_->last_error();
      EXPECT_TRUE(done_);
      EXPECT_TRUE(received == expected) << received.size();
    }
  }
}

// A last_error of 0 shows the failure came from the server's reply and not from the socket.
TEST_F(FtpTest, RefusedRepliesFailWithoutASocketError) {
  // A wrong password, a file the server does not have.
  ASSERT_TRUE(Connect(server_->port()));
  EXPECT_FALSE(Login(kUser, "wrong"));
  EXPECT_EQ(ftp_->last_error(), 0);
  ftp_->Disconnect();
  ASSERT_TRUE(Connect(server_->port()));
  ASSERT_TRUE(Login());
  CQB7Malloc memory(qb7::Lifetime::kUncounted);
  EXPECT_FALSE(
      ftp_->RetrieveToMemory("missing.bin", &memory, 0, abort_.get(), nullptr, &done_, kTimeoutMs));
  // The successful Login had set done_, so false here shows that the failed retrieve clears it.
  EXPECT_FALSE(done_);
  EXPECT_EQ(ftp_->last_error(), 0);
  EXPECT_EQ(memory.GetData(), nullptr);
}

TEST_F(FtpTest, AMultiLineGreetingIsOneReply) {
  ASSERT_TRUE(Connect(Script("ftp-multiline-greeting"))) << ftp_->last_error();
  EXPECT_TRUE(Login()) << ftp_->last_error();
}

// The scripted peer answers USER with 230 (logged in without a password), and the client counts
// that as a failed log-in.
TEST_F(FtpTest, A230AnswerToUserMakesTheLogInFail) {
  ASSERT_TRUE(Connect(Script("ftp-user-230")));
  EXPECT_FALSE(Login());
  EXPECT_FALSE(done_);
  EXPECT_EQ(ftp_->last_error(), 0);
}

TEST_F(FtpTest, A550AnswerToRetrFailsBeforeAnyDataConnection) {
  ASSERT_TRUE(Connect(Script("ftp-retr-550")));
  ASSERT_TRUE(Login());
  net_test::MemoryFile file(qb7::Lifetime::kUncounted);
  EXPECT_FALSE(
      ftp_->RetrieveToFileObject("x", &file, 0, abort_.get(), nullptr, &done_, kTimeoutMs));
  EXPECT_EQ(ftp_->last_error(), 0);
  EXPECT_TRUE(file.contents.empty());
  EXPECT_EQ(file.close_count, 0);
}

// The peer closes the data connection early but confirms the transfer on the control connection,
// so the 3000 bytes already sent count as the whole file.
TEST_F(FtpTest, ADataConnectionClosedEarlySucceedsWhenTheServerConfirms) {
  ASSERT_TRUE(Connect(Script("ftp-early-close")));
  ASSERT_TRUE(Login());
  CQB7Malloc memory(qb7::Lifetime::kUncounted);
  ASSERT_TRUE(ftp_->RetrieveToMemory("x", &memory, 0, abort_.get(), nullptr, &done_, kTimeoutMs))
      << ftp_->last_error();
  EXPECT_EQ(std::string(static_cast<const char*>(memory.GetData()), memory.GetSize()),
            std::string(3000, 'e'));
}

// The same completion event serves connect, login and retrieve. Each call returns true once it has
// started, and the wait shows when it ends.
TEST_F(FtpTest, AsynchronousRetrieveSignalsItsCompletion) {
  platform::ScopedHandle completion(platform::CreateEvent(nullptr, true, false));
  ASSERT_TRUE(ftp_->Connect("127.0.0.1", server_->port(), nullptr, 0, abort_.get(),
                            completion.get(), &done_, kTimeoutMs));
  ASSERT_EQ(platform::WaitForSingleObject(completion.get(), kTimeoutMs), platform::kWaitObject0);
  ASSERT_TRUE(done_);
  ASSERT_TRUE(ftp_->Login(kUser, kPassword, abort_.get(), completion.get(), &done_, kTimeoutMs));
  ASSERT_EQ(platform::WaitForSingleObject(completion.get(), kTimeoutMs), platform::kWaitObject0);
  ASSERT_TRUE(done_);
  net_test::MemoryFile file(qb7::Lifetime::kUncounted);
  ASSERT_TRUE(ftp_->RetrieveToFileObject("file.bin", &file, 0, abort_.get(), completion.get(),
                                         &done_, kTimeoutMs));
  ASSERT_EQ(platform::WaitForSingleObject(completion.get(), kTimeoutMs), platform::kWaitObject0);
  EXPECT_TRUE(done_) << ftp_->last_error();
  EXPECT_EQ(file.contents.size(), 200000u);
}

// With a 200 ms limit the silent peer causes a time-out. With a 60 s limit, the abort signalled
// after 100 ms ends the call instead and gives a different error.
TEST_F(FtpTest, APeerThatNeverAnswersEndsByTimeOutOrAbort) {
  const uint16_t port = Script("http-silent");
  EXPECT_FALSE(Connect(port, 200));
  EXPECT_EQ(ftp_->last_error(), platform::kWsaeTimedOut);
  ftp_->Disconnect();
  {
    net_test::DelayedSignal abort_soon(abort_.get(), 100);
    EXPECT_FALSE(Connect(port, 60000));
  }
  EXPECT_EQ(ftp_->last_error(), platform::kWsaeIntr);
}

// The order matters: a null host is rejected before any socket exists, Login without a connection
// has no socket, and a second Connect on a connected object is refused with kWsaeNotConn.
TEST_F(FtpTest, ConnectChecksItsArguments) {
  EXPECT_FALSE(ftp_->Connect(nullptr, 21, nullptr, 0, abort_.get(), nullptr, &done_, 100));
  EXPECT_EQ(ftp_->last_error(), platform::kWsaeInval);
  EXPECT_FALSE(Login());
  EXPECT_EQ(ftp_->last_error(), platform::kWsaeNotSock);
  ASSERT_TRUE(Connect(server_->port()));
  EXPECT_FALSE(Connect(server_->port()));
  EXPECT_EQ(ftp_->last_error(), platform::kWsaeNotConn);
}

}  // namespace
}  // namespace qb7net
