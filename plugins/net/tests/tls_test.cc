// TLS of QB7Http against openssl s_server with certificates made for the run: a trusted
// certificate connects; a self-signed one, one for another host or one from an authority that
// is not trusted is refused with a clear last error.
#include <gtest/gtest.h>

#include <string>

#include "net_test_support.h"
#include "platform/kernel_objects.h"
#include "plugin/qb7_objects.h"
#include "qb7_http.h"
#include "socket_errors.h"
#include "tls_session.h"

namespace qb7net {
namespace {

using net_test::PeerProcess;

// Every connect, handshake, send and receive in these tests is bounded by this many milliseconds,
// so a peer that stops answering fails the test after five seconds instead of hanging it.
constexpr uint32_t kTimeoutMs = 5000;

// The certificates and the three openssl s_server peers are made once for the suite and shared,
// while each test gets a fresh QB7Http object. Tests only connect to the servers and never stop
// them.
class TlsTest : public ::testing::Test {
 protected:
  // Makes the certificates, then starts the servers in order. A failure is not asserted here: its
  // message is kept in start_error_, and every test's SetUp then fails with it. Servers started
  // before the failure stay in their slots until TearDownTestSuite deletes them.
  static void SetUpTestSuite() {
    certs_ = new net_test::TempDir();
    std::string message;
    // The tests below rely on files this call writes into the directory: ca.pem, server, self and
    // other pem/key pairs, and server.ext.
    if (!net_test::MakeCertificates(certs_->path(), &message)) {
      start_error_ = new std::string(message);
      return;
    }
    // page.txt is what the -WWW servers deliver. At 100000 bytes it is larger than one TLS record
    // can carry (16384 bytes of plaintext), so fetching it takes many reads.
    test_support::WriteTextFile(certs_->Child("page.txt"), net_test::Pattern(100000));
    // Certificate before key, the order in which the server-side test hands this single file to
    // StartServerTls.
    test_support::WriteTextFile(certs_->Child("server-both.pem"),
                                test_support::ReadTextFile(certs_->Child("server.pem")) +
                                    test_support::ReadTextFile(certs_->Child("server.key")));
    // Binds each fixture slot to a file stem: trusted_ serves server.pem, self_signed_ serves
    // self.pem and other_host_ serves other.pem.
    for (auto [server, name] : {std::pair{&trusted_, "server"}, std::pair{&self_signed_, "self"},
                                std::pair{&other_host_, "other"}}) {
      *server = new PeerProcess();
      // Bounded in time, should the test end without stopping it.
      const std::string cert = certs_->Child(std::string(name) + ".pem");
      const std::string key = certs_->Child(std::string(name) + ".key");
      // Port 0 lets the system pick a free port, which port() reports later. -WWW makes s_server
      // answer GET requests for files such as /page.txt.
      const std::vector<std::string> argv = {"timeout", "300",         "openssl", "s_server",
                                             "-accept", "127.0.0.1:0", "-cert",   cert,
                                             "-key",    key,           "-WWW"};
      // The failing server's message replaces any earlier one, and the servers after it are not
      // started.
      if (!(*server)->Start(argv, &message, certs_->path())) {
        start_error_ = new std::string(message);
        return;
      }
    }
  }
  // Null slots left by a partial start are fine to delete. Every pointer is reset to null
  // afterwards.
  static void TearDownTestSuite() {
    for (PeerProcess** server : {&trusted_, &self_signed_, &other_host_}) {
      delete *server;
      *server = nullptr;
    }
    delete certs_;
    delete start_error_;
    certs_ = nullptr;
    start_error_ = nullptr;
  }

  void SetUp() override {
    // The streamed message is evaluated only when the assertion fails, so *start_error_ is never
    // read while it is null.
    ASSERT_EQ(start_error_, nullptr) << *start_error_;
    QB7Base* base = nullptr;
    // Made through the plugin's factory by its registered name; 0 means success, and the base
    // pointer is then cast to CQB7Http.
    ASSERT_EQ(qb7::CreateObject<CQB7Http>("QB7Http", &base), 0);
    http_ = static_cast<CQB7Http*>(base);
  }
  void TearDown() override {
    // Skipped when SetUp failed before the object was made.
    if (http_ != nullptr) http_->Destroy();
  }

  // No local address or port and no completion event are passed. abort_ is never signalled here,
  // so only kTimeoutMs can cut a call short.
  bool Connect(const char* host, uint16_t port) {
    return http_->Connect(host, port, nullptr, 0, abort_.get(), nullptr, &done_, kTimeoutMs);
  }
  // trusted_file names the authority file to verify against; null and empty have their own
  // meanings, tested below.
  bool StartTls(const char* trusted_file) {
    return http_->StartClientTls(trusted_file, nullptr, abort_.get(), nullptr, &done_, kTimeoutMs);
  }

  static net_test::TempDir* certs_;
  static PeerProcess* trusted_;
  static PeerProcess* self_signed_;
  static PeerProcess* other_host_;
  // Owned copy of the first setup failure's message, null when the suite started fully.
  static std::string* start_error_;

  CQB7Http* http_ = nullptr;
  // Prepare refuses a null abort event, so one is always passed, though no test signals it.
  platform::ScopedHandle abort_{platform::CreateEvent(nullptr, true, false)};
  // Cleared at the start of each call and set only on success, so after a call it tells whether
  // that call completed.
  bool done_ = false;
  CQB7Malloc head_{qb7::Lifetime::kUncounted};
  CQB7Malloc body_{qb7::Lifetime::kUncounted};
};

net_test::TempDir* TlsTest::certs_ = nullptr;
PeerProcess* TlsTest::trusted_ = nullptr;
PeerProcess* TlsTest::self_signed_ = nullptr;
PeerProcess* TlsTest::other_host_ = nullptr;
std::string* TlsTest::start_error_ = nullptr;

// Connects to the trusted server first by name and then by dotted address, verifies it against
// ca.pem and fetches page.txt. Disconnect at the top of the loop lets the second pass reuse the
// same object on a fresh connection.
TEST_F(TlsTest, ATrustedCertificateForTheHostConnectsAndCarriesTheExchange) {
  const std::string ca = certs_->Child("ca.pem");
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    http_->Disconnect();
    ASSERT_TRUE(Connect(host, trusted_->port())) << http_->last_error();
    // The verification callback writes to standard error. Capturing it lets the test look for the
    // leaf's subject and an "ok" status, and print them when the handshake fails.
    testing::internal::CaptureStderr();
    const bool started = StartTls(ca.c_str());
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started) << http_->last_error() << "\n" << diagnostics;
    EXPECT_TRUE(done_);
    // X509_NAME_oneline formats the subject as "/CN=localhost", and status number 0 is X509_V_OK.
    EXPECT_NE(diagnostics.find("###Verifying /CN=localhost\n"), std::string::npos) << diagnostics;
    EXPECT_NE(diagnostics.find("Status: number:0 : ok\n"), std::string::npos) << diagnostics;

    ASSERT_TRUE(http_->SendRequest("GET /page.txt HTTP/1.0", &head_, abort_.get(), nullptr, &done_,
                                   kTimeoutMs))
        << http_->last_error();
    // rfind with position 0 matches only at the start, so this checks that the head begins with
    // the status line.
    EXPECT_EQ(std::string(static_cast<const char*>(head_.GetData())).rfind("HTTP/1.0 200", 0), 0u);
    ASSERT_TRUE(http_->ReceiveToMemory(&body_, 0, abort_.get(), nullptr, &done_, kTimeoutMs))
        << http_->last_error();
    const std::string body(static_cast<const char*>(body_.GetData()), body_.GetSize());
    // Only the size is printed on a mismatch, not 100000 bytes of body.
    EXPECT_TRUE(body == net_test::Pattern(100000)) << body.size();
  }
}

// The name to verify may differ from the host connected to (a proxy's tunnel); it lasts until
// the next disconnect, after which the connect's host counts again.
TEST_F(TlsTest, TheNameGivenForTheHandshakeIsTheOneVerified) {
  const std::string ca = certs_->Child("ca.pem");
  const struct {
    const char* name;  // null: none given
    bool accepted;
  } cases[] = {
      {"other.example", true},
      {nullptr, false},     // 127.0.0.1, which the certificate does not name
      {"", false},          // the same
      {"localhost", false},
  };
  // Each case connects to other_host_ by address, so the name set next decides what the
  // certificate is checked against. Disconnect at the top clears the name set by the previous
  // case, which the null case relies on after "other.example".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(none)");
    http_->Disconnect();
    ASSERT_TRUE(Connect("127.0.0.1", other_host_->port())) << http_->last_error();
    if (c.name != nullptr) http_->SetTlsHostName(c.name);
    testing::internal::CaptureStderr();
    const bool started = StartTls(ca.c_str());
    // Captured only to keep the output quiet; this test does not check it.
    testing::internal::GetCapturedStderr();
    // The refused cases must report a name mismatch, which shows the refusal came from the host
    // check and not from the chain.
    EXPECT_EQ(started, c.accepted) << http_->last_error();
    if (!c.accepted) {
      EXPECT_EQ(http_->last_error(), kCertErrorNameMismatch);
    }
  }
}

// Each case pairs a server with a trusted file and the code expected in last_error. An empty
// trusted name means the system's store, which cannot hold the authority made for this run, so no
// chain can be built.
TEST_F(TlsTest, CertificatesThatDoNotProveTheHostAreRefused) {
  const std::string ca = certs_->Child("ca.pem");
  const std::string self = certs_->Child("self.pem");
  struct Case {
    const char* what;
    PeerProcess* server;
    std::string trusted;
    int32_t error;
  } cases[] = {
      {"self-signed", self_signed_, ca, kCertErrorUntrustedRoot},
      {"for another host", other_host_, ca, kCertErrorNameMismatch},
      {"from an authority not trusted", trusted_, self, kCertErrorChaining},
      {"not in the system's store", trusted_, "", kCertErrorChaining},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http_->Disconnect();
    ASSERT_TRUE(Connect("localhost", c.server->port())) << http_->last_error();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(StartTls(c.trusted.c_str()));
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    // Stays false because the handshake failed.
    EXPECT_FALSE(done_);
    EXPECT_EQ(http_->last_error(), c.error) << diagnostics;
    // Even a refused certificate was logged by the callback, so the refusal came from verification
    // and not from an earlier step.
    EXPECT_NE(diagnostics.find("###Verifying "), std::string::npos) << diagnostics;
    // Each code expected here must have text for error messages.
    EXPECT_FALSE(SocketErrorText(c.error).empty());
  }
}

// Roles are reversed: our side opens the TCP connection and then acts as TLS server with
// server-both.pem, while a Python peer acts as TLS client trusting ca.pem. The peer answers the
// line sent with "served HELLO".
TEST_F(TlsTest, TlsAsServerOverAnOutgoingConnection) {
  // The peer accepts our connection and then acts as the TLS client, checking our certificate.
  PeerProcess client;
  std::string message;
  ASSERT_TRUE(client.Start(net_test::PythonPeer({"script", "tls-client", certs_->Child("ca.pem")}),
                           &message))
      << message;
  ASSERT_TRUE(Connect("127.0.0.1", client.port()));
  const std::string both = certs_->Child("server-both.pem");
  testing::internal::CaptureStderr();
  const bool started = http_->StartServerTls(certs_->Child("ca.pem").c_str(), both.c_str(),
                                             abort_.get(), nullptr, &done_, kTimeoutMs);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started) << http_->last_error();
  ASSERT_TRUE(http_->SendRequest("HELLO", &head_, abort_.get(), nullptr, &done_, kTimeoutMs))
      << http_->last_error();
  ASSERT_TRUE(http_->ReceiveToMemory(&body_, 0, abort_.get(), nullptr, &done_, kTimeoutMs))
      << http_->last_error();
  EXPECT_EQ(std::string(static_cast<const char*>(body_.GetData()), body_.GetSize()),
            "served HELLO");
}

// TlsSession::SetUp refuses a null trusted file, yet StartTls succeeds here and sets done_. Only
// that success is checked, not what flows afterwards.
TEST_F(TlsTest, ANullTrustedNameDropsTlsAndTheConnectionStaysPlain) {
  ASSERT_TRUE(Connect("127.0.0.1", trusted_->port()));
  EXPECT_TRUE(StartTls(nullptr));
  EXPECT_TRUE(done_);
}

// Drives TlsSession directly. Each failing SetUp leaves set_up() false, so a later SetUp can still
// succeed.
TEST(TlsSessionTest, SetUpNeedsItsFilesAndLeavesNothingBehindWhenItFails) {
  net_test::TempDir folder;
  std::string message;
  ASSERT_TRUE(net_test::MakeCertificates(folder.path(), &message)) << message;
  const std::string ca = folder.Child("ca.pem");
  const std::string missing = folder.Child("missing.pem");
  const std::string both = folder.Child("both.pem");
  // Key before certificate, the reverse of server-both.pem, to exercise the second pass that
  // LoadCertificateAndKey makes for the key.
  ASSERT_TRUE(test_support::WriteTextFile(
      both, test_support::ReadTextFile(folder.Child("server.key")) +
                test_support::ReadTextFile(folder.Child("server.pem"))));

  TlsSession session;
  session.TearDown();  // never set up: nothing happens
  EXPECT_FALSE(session.set_up());
  // A null trusted file is refused before anything is made.
  EXPECT_FALSE(session.SetUp(nullptr, nullptr, TlsSession::Role::kClient));
  EXPECT_FALSE(session.SetUp(missing.c_str(), nullptr, TlsSession::Role::kClient));
  EXPECT_FALSE(session.set_up());
  // The trusted file loads but the key file does not, so the context already made is freed.
  EXPECT_FALSE(session.SetUp(ca.c_str(), missing.c_str(), TlsSession::Role::kClient));
  EXPECT_FALSE(session.set_up());
  // A file that is no certificate at all.
  EXPECT_FALSE(
      session.SetUp(folder.Child("server.ext").c_str(), nullptr, TlsSession::Role::kClient));

  ASSERT_TRUE(session.SetUp(ca.c_str(), both.c_str(), TlsSession::Role::kClient));
  EXPECT_TRUE(session.set_up());
  // Set up but not yet attached to a socket.
  EXPECT_FALSE(session.active());
  EXPECT_FALSE(session.SetUp(ca.c_str(), nullptr, TlsSession::Role::kClient));  // already set up
  session.TearDown();
  EXPECT_FALSE(session.set_up());
  // Accepted after TearDown because the context is null again; the empty name selects the system's
  // store.
  EXPECT_TRUE(session.SetUp("", nullptr, TlsSession::Role::kClient));  // the system's store
}

// Classify writes one line for each failure kind and nothing for success or a would-block, and
// returns the kind unchanged.
TEST(TlsSessionTest, FailureKindsWriteTheirLine) {
  struct Case {
    int kind;
    const char* line;
  } cases[] = {
      {TlsSession::kProtocolError, "ERR: SSL protocol error\n"},
      {TlsSession::kX509Lookup, "ERR: X509 lookup\n"},
      {TlsSession::kSyscall, "ERR: System call error\n"},
      {TlsSession::kClosed, "ERR: Connection is closed\n"},
      {TlsSession::kWantRead, ""},
      {TlsSession::kOk, ""},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(TlsSession::Classify(c.kind), c.kind);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
}

}  // namespace
}  // namespace qb7net
