// QB7Http against Python's http.server, scripted peers and a peer the test drives itself.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "net_test_support.h"
#include "platform/file.h"
#include "platform/kernel_objects.h"
#include "platform/socket.h"
#include "plugin/qb7_objects.h"
#include "qb7_http.h"

namespace qb7net {
namespace {

using net_test::LoopbackPeer;
using net_test::PeerProcess;
using net_test::PythonPeer;
using platform::kWaitObject0;
using platform::kWaitTimeout;
using platform::WaitForSingleObject;

// One time-out for every wait that is expected to succeed; the tests about time-outs and aborts
// pass their own shorter or much longer values.
constexpr uint32_t kTimeoutMs = 5000;

// Copies exactly GetSize() bytes, so zero bytes inside a body are kept; a block that was never
// filled gives an empty string instead of reading through a null pointer.
std::string Text(QB7Malloc& block) {
  if (block.GetData() == nullptr) return std::string();
  return std::string(static_cast<const char*>(block.GetData()), block.GetSize());
}

// The response head as text (up to its terminating zero).
std::string HeadText(QB7Malloc& block) {
  // Unlike Text this stops at the first zero, so it depends on the block being at least one byte
  // longer than the head; the long-head test checks that room.
  return block.GetData() == nullptr ? std::string()
                                    : std::string(static_cast<const char*>(block.GetData()));
}

// Gives 0 when the header is missing. The number starts 16 characters past the match, the length
// of "Content-Length: ", and stoul stops at the "\r" that follows it.
uint32_t ContentLength(const std::string& head) {
  const size_t at = head.find("Content-Length: ");
  return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(head.substr(at + 16)));
}

// One Python http.server serving a temporary folder is shared by the whole suite, while each test
// gets a new QB7Http object, its own abort and completion events, and its own head and body
// blocks.
class HttpTest : public ::testing::Test {
 protected:
  // Runs once before any test. A failed start is stored instead of asserted, and SetUp then fails
  // every test with the stored message.
  static void SetUpTestSuite() {
    files_ = new net_test::TempDir();
    test_support::WriteTextFile(files_->Child("small.txt"), "hello world");
    // 100000 bytes, enough that a receive has to read more than once.
    test_support::WriteTextFile(files_->Child("body.bin"), net_test::Pattern(100000));
    server_ = new PeerProcess();
    std::string message;
    if (!server_->Start(PythonPeer({"http", files_->path()}), &message)) {
      start_error_ = new std::string(message);
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    delete files_;
    delete start_error_;
    server_ = nullptr;
    files_ = nullptr;
    start_error_ = nullptr;
  }

  void SetUp() override {
    // The streamed message is only evaluated when the assertion fails, so the null pointer is not
    // dereferenced on success.
    ASSERT_EQ(start_error_, nullptr) << *start_error_;
    QB7Base* base = nullptr;
    // The object comes from the plugin factory by its registered name; a result of 0 means it was
    // made.
    ASSERT_EQ(qb7::CreateObject<CQB7Http>("QB7Http", &base), 0);
    http_ = static_cast<QB7Http*>(base);
    // Both events are made in member initialisers; this catches a CreateEvent that returned no
    // handle.
    ASSERT_TRUE(abort_);
    ASSERT_TRUE(completion_);
  }
  void TearDown() override {
    // Also runs when SetUp stopped before creating the object, hence the null check.
    if (http_ != nullptr) http_->Destroy();
  }

  // Reads the concrete class's error directly; the QB7LastError interface is checked separately in
  // the last test.
  int32_t LastError() { return static_cast<CQB7Http*>(http_)->last_error(); }

  bool Connect(uint16_t port, const char* host = "127.0.0.1") {
    // No local address and local port 0. With no completion event the call finishes before
    // returning and sets done_, as the first test checks.
    return http_->Connect(host, port, nullptr, 0, abort_.get(), nullptr, &done_, kTimeoutMs);
  }
  // GET of one file of the server; the response head lands in *head.
  bool Get(const std::string& path, QB7Malloc* head) {
    // The head has no closing blank line on purpose: SendRequest adds it, as CompleteHead's test
    // shows.
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1";
    return http_->SendRequest(request.c_str(), head, abort_.get(), nullptr, &done_, kTimeoutMs);
  }
  // Starts a scripted peer of peers.py for this test.
  uint16_t Script(const char* name) {
    std::string message;
    // script_ belongs to the fixture, so each scripted peer ends with its test. EXPECT rather than
    // ASSERT because this helper returns a value.
    EXPECT_TRUE(script_.Start(PythonPeer({"script", name}), &message)) << message;
    return script_.port();
  }

  // Static raw pointers because these are made in SetUpTestSuite and have to outlive every test.
  static net_test::TempDir* files_;
  static PeerProcess* server_;
  static std::string* start_error_;

  QB7Http* http_ = nullptr;
  PeerProcess script_;
  // abort_ stays signalled after it fires until ResetEvent is called, which the wait test relies
  // on.
  platform::ScopedHandle abort_{platform::CreateEvent(nullptr, true, false)};
  platform::ScopedHandle completion_{platform::CreateEvent(nullptr, true, false)};
  bool done_ = false;
  CQB7Malloc head_{qb7::Lifetime::kUncounted};
  CQB7Malloc body_{qb7::Lifetime::kUncounted};
};

net_test::TempDir* HttpTest::files_ = nullptr;
PeerProcess* HttpTest::server_ = nullptr;
std::string* HttpTest::start_error_ = nullptr;

TEST_F(HttpTest, GetsAFileIntoEachKindOfTarget) {
  const std::string expected = net_test::Pattern(100000);
  enum Target { kMemory, kFile, kFileObject };
  // Three targets times sized and unsized gives six rounds, each with its own connection and
  // response.
  for (Target target : {kMemory, kFile, kFileObject}) {
    for (bool known_size : {true, false}) {
      SCOPED_TRACE(std::to_string(target) + (known_size ? " sized" : " until closed"));
      // On the first round there is no connection yet, so Disconnect has to be harmless then.
      http_->Disconnect();
      ASSERT_TRUE(Connect(server_->port())) << LastError();
      EXPECT_TRUE(done_);
      ASSERT_TRUE(Get("/body.bin", &head_)) << LastError();
      const std::string head = HeadText(head_);
      // rfind with position 0 is a starts-with test.
      EXPECT_EQ(head.rfind("HTTP/1.0 200", 0), 0u) << head;
      EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
      ASSERT_EQ(ContentLength(head), expected.size());
      // 0 asks the receive to read until the peer closes; 100000 stops at the exact length.
      const uint32_t size = known_size ? static_cast<uint32_t>(expected.size()) : 0;

      // Cleared so the later check proves this receive, not the connect, set it.
      done_ = false;
      std::string received;
      if (target == kMemory) {
        ASSERT_TRUE(
            http_->ReceiveToMemory(&body_, size, abort_.get(), nullptr, &done_, kTimeoutMs));
        received = Text(body_);
      } else if (target == kFile) {
        // The folder and its file go away when this branch ends, after the contents have been read
        // back.
        net_test::TempDir folder;
        const std::string path = folder.Child("target.bin");
        ASSERT_TRUE(
            http_->ReceiveToFile(path.c_str(), size, abort_.get(), nullptr, &done_, kTimeoutMs));
        received = test_support::ReadTextFile(path);
      } else {
        net_test::MemoryFile file(qb7::Lifetime::kUncounted);
        ASSERT_TRUE(
            http_->ReceiveToFileObject(&file, size, abort_.get(), nullptr, &done_, kTimeoutMs));
        received = file.contents;
        // The caller's object: it goes on with it, so it is left open.
        EXPECT_EQ(file.close_count, 0);
        EXPECT_EQ(file.IsOpen(), 1);
      }
      EXPECT_TRUE(done_);
      EXPECT_EQ(LastError(), 0);
      // Compared with == so a failure prints only the size, not 100000 characters.
      EXPECT_TRUE(received == expected) << received.size();
    }
  }
}

TEST_F(HttpTest, ConnectsByHostName) {
  // Goes through name resolution instead of a numeric address.
  ASSERT_TRUE(Connect(server_->port(), "localhost")) << LastError();
  ASSERT_TRUE(Get("/small.txt", &head_)) << LastError();
  ASSERT_TRUE(http_->ReceiveToMemory(&body_, 0, abort_.get(), nullptr, &done_, kTimeoutMs));
  EXPECT_EQ(Text(body_), "hello world");
}

TEST_F(HttpTest, HeadsAreCompletedWithABlankLineOnlyWhenTheyLackOne) {
  struct Case {
    const char* head;
    const char* sent;
  } cases[] = {
      {"GET / HTTP/1.0", "GET / HTTP/1.0\r\n\r\n"},
      {"GET / HTTP/1.0\r\nA: b\r\n", "GET / HTTP/1.0\r\nA: b\r\n\r\n"},
      {"GET / HTTP/1.0\r\n\r\n", "GET / HTTP/1.0\r\n\r\n"},
  };
  // Only the missing part is added: a bare request line gets "\r\n\r\n", a head ending in one
  // "\r\n" gets one more, and a complete head is sent as is.
  for (const Case& c : cases) EXPECT_EQ(CQB7Http::CompleteHead(c.head), c.sent) << c.head;

  // What goes over the wire: the echo peer answers with the request bytes as its body.
  const uint16_t port = Script("http-echo");
  const std::string file_body = net_test::Pattern(10000);
  net_test::TempDir folder;
  ASSERT_TRUE(test_support::WriteTextFile(folder.Child("body.bin"), file_body));
  struct Send {
    const char* body_kind;
    std::string expected;
  } sends[] = {
      {"none", "GET / HTTP/1.0\r\n\r\n"},
      {"memory", "GET / HTTP/1.0\r\n\r\nabc"},
      {"file", "GET / HTTP/1.0\r\n\r\n" + file_body},
  };
  for (const Send& s : sends) {
    SCOPED_TRACE(s.body_kind);
    http_->Disconnect();
    ASSERT_TRUE(Connect(port)) << LastError();
    bool sent = false;
    if (std::string(s.body_kind) == "none") {
      sent =
          http_->SendRequest("GET / HTTP/1.0", &head_, abort_.get(), nullptr, &done_, kTimeoutMs);
    } else if (std::string(s.body_kind) == "memory") {
      sent = http_->SendRequestWithMemory("GET / HTTP/1.0\r\n", "abc", 3, &head_, abort_.get(),
                                          nullptr, &done_, kTimeoutMs);
    } else {
      const std::string path = folder.Child("body.bin");
      sent = http_->SendRequestWithFile("GET / HTTP/1.0\r\n\r\n", path.c_str(), &head_,
                                        abort_.get(), nullptr, &done_, kTimeoutMs);
    }
    ASSERT_TRUE(sent) << LastError();
    // The echo peer's head has no Content-Length, so the body is read with size 0, until it
    // closes.
    EXPECT_EQ(HeadText(head_), "HTTP/1.0 200 OK\r\n\r\n");
    ASSERT_TRUE(http_->ReceiveToMemory(&body_, 0, abort_.get(), nullptr, &done_, kTimeoutMs));
    EXPECT_TRUE(Text(body_) == s.expected) << Text(body_).size();
  }
}

TEST_F(HttpTest, ALongHeadGrowsTheBlockIn4096ByteStepsAndLeavesTheBodyQueued) {
  const uint16_t port = Script("http-long-head");
  struct Case {
    uint32_t existing;  // size of a block the caller brings, 0 for none
  } cases[] = {{0}, {100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing);
    CQB7Malloc head(qb7::Lifetime::kUncounted);
    if (c.existing != 0) {
      ASSERT_NE(head.Alloc(c.existing), nullptr);
    }
    http_->Disconnect();
    ASSERT_TRUE(Connect(port)) << LastError();
    ASSERT_TRUE(Get("/", &head)) << LastError();
    const std::string text = HeadText(head);
    EXPECT_GT(text.size(), 4096u);
    EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
    // Reading the head stops at the blank line; the body stays in the connection for the next
    // receive, checked at the end of each round.
    EXPECT_EQ(text.find("BODY"), std::string::npos);
    // Without a caller block the first allocation is 4097 bytes, and growth then adds 4096 at a
    // time: a head of 5000 characters would leave the block at 8193.
    const uint32_t first = c.existing != 0 ? c.existing : 4097;
    EXPECT_EQ((head.GetSize() - first) % 4096, 0u) << head.GetSize();
    EXPECT_GT(head.GetSize(), text.size());  // room for the terminating zero
    // At most one growth step of slack beyond the text and its terminating zero.
    EXPECT_LE(head.GetSize() - text.size(), 4097u);
    ASSERT_TRUE(http_->ReceiveToMemory(&body_, 0, abort_.get(), nullptr, &done_, kTimeoutMs));
    EXPECT_EQ(Text(body_), "BODY");
  }
}

TEST_F(HttpTest, AHeadWithoutEndFailsOnceItOutgrowsTheLimit) {
  ASSERT_TRUE(Connect(Script("http-endless-head")));
  EXPECT_FALSE(Get("/", &head_));
  EXPECT_EQ(LastError(), platform::kWsaeMsgSize);
  // The failure comes on the step that takes the block past kMaxHeadLength, so its size ends
  // within one 4096-byte step above that limit.
  EXPECT_GT(head_.GetSize(), CQB7Http::kMaxHeadLength);
  EXPECT_LE(head_.GetSize(), CQB7Http::kMaxHeadLength + 4096);
}

TEST_F(HttpTest, APeerThatClosesEarlyEndsTheBodySuccessfully) {
  const uint16_t port = Script("http-partial");
  ASSERT_TRUE(Connect(port));
  ASSERT_TRUE(Get("/", &head_));
  EXPECT_EQ(ContentLength(HeadText(head_)), 10000u);
  // The peer announces 10000 bytes, sends 6000 and closes; the early close counts as success, and
  // the caller's 50000-byte block is shrunk to the 6000 that came.
  ASSERT_NE(body_.Alloc(50000), nullptr);  // a block the caller brings is cut to what came
  ASSERT_TRUE(http_->ReceiveToMemory(&body_, 10000, abort_.get(), nullptr, &done_, kTimeoutMs))
      << LastError();
  EXPECT_TRUE(done_);
  EXPECT_EQ(body_.GetSize(), 6000u);
  EXPECT_EQ(Text(body_), std::string(6000, 'p'));
}

// The 100000-byte body is taken in three parts, 5000, 70000 and the remaining 25000, to show each
// receive stops exactly at its size.
TEST_F(HttpTest, AnExpectedSizeStopsTheReadThere) {
  ASSERT_TRUE(Connect(server_->port()));
  ASSERT_TRUE(Get("/body.bin", &head_));
  ASSERT_TRUE(http_->ReceiveToMemory(&body_, 5000, abort_.get(), nullptr, &done_, kTimeoutMs));
  const std::string expected = net_test::Pattern(100000);
  EXPECT_EQ(Text(body_), expected.substr(0, 5000));
  // Nothing past the expected size is taken: the next receives go on where this one stopped,
  // also across more than one chunk.
  net_test::MemoryFile file(qb7::Lifetime::kUncounted);
  ASSERT_TRUE(
      http_->ReceiveToFileObject(&file, 70000, abort_.get(), nullptr, &done_, kTimeoutMs));
  EXPECT_TRUE(file.contents == expected.substr(5000, 70000)) << file.contents.size();
  CQB7Malloc rest(qb7::Lifetime::kUncounted);
  ASSERT_TRUE(http_->ReceiveToMemory(&rest, 0, abort_.get(), nullptr, &done_, kTimeoutMs));
  EXPECT_TRUE(Text(rest) == expected.substr(75000)) << rest.GetSize();
}

TEST_F(HttpTest, AsynchronousOperationsSignalTheirCompletionEvent) {
  const platform::Handle completion = completion_.get();
  // With a completion event each call returns at once; the work goes on elsewhere and the event
  // tells when it ended.
  ASSERT_TRUE(http_->Connect("127.0.0.1", server_->port(), nullptr, 0, abort_.get(), completion,
                             &done_, kTimeoutMs));
  ASSERT_EQ(WaitForSingleObject(completion, kTimeoutMs), kWaitObject0);
  ASSERT_TRUE(done_) << LastError();
  ASSERT_TRUE(http_->SendRequest("GET /small.txt HTTP/1.0\r\n", &head_, abort_.get(), completion,
                                 &done_, kTimeoutMs));
  EXPECT_FALSE(done_);  // cleared when the operation was started
  ASSERT_EQ(WaitForSingleObject(completion, kTimeoutMs), kWaitObject0);
  ASSERT_TRUE(done_) << LastError();
  ASSERT_TRUE(http_->ReceiveToMemory(&body_, 0, abort_.get(), completion, &done_, kTimeoutMs));
  ASSERT_EQ(WaitForSingleObject(completion, kTimeoutMs), kWaitObject0);
  EXPECT_TRUE(done_);
  EXPECT_EQ(Text(body_), "hello world");
}

TEST_F(HttpTest, ASecondAsynchronousOperationFailsWith10036WhileTheFirstGoesOn) {
  LoopbackPeer peer;
  ASSERT_TRUE(peer.Listen());
  ASSERT_TRUE(Connect(peer.port()));
  const platform::SocketHandle server = peer.Accept();
  ASSERT_NE(server, platform::kInvalidSocket);

  platform::ScopedHandle second(platform::CreateEvent(nullptr, true, false));
  CQB7Malloc other(qb7::Lifetime::kUncounted);
  // Starts true so the later check shows the refused call still cleared its flag.
  bool other_done = true;
  ASSERT_TRUE(
      http_->ReceiveToMemory(&body_, 5, abort_.get(), completion_.get(), &done_, kTimeoutMs));
  EXPECT_FALSE(
      http_->ReceiveToMemory(&other, 5, abort_.get(), second.get(), &other_done, kTimeoutMs));
  EXPECT_EQ(LastError(), platform::kWsaeInProgress);
  EXPECT_FALSE(other_done);
  // The refused call did not end the first operation, which still has no data.
  EXPECT_EQ(WaitForSingleObject(completion_.get(), 0), kWaitTimeout);

  ASSERT_TRUE(LoopbackPeer::SendAll(server, "12345"));
  ASSERT_EQ(WaitForSingleObject(completion_.get(), kTimeoutMs), kWaitObject0);
  EXPECT_TRUE(done_);
  EXPECT_EQ(Text(body_), "12345");
  // The refused call never wrote to its block.
  EXPECT_EQ(other.GetData(), nullptr);
}

TEST_F(HttpTest, AnAbortDuringAConnectThatNeverCompletesEndsWith10004) {
  // A listener whose accept queue is full: further connects wait for an answer that never comes.
  LoopbackPeer peer;
  ASSERT_TRUE(peer.Listen(0));
  // With a backlog of 0 these two connects fill the queue, so the next one gets no answer;
  // ConnectTo accepts a connect still in progress.
  platform::SocketHandle fillers[2] = {LoopbackPeer::ConnectTo(peer.port()),
                                       LoopbackPeer::ConnectTo(peer.port())};
  {
    // Sets the abort event 300 ms later from another thread while the connect blocks this one.
    net_test::DelayedSignal abort_soon(abort_.get(), 300);
    // The time-out is far away: only the abort can end this connect with 10004.
    EXPECT_FALSE(
        http_->Connect("127.0.0.1", peer.port(), nullptr, 0, abort_.get(), nullptr, &done_, 60000));
  }
  EXPECT_EQ(LastError(), platform::kWsaeIntr);
  EXPECT_FALSE(done_);
  for (platform::SocketHandle filler : fillers) LoopbackPeer::Close(filler);
}

TEST_F(HttpTest, WaitsEndByTimeOutAbortOrDisconnect) {
  const uint16_t port = Script("http-silent");
  // A silent peer: the wait runs out of time.
  ASSERT_TRUE(Connect(port));
  // 200 ms against a peer that never answers ends with the time-out error.
  EXPECT_FALSE(http_->SendRequest("GET / HTTP/1.0", &head_, abort_.get(), nullptr, &done_, 200));
  EXPECT_EQ(LastError(), platform::kWsaeTimedOut);

  // The abort event ends it.
  {
    net_test::DelayedSignal abort_soon(abort_.get(), 100);
    EXPECT_FALSE(http_->ReceiveToMemory(&body_, 0, abort_.get(), nullptr, &done_, 60000));
  }
  EXPECT_EQ(LastError(), platform::kWsaeIntr);
  // The abort event stays set after firing, so it is cleared before the next part or that receive
  // would be aborted at once.
  platform::ResetEvent(abort_.get());

  // A disconnect stops the worker in the middle of its operation.
  ASSERT_TRUE(http_->ReceiveToMemory(&body_, 0, abort_.get(), completion_.get(), &done_, 60000));
  // Waiting 50 ms without a signal shows the receive is still running.
  EXPECT_EQ(WaitForSingleObject(completion_.get(), 50), kWaitTimeout);
  http_->Disconnect();
  // Disconnect has signalled the completion event before it returns, with done_ left false.
  EXPECT_EQ(WaitForSingleObject(completion_.get(), 0), kWaitObject0);
  EXPECT_FALSE(done_);
  EXPECT_EQ(LastError(), platform::kWsaSysCallFailure);
}

TEST_F(HttpTest, OperationsCheckTheirArgumentsFirst) {
  // No socket yet.
  done_ = true;
  EXPECT_FALSE(Get("/", &head_));
  EXPECT_EQ(LastError(), platform::kWsaeNotSock);
  EXPECT_FALSE(done_);
  // No host, or a local address that is not one.
  EXPECT_FALSE(http_->Connect("", server_->port(), nullptr, 0, abort_.get(), nullptr, &done_, 100));
  EXPECT_EQ(LastError(), platform::kWsaeInval);
  // A host name given as the local address is refused; only a numeric one is taken.
  EXPECT_FALSE(http_->Connect("127.0.0.1", server_->port(), "localhost", 0, abort_.get(), nullptr,
                              &done_, 100));
  EXPECT_EQ(LastError(), platform::kWsaeInval);

  ASSERT_TRUE(Connect(server_->port()));
  // A second Connect on an object already connected fails with kWsaeNotConn.
  EXPECT_FALSE(Connect(server_->port()));
  EXPECT_EQ(LastError(), platform::kWsaeNotConn);
  // No abort event.
  EXPECT_FALSE(http_->SendRequest("GET / HTTP/1.0", &head_, nullptr, nullptr, &done_, 100));
  EXPECT_EQ(LastError(), platform::kWsaeInval);
}

TEST_F(HttpTest, LocalFileFailuresEndWith10024OrTheFileObjectsOwnError) {
  net_test::TempDir folder;
  const std::string missing = folder.Child("no/such/folder/file");
  ASSERT_TRUE(Connect(server_->port()));
  EXPECT_FALSE(http_->SendRequestWithFile("POST / HTTP/1.0\r\n", missing.c_str(), &head_,
                                          abort_.get(), nullptr, &done_, kTimeoutMs));
  // A body file that cannot be opened fails with kErrorLocalFile.
  EXPECT_EQ(LastError(), kErrorLocalFile);

  http_->Disconnect();
  ASSERT_TRUE(Connect(server_->port()));
  ASSERT_TRUE(Get("/body.bin", &head_));
  EXPECT_FALSE(http_->ReceiveToFile(missing.c_str(), 0, abort_.get(), nullptr, &done_, kTimeoutMs));
  EXPECT_EQ(LastError(), kErrorLocalFile);

  // A file object that refuses a write ends the receive with the file error it reports.
  const std::pair<QB7File::Error, int32_t> cases[] = {
      {QB7File::diskFull, static_cast<int32_t>(platform::FileError::kDiskFull)},
      {QB7File::accessDenied, static_cast<int32_t>(platform::FileError::kAccessDenied)},
      {QB7File::generic, static_cast<int32_t>(platform::FileError::kGeneric)},
      {QB7File::none, kErrorLocalFile},  // it failed without saying why
  };
  for (const auto& [object_error, code] : cases) {
    http_->Disconnect();
    ASSERT_TRUE(Connect(server_->port()));
    ASSERT_TRUE(Get("/body.bin", &head_));
    net_test::MemoryFile full(qb7::Lifetime::kUncounted);
    // MemoryFile refuses any write that would take its contents past 10000 bytes and reports
    // fail_error.
    full.fail_after = 10000;
    full.fail_error = object_error;
    EXPECT_FALSE(http_->ReceiveToFileObject(&full, 0, abort_.get(), nullptr, &done_, kTimeoutMs));
    EXPECT_EQ(LastError(), code) << object_error;
    // The caller's file object is never closed by the receive, not even when it fails.
    EXPECT_EQ(full.close_count, 0);
    EXPECT_LE(full.contents.size(), 10000u);
  }
}

TEST_F(HttpTest, ARefusedConnectionGivesItsErrorAndTheErrorInterfaceTellsIt) {
  uint16_t port = 0;
  {
    LoopbackPeer peer;
    ASSERT_TRUE(peer.Listen());
    port = peer.port();
  }  // nobody listens there any more
  EXPECT_FALSE(Connect(port));
  EXPECT_EQ(LastError(), platform::kWsaeConnRefused);

  QB7Base* base = nullptr;
  // The interface shares the object's error: SetLastError(77) is then seen through LastError.
  ASSERT_TRUE(http_->QueryInterface("QB7LastError", &base));
  auto* error = static_cast<QB7LastError*>(base);
  EXPECT_EQ(error->GetLastError(), platform::kWsaeConnRefused);
  error->SetLastError(77);
  EXPECT_EQ(LastError(), 77);
  EXPECT_EQ(error->Reserved(1, 2), 0);
  error->Destroy();
  // Both names give back the object itself; each reference is released with Destroy.
  for (const char* name : {"QB7Base", "QB7Http"}) {
    ASSERT_TRUE(http_->QueryInterface(name, &base)) << name;
    EXPECT_EQ(base, static_cast<QB7Base*>(http_));
    base->Destroy();
  }
  EXPECT_FALSE(http_->QueryInterface("QB7Ftp", &base));
  // An unknown interface returns false and clears the out pointer, which was still set by the loop
  // above.
  EXPECT_EQ(base, nullptr);
}

}  // namespace
}  // namespace qb7net
