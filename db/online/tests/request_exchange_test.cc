// Whole exchanges of the request layer over the real transports: Python's http.server, a
// scripted peer that logs what it was sent, tinyproxy for the proxy and tunnel paths, openssl
// s_server behind the tunnel, and pyftpdlib. Everything on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net_test_support.h"
#include "online/qb7_request.h"
#include "plugin/qb7_objects.h"
#include "qb7_ftp.h"
#include "qb7_http.h"
#include "socket_errors.h"

namespace {

using net_test::PeerProcess;

// Builds the scripted peer's command line: unbuffered python3 running the REQUEST_TEST_PEERS
// script, then the mode and its arguments, so {"proxy"} becomes python3 -u <script> proxy.
std::vector<std::string> RequestPeer(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-u", REQUEST_TEST_PEERS};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The request heads that the scripted peer logged, in order.
std::vector<std::string> LoggedHeads(const std::string& log) {
  // Each head sits between a "<<<\n" line and a ">>>\n" line, and the 4-character markers are
  // skipped: "<<<\nGET / HTTP/1.0\r\n\r\n>>>\n" yields the one head "GET / HTTP/1.0\r\n\r\n". A
  // start marker with no end marker stops the scan.
  std::vector<std::string> heads;
  const std::string text = test_support::ReadTextFile(log);
  size_t at = 0;
  while ((at = text.find("<<<\n", at)) != std::string::npos) {
    const size_t end = text.find(">>>\n", at);
    if (end == std::string::npos) break;
    heads.push_back(text.substr(at + 4, end - at - 4));
    at = end + 4;
  }
  return heads;
}

// Error codes handed to the request layer's callback, in call order; SetUp clears them so each
// test sees only its own.
std::vector<int32_t> g_errors;
void RecordError(QB7LastError* error) { g_errors.push_back(error->GetLastError()); }

class RequestExchange : public ::testing::Test {
 protected:
  // Starts the peers once for the suite. The || chain stops at the first peer that fails and keeps
  // its message in error_, which SetUp then reports in every test instead of running it.
  static void SetUpTestSuite() {
    files_ = new net_test::TempDir();
    test_support::WriteTextFile(files_->Child("page.txt"), "page");
    std::string message;
    http_server_ = new PeerProcess();
    script_ = new PeerProcess();
    proxy_ = new PeerProcess();
    ftp_server_ = new PeerProcess();
    // Records whether the image file was written; the first test asserts it before asking the
    // server for that file.
    mkdir_img_ok_ = test_support::WriteTextFile(files_->path() + "/img.JPG", "jpeg");
    if (!http_server_->Start(net_test::PythonPeer({"http", files_->path()}), &message) ||
        !script_->Start(RequestPeer({"script", files_->Child("requests.log")}), &message) ||
        !proxy_->Start(RequestPeer({"proxy"}), &message) ||
        !ftp_server_->Start(net_test::PythonPeer({"ftp", files_->path(), "user", "secret"}),
                            &message)) {
      error_ = new std::string(message);
    }
  }
  static void TearDownTestSuite() {
    // The TLS peers stay null unless RequestTunnel made them, and deleting a null pointer does
    // nothing.
    for (PeerProcess** peer :
         {&http_server_, &script_, &proxy_, &tls_server_, &named_tls_server_, &ftp_server_}) {
      delete *peer;
      *peer = nullptr;
    }
    delete files_;
    delete error_;
    files_ = nullptr;
    error_ = nullptr;
  }

  void SetUp() override {
    // gtest evaluates the streamed message only when the assertion fails, which is only when
    // error_ is non-null.
    ASSERT_EQ(error_, nullptr) << *error_;
    QB7Base* base = nullptr;
    ASSERT_EQ(qb7::CreateObject<qb7net::CQB7Http>("QB7Http", &base), 0);
    http_.reset(static_cast<QB7Http*>(base));
    ASSERT_EQ(qb7::CreateObject<qb7net::CQB7Ftp>("QB7Ftp", &base), 0);
    ftp_.reset(static_cast<QB7Ftp*>(base));
    // Empties the peer's log so Heads returns only this test's requests.
    test_support::WriteTextFile(files_->Child("requests.log"), "");
    settings_ = files_->Child("qb7win.ini");
    // Rewrites the settings with 5-second connect and send/receive limits, which also drops any
    // proxy section a previous test wrote with UseProxy.
    test_support::WriteTextFile(settings_, "[Net Timeout]\nConnect=5\nSend And Recv=5\n");
    g_errors.clear();
  }
  void TearDown() override {
    if (http_) http_->Disconnect();
    if (ftp_) ftp_->Disconnect();
  }

  int32_t Get(uint16_t port, const char* path, const QB7CachedCopy* cached = nullptr) {
    return QB7HttpResourceRequest(http_.get(), false, "127.0.0.1", port, path, cached,
                                  settings_.c_str(), wait_, RecordError, &response_);
  }
  std::vector<std::string> Heads() { return LoggedHeads(files_->Child("requests.log")); }
  // Replaces the settings with the same limits plus an enabled proxy at the proxy peer's port; for
  // port 8123 with no_cache true the tail reads "Port=8123\nNoCache=1\n".
  void UseProxy(bool no_cache) {
    test_support::WriteTextFile(settings_,
                                "[Net Timeout]\nConnect=5\nSend And Recv=5\n[Proxy]\nEnable=1\n"
                                "Address=127.0.0.1\nPort=" +
                                    std::to_string(proxy_->port()) +
                                    "\nNoCache=" + (no_cache ? "1" : "0") + "\n");
  }

  static net_test::TempDir* files_;
  static PeerProcess* http_server_;
  static PeerProcess* script_;
  static PeerProcess* proxy_;
  static PeerProcess* tls_server_;
  static PeerProcess* named_tls_server_;  // a certificate for the name localhost only
  static PeerProcess* ftp_server_;
  static std::string* error_;
  static bool mkdir_img_ok_;

  QB7Ptr<QB7Http> http_;
  QB7Ptr<QB7Ftp> ftp_;
  std::string settings_;
  // Left as constructed unless a test fills in abort handles, a timeout or a pump.
  QB7NetWait wait_;
  QB7HttpResponse response_;
};

net_test::TempDir* RequestExchange::files_ = nullptr;
PeerProcess* RequestExchange::http_server_ = nullptr;
PeerProcess* RequestExchange::script_ = nullptr;
PeerProcess* RequestExchange::proxy_ = nullptr;
PeerProcess* RequestExchange::tls_server_ = nullptr;
PeerProcess* RequestExchange::named_tls_server_ = nullptr;
PeerProcess* RequestExchange::ftp_server_ = nullptr;
std::string* RequestExchange::error_ = nullptr;
bool RequestExchange::mkdir_img_ok_ = false;

TEST_F(RequestExchange, ARealServerAnswersAndLeavesTheBodyToRead) {
  ASSERT_TRUE(mkdir_img_ok_);
  // The path has no leading slash; the request line adds one, as the next test's logged head
  // shows.
  EXPECT_EQ(Get(http_server_->port(), "img.JPG"), 200);
  // The field is 4 because the served file holds the four bytes "jpeg" written in SetUpTestSuite.
  EXPECT_EQ(response_.Field("CONTENT-LENGTH"), "4");
  CQB7Malloc body(qb7::Lifetime::kUncounted);
  bool done = false;
  platform::ScopedHandle abort(platform::CreateEvent(nullptr, true, false));
  ASSERT_TRUE(http_->ReceiveToMemory(&body, 4, abort.get(), nullptr, &done, 5000));
  EXPECT_EQ(std::string(static_cast<const char*>(body.GetData()), body.GetSize()), "jpeg");
  // Disconnects so the second exchange opens its own connection.
  http_->Disconnect();
  // A missing file gives the server's 404 as the result.
  EXPECT_EQ(Get(http_server_->port(), "/missing.txt"), 404);
}

TEST_F(RequestExchange, TheRequestTextOfADirectConditionalRequest) {
  // A cached copy with time 784111777 and length 1234; both reach the If-Modified-Since line
  // below, the length after "; length=".
  QB7CachedCopy cached{784111777, 1234};
  // The peer answers 200 to any path it does not know.
  EXPECT_EQ(Get(script_->port(), "img/a.JPG", &cached), 200);
  // Exactly one request: a 200 leads to no further exchange.
  const std::vector<std::string> heads = Heads();
  ASSERT_EQ(heads.size(), 1u);
  // The Host line carries no port, the Accept line follows the .JPG ending and the path gets its
  // leading slash.
  EXPECT_EQ(heads[0],
            "GET /img/a.JPG HTTP/1.0\r\n"
            "Host: 127.0.0.1\r\n"
            "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT; length=1234\r\n"
            "Accept: image/*, */*\r\n"
            "Accept-Language: ja\r\n"
            "User-Agent: Verazed/1.0 (QB7 Drop/1.0)\r\n"
            "\r\n");
}

TEST_F(RequestExchange, RedirectsAreFollowedWithinBounds) {
  const uint16_t port = script_->port();
  // Each case lists the request lines the peer should log; an empty list marks the chain cases,
  // which are checked by count instead.
  const struct {
    const char* path;
    int32_t result;
    std::vector<std::string> request_lines;
  } cases[] = {
      {"/redirect", 200, {"GET /redirect HTTP/1.0", "GET /final HTTP/1.0"}},
      {"/to-ftp", 302, {"GET /to-ftp HTTP/1.0"}},
      // host:port/path: the port is not part of the host name.
      {"/absolute", 200, {"GET /absolute HTTP/1.0", "GET /final HTTP/1.0"}},
      {"/chain/10", 200, {}},
      {"/chain/11", 0, {}},
  };
  for (const auto& c : cases) {
    // Empties the log per case so each case's heads are its own.
    test_support::WriteTextFile(files_->Child("requests.log"), "");
    // /to-ftp ends with its own 302 after one request, so that redirect is returned rather than
    // followed; /chain/11 returns 0 after its eleven requests.
    EXPECT_EQ(Get(port, c.path), c.result) << c.path;
    const std::vector<std::string> heads = Heads();
    http_->Disconnect();
    if (c.request_lines.empty()) {
      // Ten redirects are followed; the eleventh is not.
      EXPECT_EQ(heads.size(), 11u) << c.path;
      continue;
    }
    ASSERT_EQ(heads.size(), c.request_lines.size()) << c.path;
    for (size_t i = 0; i < heads.size(); ++i) {
      // Compares only the request line, the text up to the first CRLF.
      EXPECT_EQ(heads[i].substr(0, heads[i].find("\r\n")), c.request_lines[i]) << c.path;
      EXPECT_NE(heads[i].find("\r\nHost: 127.0.0.1\r\n"), std::string::npos);
    }
  }
}

TEST_F(RequestExchange, AStale304IsAskedAgainOnceWithoutCondition) {
  const int64_t cached_time = 784111777;
  // Each path gives the peer a modification time and, after a further slash, a length; with cached
  // length 0 the times decide, so a time 60 s after the cached 784111777 makes the 304 stale and a
  // second, unconditional request brings the 200.
  const struct {
    std::string path;
    uint32_t cached_length;
    int32_t result;
    size_t requests;
  } cases[] = {
      {"/not-modified/" + std::to_string(cached_time + 60), 0, 200, 2},  // newer: stale
      {"/not-modified/" + std::to_string(cached_time - 60), 0, 304, 1},  // older: current
      // With a length sent, the length alone decides.
      {"/not-modified/" + std::to_string(cached_time + 60) + "/10", 10, 304, 1},
      {"/not-modified/" + std::to_string(cached_time - 60) + "/11", 10, 200, 2},
  };
  for (const auto& c : cases) {
    test_support::WriteTextFile(files_->Child("requests.log"), "");
    QB7CachedCopy cached{cached_time, c.cached_length};
    EXPECT_EQ(Get(script_->port(), c.path.c_str(), &cached), c.result) << c.path;
    const std::vector<std::string> heads = Heads();
    ASSERT_EQ(heads.size(), c.requests) << c.path;
    // The first request is always conditional, whichever way the case ends.
    EXPECT_NE(heads[0].find("If-Modified-Since: "), std::string::npos);
    if (c.requests == 2) {
      // The repeated request drops the condition, so the peer answers with the full resource.
      EXPECT_EQ(heads[1].find("If-Modified-Since"), std::string::npos);
    }
    http_->Disconnect();
  }
}

// A pump that always says to keep waiting, so the 20 ms time-outs below never cancel an exchange.
int32_t KeepWaiting(int32_t, int32_t) { return 1; }

TEST_F(RequestExchange, AsynchronousWaitsFinishOrStopAtTheAbortHandle) {
  platform::ScopedHandle first(platform::CreateEvent(nullptr, true, false));
  platform::ScopedHandle second(platform::CreateEvent(nullptr, true, false));
  const platform::Handle aborts[2] = {first.get(), second.get()};
  // Two abort handles; neither is set during the first request, which therefore runs to its normal
  // 200.
  wait_.abort_count = 2;
  wait_.abort_handles = aborts;
  wait_.timeout_ms = 20;
  wait_.pump = KeepWaiting;
  EXPECT_EQ(Get(script_->port(), "/redirect"), 200);
  http_->Disconnect();
  {
    // The peer never answers; the second handle ends the wait.
    net_test::DelayedSignal signal(second.get(), 100);
    // The second handle sits at index 1, so the result is its negated position -1, as RequestWait
    // finds -2 for index 2.
    EXPECT_EQ(Get(script_->port(), "/silent"), -1);
  }
  // An abort ends the exchange without a report to the callback.
  EXPECT_TRUE(g_errors.empty());
}

TEST_F(RequestExchange, AHeadThatIsNotHttpGivesMinusOne) {
  EXPECT_EQ(Get(script_->port(), "/broken"), -1);
  // The unparsable first line is still kept as the status line.
  EXPECT_EQ(response_.status_line, "not a status line");
  EXPECT_TRUE(g_errors.empty());
}

TEST_F(RequestExchange, ThroughTheProxyWithNoCacheLines) {
  UseProxy(true);
  // The request goes to the proxy named in the settings, with the script peer as its target.
  EXPECT_EQ(Get(script_->port(), "/final"), 200);
  const std::vector<std::string> heads = Heads();
  ASSERT_EQ(heads.size(), 1u);
  // The proxy passes the header lines on; the request reached the peer by its path.
  EXPECT_EQ(heads[0].substr(0, heads[0].find(' ', 4)), "GET /final");
  EXPECT_NE(heads[0].find("Pragma: no-cache\r\n"), std::string::npos);
  EXPECT_NE(heads[0].find("Cache-Control: no-cache\r\n"), std::string::npos);
  http_->Disconnect();

  // With NoCache=0 the same proxy carries a request to the HTTP server.
  UseProxy(false);
  EXPECT_EQ(Get(http_server_->port(), "/page.txt"), 200);
  // The server's 4-byte page arrives through the proxy with its length field intact.
  EXPECT_EQ(response_.Field("CONTENT-LENGTH"), "4");
}

// The tunnel needs certificates and a TLS server, made only for this suite.
class RequestTunnel : public RequestExchange {
 protected:
  static void SetUpTestSuite() {
    RequestExchange::SetUpTestSuite();
    // A failure in the base setup is kept as is: no TLS peer is started and error_ is not
    // overwritten.
    if (error_ != nullptr) return;
    std::string message;
    tls_server_ = new PeerProcess();
    named_tls_server_ = new PeerProcess();
    // The certificate files that the servers and tests read (ca.pem and the server and named
    // pairs) are expected in the temporary directory once MakeCertificates succeeds.
    if (!net_test::MakeCertificates(files_->path(), &message) ||
        !tls_server_->Start(TlsServer("server"), &message, files_->path()) ||
        !named_tls_server_->Start(TlsServer("named"), &message, files_->path())) {
      error_ = new std::string(message);
    }
  }
  static std::vector<std::string> TlsServer(const std::string& certificate) {
    // timeout 300 ends s_server after 300 seconds at most; port 0 lets it take a free port, and
    // -WWW has it answer GET requests with files, which is how /page.txt reads back as page.
    return {"timeout", "300",  "openssl", "s_server", "-accept", "127.0.0.1:0",
            "-cert",   files_->Child(certificate + ".pem"),
            "-key",    files_->Child(certificate + ".key"),
            "-WWW"};
  }
};

TEST_F(RequestTunnel, SecureRequestsTunnelThroughTheProxy) {
  UseProxy(false);
  const std::string ca = files_->Child("ca.pem");
  // Uses ca.pem as the CA file; the request travels through the proxy set by UseProxy(false) to
  // the TLS server's port.
  EXPECT_EQ(QB7HttpServerRequest(http_.get(), ca.c_str(), nullptr, "127.0.0.1",
                                 tls_server_->port(), "/page.txt", "", settings_.c_str(), wait_,
                                 RecordError, &response_),
            200);
  CQB7Malloc body(qb7::Lifetime::kUncounted);
  bool done = false;
  platform::ScopedHandle abort(platform::CreateEvent(nullptr, true, false));
  // The length argument is 0 here, where the plain HTTP test passes the known 4.
  ASSERT_TRUE(http_->ReceiveToMemory(&body, 0, abort.get(), nullptr, &done, 5000));
  EXPECT_EQ(std::string(static_cast<const char*>(body.GetData()), body.GetSize()), "page");
  EXPECT_TRUE(g_errors.empty());
}

// Through the tunnel the certificate must name the target asked for; the proxy (connected to as
// 127.0.0.1) plays no part in the check.
TEST_F(RequestTunnel, TheTargetsNameIsCheckedBehindTheProxy) {
  UseProxy(false);
  const std::string ca = files_->Child("ca.pem");
  const struct {
    const char* target;
    int32_t result;
    std::vector<int32_t> errors;
  } cases[] = {
      {"localhost", 200, {}},
      {"127.0.0.1", 0, {qb7net::kCertErrorNameMismatch}},  // the certificate names no address
  };
  for (const auto& c : cases) {
    // Cleared per case because RecordError only appends.
    g_errors.clear();
    EXPECT_EQ(QB7HttpServerRequest(http_.get(), ca.c_str(), nullptr, c.target,
                                   named_tls_server_->port(), "/page.txt", "", settings_.c_str(),
                                   wait_, RecordError, &response_),
              c.result)
        << c.target;
    // The address case reports exactly one error, the name-mismatch code; the localhost case
    // reports none.
    EXPECT_EQ(g_errors, c.errors) << c.target;
    if (c.result == 200) {
      CQB7Malloc body(qb7::Lifetime::kUncounted);
      bool done = false;
      platform::ScopedHandle abort(platform::CreateEvent(nullptr, true, false));
      ASSERT_TRUE(http_->ReceiveToMemory(&body, 0, abort.get(), nullptr, &done, 5000));
      EXPECT_EQ(std::string(static_cast<const char*>(body.GetData()), body.GetSize()), "page");
    }
    // Disconnects each case so the next one tunnels anew.
    http_->Disconnect();
  }
}

// Only a 200 leaves a body to read; after any other answer the transport is disconnected (a
// receive then finds no socket), and a 200 stays connected.
TEST_F(RequestExchange, TheConnectionStaysOnlyWhenABodyWillBeRead) {
  const int64_t cached_time = 784111777;
  // Length 0, so the time decides; the path's time is 60 s older, giving a 304 that stands.
  const QB7CachedCopy current{cached_time, 0};
  const struct {
    uint16_t port;
    std::string path;
    const QB7CachedCopy* cached;
    int32_t result;
  } cases[] = {
      {http_server_->port(), "/page.txt", nullptr, 200},
      {http_server_->port(), "/missing.txt", nullptr, 404},
      {script_->port(), "/not-modified/" + std::to_string(cached_time - 60), &current, 304},
      {script_->port(), "/to-ftp", nullptr, 302},
      {script_->port(), "/broken", nullptr, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Get(c.port, c.path.c_str(), c.cached), c.result) << c.path;
    CQB7Malloc body(qb7::Lifetime::kUncounted);
    bool done = false;
    platform::ScopedHandle abort(platform::CreateEvent(nullptr, true, false));
    // A receive is tried after every answer; it succeeds only where the connection was kept.
    const bool received = http_->ReceiveToMemory(&body, 0, abort.get(), nullptr, &done, 5000);
    EXPECT_EQ(received, c.result == 200) << c.path;
    if (!received) {
      QB7Base* base = nullptr;
      ASSERT_TRUE(http_->QueryInterface("QB7LastError", &base));
      QB7Ptr<QB7LastError> error(static_cast<QB7LastError*>(base));
      // The failed receive leaves the not-a-socket code in the object's last error, read through
      // its QB7LastError interface.
      EXPECT_EQ(error->GetLastError(), platform::kWsaeNotSock) << c.path;
    }
    http_->Disconnect();
  }
}

TEST_F(RequestExchange, ServerRequestsCarryTheCallersLines) {
  EXPECT_EQ(QB7HttpServerRequest(http_.get(), nullptr, nullptr, "127.0.0.1", script_->port(),
                                 "service", "X-Command: list\r\n", settings_.c_str(), wait_,
                                 RecordError, &response_),
            200);
  const std::vector<std::string> heads = Heads();
  ASSERT_EQ(heads.size(), 1u);
  // Unlike the resource request, no Accept line is sent; the caller's line comes last before the
  // blank line, and "service" gets its leading slash.
  EXPECT_EQ(heads[0],
            "GET /service HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept-Language: ja\r\n"
            "User-Agent: Verazed/1.0 (QB7 Drop/1.0)\r\nX-Command: list\r\n\r\n");
}

TEST_F(RequestExchange, FtpSessionStart) {
  // Right user and password: the session start returns 1 and reports nothing.
  EXPECT_EQ(QB7FtpSessionStart(ftp_.get(), "127.0.0.1", ftp_server_->port(), "user", "secret",
                               settings_.c_str(), wait_, RecordError),
            1);
  // Ends the first session before the second start.
  ftp_->Disconnect();
  EXPECT_TRUE(g_errors.empty());
  // A refused password with no repeats left: the error reaches the callback.
  EXPECT_EQ(QB7FtpSessionStart(ftp_.get(), "127.0.0.1", ftp_server_->port(), "user", "wrong",
                               settings_.c_str(), wait_, RecordError),
            0);
  // One error from the refused login; g_errors was empty before it.
  EXPECT_EQ(g_errors.size(), 1u);
}

}  // namespace
