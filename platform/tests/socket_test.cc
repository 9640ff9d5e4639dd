// Sockets, readiness polling and host lookups, over loopback only.
#include "platform/socket.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// Several errno values can share one code, as EPIPE does with ECONNRESET, and an errno with no
// counterpart falls back to kWsaSysCallFailure.
TEST(SocketErrorTest, ErrnoValuesMapToSocketErrorNumbers) {
  struct Case {
    int err;
    int32_t code;
  } cases[] = {
      {0, 0},
      {EINTR, kWsaeIntr},
      {EAGAIN, kWsaeWouldBlock},
      {EINPROGRESS, kWsaeInProgress},
      {ENOTSOCK, kWsaeNotSock},
      {EADDRINUSE, kWsaeAddrInUse},
      {ECONNRESET, kWsaeConnReset},
      {EPIPE, kWsaeConnReset},
      {ENOTCONN, kWsaeNotConn},
      {ETIMEDOUT, kWsaeTimedOut},
      {ECONNREFUSED, kWsaeConnRefused},
      {EHOSTUNREACH, kWsaeHostUnreach},
      {EMFILE, kWsaeMfile},
      {ENOMEM, kWsaNotEnoughMemory},
      {EIO, kWsaSysCallFailure},  // no counterpart
  };
  for (const Case& c : cases) EXPECT_EQ(SocketErrorFromErrno(c.err), c.code) << c.err;
}

TEST(SocketAddressTest, OnlyDottedQuadsAreAddresses) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t ip;
  } cases[] = {
      {"127.0.0.1", true, kLoopback},
      {"0.0.0.0", true, 0},
      {"255.255.255.255", true, ~0u},
      {"localhost", false, 0},
      {"127.0.0", false, 0},
      {"127.0.0.256", false, 0},
      {"", false, 0},
      {" 127.0.0.1", false, 0},
      {"1234.1.1.1.1.1.1.1", false, 0},
  };
  // ip starts at a nonzero value so that a parse writing the wrong result would show. Each
  // accepted text also comes back unchanged from FormatIpv4.
  for (const Case& c : cases) {
    uint32_t ip = 12345;
    EXPECT_EQ(ParseIpv4(c.text, &ip), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(ip, c.ip) << c.text;
      EXPECT_EQ(FormatIpv4(ip), c.text);
    }
  }
}

class SocketPair : public ::testing::Test {
 protected:
  // Binding to port 0 lets the system pick a free port, which GetLocalAddress then reports. The
  // nonblocking connect may report would-block, so the listener is polled until readable before
  // the accept. The client is then polled until writable, so each test starts with the connection
  // complete.
  void SetUp() override {
    ASSERT_EQ(OpenSocket(kAfInet, kSockStream, 0, &listener_), 0);
    SocketAddress local{kLoopback, 0};
    ASSERT_EQ(BindSocket(listener_, local), 0);
    ASSERT_EQ(ListenSocket(listener_, 4), 0);
    ASSERT_EQ(GetLocalAddress(listener_, &local), 0);
    ASSERT_NE(local.port, 0);
    ASSERT_EQ(OpenSocket(kAfInet, kSockStream, kIpprotoTcp, &client_), 0);
    const int32_t connected = ConnectSocket(client_, local);
    ASSERT_TRUE(connected == 0 || connected == kWsaeWouldBlock) << connected;
    ASSERT_TRUE(WaitFor(listener_, kPollReadable));
    SocketAddress peer;
    ASSERT_EQ(AcceptSocket(listener_, &server_, &peer), 0);
    EXPECT_EQ(peer.ip, kLoopback);
    ASSERT_TRUE(WaitFor(client_, kPollWritable));
  }
  void TearDown() override {
    for (SocketHandle s : {client_, server_, listener_}) {
      if (s != kInvalidSocket) CloseSocket(s);
    }
  }
  // Succeeds only when the poll returns 0 within its limit of 5000, reports exactly one ready
  // item, and that item shows at least one of the requested events.
  static bool WaitFor(SocketHandle socket, uint32_t events) {
    PollItem item{socket, events, 0};
    size_t ready = 0;
    return PollSockets(&item, 1, nullptr, 5000, &ready, nullptr) == 0 && ready == 1 &&
           (item.revents & events) != 0;
  }

  SocketHandle listener_ = kInvalidSocket;
  SocketHandle client_ = kInvalidSocket;
  SocketHandle server_ = kInvalidSocket;
};

TEST_F(SocketPair, SocketsAreCloseOnExecAndNonBlocking) {
  for (SocketHandle s : {listener_, client_, server_}) {
    EXPECT_NE(fcntl(s, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
  }
  char byte;
  size_t count = 1;
  // With no data waiting, the receive reports would-block and resets count from 1 to 0; the failed
  // accept also sets its handle to kInvalidSocket.
  EXPECT_EQ(ReceiveSocket(client_, &byte, 1, &count), kWsaeWouldBlock);
  EXPECT_EQ(count, 0u);
  SocketHandle none;
  EXPECT_EQ(AcceptSocket(listener_, &none, nullptr), kWsaeWouldBlock);
  EXPECT_EQ(none, kInvalidSocket);
}

TEST_F(SocketPair, PeekLeavesTheBytesAndTheEndOfDataIsSeen) {
  size_t count = 0;
  ASSERT_EQ(SendSocket(server_, "hello", 5, &count), 0);
  ASSERT_EQ(count, 5u);
  ASSERT_TRUE(WaitFor(client_, kPollReadable));
  char buffer[16] = {};
  // Peeking three bytes leaves all five in place, so the following receive still returns the whole
  // "hello".
  ASSERT_EQ(PeekSocket(client_, buffer, 3, &count), 0);
  EXPECT_EQ(std::string(buffer, count), "hel");
  ASSERT_EQ(ReceiveSocket(client_, buffer, sizeof(buffer), &count), 0);
  EXPECT_EQ(std::string(buffer, count), "hello");

  ASSERT_EQ(ShutdownSocket(server_, ShutdownHow::kSend), 0);
  ASSERT_TRUE(WaitFor(client_, kPollPeerClosed));
  // After the server shuts its sending side, a receive succeeds with a count of 0, which marks the
  // end of data.
  ASSERT_EQ(ReceiveSocket(client_, buffer, sizeof(buffer), &count), 0);
  EXPECT_EQ(count, 0u);
}

TEST(SocketTest, ARefusedConnectIsToldByTheSocketError) {
  SocketHandle probe;
  ASSERT_EQ(OpenSocket(kAfInet, kSockStream, 0, &probe), 0);
  SocketAddress unused{kLoopback, 0};
  // A port picked by binding and then freed by closing the probe is unlikely to have a listener,
  // so a connect to it should be refused.
  ASSERT_EQ(BindSocket(probe, unused), 0);
  ASSERT_EQ(GetLocalAddress(probe, &unused), 0);
  CloseSocket(probe);

  SocketHandle socket;
  ASSERT_EQ(OpenSocket(kAfInet, kSockStream, 0, &socket), 0);
  const int32_t result = ConnectSocket(socket, unused);
  // A nonblocking connect may fail at once or later; in the later case the refusal is read, once
  // the socket is writable, through TakeSocketError.
  if (result == kWsaeWouldBlock) {
    PollItem item{socket, kPollWritable, 0};
    size_t ready = 0;
    ASSERT_EQ(PollSockets(&item, 1, nullptr, 5000, &ready, nullptr), 0);
    ASSERT_EQ(ready, 1u);
    int32_t error = 0;
    ASSERT_EQ(TakeSocketError(socket, &error), 0);
    EXPECT_EQ(error, kWsaeConnRefused);
  } else {
    EXPECT_EQ(result, kWsaeConnRefused);
  }
  CloseSocket(socket);
}

TEST(SocketTest, OnlyIpv4StreamSocketsAreOffered) {
  SocketHandle socket = 42;
  // The handle is set to kInvalidSocket on refusal even though it started at 42; the family, the
  // type and the protocol are each refused with their own code.
  EXPECT_EQ(OpenSocket(10, kSockStream, 0, &socket), kWsaeAfNoSupport);
  EXPECT_EQ(socket, kInvalidSocket);
  EXPECT_EQ(OpenSocket(kAfInet, 2, 0, &socket), kWsaeSocktNoSupport);
  EXPECT_EQ(OpenSocket(kAfInet, kSockStream, 17, &socket), kWsaeProtoNoSupport);
}

TEST(PollWakerTest, AWakeIsKeptUntilAPollSeesItOnce) {
  PollWaker waker;
  ASSERT_TRUE(waker.valid());
  // Two wakes before a poll are seen as a single wake, which the first poll consumes. The second
  // poll, with a limit of 0, then reports none, and ready is reset from 1 to 0.
  waker.Wake();
  waker.Wake();
  size_t ready = 1;
  bool woken = false;
  ASSERT_EQ(PollSockets(nullptr, 0, &waker, 5000, &ready, &woken), 0);
  EXPECT_TRUE(woken);
  EXPECT_EQ(ready, 0u);
  ASSERT_EQ(PollSockets(nullptr, 0, &waker, 0, &ready, &woken), 0);
  EXPECT_FALSE(woken);
  // Nothing to wait for and no limit would sleep for ever.
  EXPECT_EQ(PollSockets(nullptr, 0, nullptr, -1, &ready, &woken), kWsaeInval);
}

TEST(LookupTest, NamesFromTheHostsFileAndDottedTextResolve) {
  std::vector<uint32_t> addresses;
  ASSERT_EQ(LookupHostIpv4("localhost", &addresses), 0);
  ASSERT_FALSE(addresses.empty());
  EXPECT_EQ(addresses[0] >> 24, 127u);
  ASSERT_EQ(LookupHostIpv4("127.0.0.2", &addresses), 0);
  EXPECT_EQ(addresses, std::vector<uint32_t>{0x7F000002});
  // An empty name is refused with kWsaeInval and leaves the output vector empty, and a null name
  // is refused the same way.
  EXPECT_EQ(LookupHostIpv4("", &addresses), kWsaeInval);
  EXPECT_TRUE(addresses.empty());
  EXPECT_EQ(LookupHostIpv4(nullptr, &addresses), kWsaeInval);
}

}  // namespace
}  // namespace platform
