// The socket event service and the socket object, over real loopback connections.
#include "socket_events.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net_test_support.h"
#include "platform/kernel_objects.h"
#include "platform/socket.h"
#include "platform/text.h"
#include "qb7_socket.h"
#include "socket_errors.h"

namespace qb7net {
namespace {

using net_test::LoopbackPeer;
using platform::Handle;
using platform::kWaitObject0;
using platform::kWaitTimeout;
using platform::WaitForSingleObject;

constexpr uint32_t kLoopback = 0x7F000001;
// The bound on every wait for a signal, so an event that never comes fails the test instead of
// hanging it.
constexpr uint32_t kWaitMs = 5000;

class SocketEventsTest : public ::testing::Test {
 protected:
  // A socket of `service` connected (or connecting) to the peer; *server the peer's end.
  void ConnectTo(QB7Socket* socket, platform::SocketHandle* server) {
    // Connect on a non-blocking socket may not finish at once; a would-block error is that
    // in-progress case and is accepted, and the peer's Accept then completes the pair.
    ASSERT_EQ(socket->Create(), 0);
    const int result = socket->Connect(platform::SocketAddress{kLoopback, peer_.port()});
    if (result != 0) {
      ASSERT_EQ(platform::GetLastError(), uint32_t{platform::kWsaeWouldBlock});
    }
    *server = peer_.Accept();
    ASSERT_NE(*server, platform::kInvalidSocket);
  }

  // Every event made here is remembered, so TearDown can close it through the service.
  Handle NewEvent() {
    Handle event = service_.CreateEvent();
    events_.push_back(event);
    return event;
  }

  // Each test gets a fresh listening peer; an ASSERT failing in SetUp keeps the test body from
  // running.
  void SetUp() override { ASSERT_TRUE(peer_.Listen()); }
  void TearDown() override {
    for (Handle event : events_) service_.CloseEvent(event);
  }

  // Declared first, so it is destroyed after the peer and the event list; TearDown has already
  // closed the events through it by then.
  SocketEventService service_;
  LoopbackPeer peer_;
  std::vector<Handle> events_;
};

TEST_F(SocketEventsTest, EventsOfOneSocketShareANumberAndOnlyTheAskingEventIsSet) {
  QB7Socket socket(&service_);
  platform::SocketHandle server;
  ConnectTo(&socket, &server);
  Handle reader = NewEvent();
  Handle writer = NewEvent();
  ASSERT_EQ(socket.EventSelect(reader, kFdRead | kFdClose), 0);
  ASSERT_EQ(socket.EventSelect(writer, kFdWrite | kFdClose), 0);
  // Both events of the one socket get the same number, and as the only bound socket it gets the
  // first number the service hands out.
  EXPECT_EQ(service_.NumberOf(reader), SocketEventService::kFirstNumber);
  EXPECT_EQ(service_.NumberOf(writer), service_.NumberOf(reader));

  // A connected socket can be written at once: only the writer asked for that.
  ASSERT_EQ(WaitForSingleObject(writer, kWaitMs), kWaitObject0);
  NetworkEvents events;
  ASSERT_EQ(socket.EnumNetworkEvents(writer, &events), 0);
  // kFdClose was asked for as well, but nothing has closed, so only the write bit is reported.
  EXPECT_EQ(events.network_events, kFdWrite);
  // The reader asked for read and close, and neither has happened yet, so it stays unsignalled.
  EXPECT_EQ(WaitForSingleObject(reader, 0), kWaitTimeout);

  // Data is for the reader only.
  ASSERT_TRUE(LoopbackPeer::SendAll(server, "x"));
  ASSERT_EQ(WaitForSingleObject(reader, kWaitMs), kWaitObject0);
  ASSERT_EQ(socket.EnumNetworkEvents(reader, &events), 0);
  EXPECT_EQ(events.network_events, kFdRead);
  EXPECT_EQ(WaitForSingleObject(writer, 0), kWaitTimeout);
}

TEST_F(SocketEventsTest, BitsStayUntilTheOwnerEnumeratesThem) {
  QB7Socket socket(&service_);
  QB7Socket other(&service_);
  platform::SocketHandle server, other_server;
  ConnectTo(&socket, &server);
  ConnectTo(&other, &other_server);
  Handle event = NewEvent();
  ASSERT_EQ(socket.EventSelect(event, kFdRead), 0);
  ASSERT_TRUE(LoopbackPeer::SendAll(server, "data"));
  ASSERT_EQ(WaitForSingleObject(event, kWaitMs), kWaitObject0);

  // Another socket's enumerate is refused and takes nothing.
  NetworkEvents events;
  // The event is bound to socket, so the other socket's enumerate fails with the not-a-socket
  // error and the event stays signalled with its bits kept.
  EXPECT_EQ(other.EnumNetworkEvents(event, &events), -1);
  EXPECT_EQ(platform::GetLastError(), uint32_t{platform::kWsaeNotSock});
  EXPECT_EQ(WaitForSingleObject(event, 0), kWaitObject0);

  ASSERT_EQ(socket.EnumNetworkEvents(event, &events), 0);
  EXPECT_EQ(events.network_events, kFdRead);
  // error_code is indexed by bit position, not by the flag value; 0 here means the read came
  // without an error.
  EXPECT_EQ(events.error_code[kFdReadBit], 0);
  // Taken: the bits are cleared and the event reset.
  EXPECT_EQ(WaitForSingleObject(event, 0), kWaitTimeout);
  // A second enumerate still succeeds but reports no bits.
  ASSERT_EQ(socket.EnumNetworkEvents(event, &events), 0);
  EXPECT_EQ(events.network_events, 0u);
}

TEST_F(SocketEventsTest, ReadIsReportedAgainOnceAReceiveWouldBlock) {
  QB7Socket socket(&service_);
  platform::SocketHandle server;
  ConnectTo(&socket, &server);
  Handle event = NewEvent();
  ASSERT_EQ(socket.EventSelect(event, kFdRead), 0);
  ASSERT_TRUE(LoopbackPeer::SendAll(server, "a"));
  ASSERT_EQ(WaitForSingleObject(event, kWaitMs), kWaitObject0);
  NetworkEvents events;
  ASSERT_EQ(socket.EnumNetworkEvents(event, &events), 0);

  char buffer[16];
  ASSERT_EQ(socket.Receive(buffer, sizeof(buffer)), 1);
  // The one byte has been read, so this Receive would block; per the test's name, that would-block
  // is what lets the later "b" signal the event again.
  ASSERT_EQ(socket.Receive(buffer, sizeof(buffer)), -1);
  EXPECT_EQ(platform::GetLastError(), uint32_t{platform::kWsaeWouldBlock});

  ASSERT_TRUE(LoopbackPeer::SendAll(server, "b"));
  ASSERT_EQ(WaitForSingleObject(event, kWaitMs), kWaitObject0);
  ASSERT_EQ(socket.EnumNetworkEvents(event, &events), 0);
  EXPECT_EQ(events.network_events, kFdRead);
  ASSERT_EQ(socket.Receive(buffer, sizeof(buffer)), 1);
  EXPECT_EQ(buffer[0], 'b');
}

TEST_F(SocketEventsTest, ConnectAndCloseAreReportedWithTheirErrors) {
  // A port nobody listens on: taken from a socket that is closed again.
  platform::SocketHandle probe;
  // Binding to port 0 lets the system pick a free port; reading it back and then closing the
  // socket leaves a port that, in all likelihood, nobody listens on.
  ASSERT_EQ(platform::OpenSocket(platform::kAfInet, platform::kSockStream, 0, &probe), 0);
  platform::SocketAddress unused{kLoopback, 0};
  ASSERT_EQ(platform::BindSocket(probe, unused), 0);
  ASSERT_EQ(platform::GetLocalAddress(probe, &unused), 0);
  platform::CloseSocket(probe);

  // The listening peer's port connects with error 0; the freed port should be refused, and that
  // refusal is reported in the connect bit's error code, not in Connect's return value.
  struct Case {
    uint16_t port;
    int32_t connect_error;
  } cases[] = {{peer_.port(), 0}, {unused.port, platform::kWsaeConnRefused}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    QB7Socket socket(&service_);
    ASSERT_EQ(socket.Create(), 0);
    Handle event = NewEvent();
    ASSERT_EQ(socket.EventSelect(event, kFdConnect | kFdClose), 0);
    // A loopback connect can finish at once, and then there is no connect event to enumerate, so
    // the case is only checked to be the one expected to succeed.
    if (socket.Connect(platform::SocketAddress{kLoopback, c.port}) == 0) {
      ASSERT_EQ(c.connect_error, 0);  // made at once: nothing to wait for
      continue;
    }
    ASSERT_EQ(platform::GetLastError(), uint32_t{platform::kWsaeWouldBlock});
    ASSERT_EQ(WaitForSingleObject(event, kWaitMs), kWaitObject0);
    NetworkEvents events;
    ASSERT_EQ(socket.EnumNetworkEvents(event, &events), 0);
    EXPECT_EQ(events.network_events, kFdConnect);
    EXPECT_EQ(events.error_code[kFdConnectBit], c.connect_error);
    if (c.connect_error != 0) continue;

    platform::SocketHandle server = peer_.Accept();
    ASSERT_NE(server, platform::kInvalidSocket);
    // Shutting down both directions on the peer's end makes the socket see the close, which is
    // reported with error code 0.
    platform::ShutdownSocket(server, platform::ShutdownHow::kBoth);
    ASSERT_EQ(WaitForSingleObject(event, kWaitMs), kWaitObject0);
    ASSERT_EQ(socket.EnumNetworkEvents(event, &events), 0);
    EXPECT_EQ(events.network_events, kFdClose);
    EXPECT_EQ(events.error_code[kFdCloseBit], 0);
  }
}

TEST_F(SocketEventsTest, AcceptIsReportedAndTheNewSocketIsMapped) {
  QB7Socket listener(&service_);
  ASSERT_EQ(listener.Create(), 0);
  ASSERT_EQ(listener.Bind(platform::SocketAddress{kLoopback, 0}), 0);
  Handle event = NewEvent();
  // The select comes before Listen, so the accept event is already bound when the connection
  // arrives.
  ASSERT_EQ(listener.EventSelect(event, kFdAccept), 0);
  ASSERT_EQ(listener.Listen(1), 0);
  platform::SocketAddress local;
  ASSERT_EQ(listener.GetLocalAddress(&local), 0);

  platform::SocketHandle client = LoopbackPeer::ConnectTo(local.port);
  ASSERT_NE(client, platform::kInvalidSocket);
  ASSERT_EQ(WaitForSingleObject(event, kWaitMs), kWaitObject0);
  NetworkEvents events;
  ASSERT_EQ(listener.EnumNetworkEvents(event, &events), 0);
  EXPECT_EQ(events.network_events, kFdAccept);

  QB7Socket accepted(&service_);
  // Accept fills the given QB7Socket and registers its new handle in the process-wide SocketMap,
  // the map that Find reads.
  ASSERT_EQ(listener.Accept(&accepted), 0);
  EXPECT_EQ(SocketMap::Process().Find(accepted.handle()), &accepted);
  // A second accept finds nothing waiting.
  QB7Socket none(&service_);
  // Listen(1) queued one connection, and it has been taken, so this accept would block.
  EXPECT_EQ(listener.Accept(&none), -1);
  EXPECT_EQ(platform::GetLastError(), uint32_t{platform::kWsaeWouldBlock});
  LoopbackPeer::Close(client);
}

TEST_F(SocketEventsTest, ClosingASocketUnbindsItsEventsAndFreesItsNumber) {
  QB7Socket first(&service_), second(&service_), third(&service_);
  ASSERT_EQ(first.Create(), 0);
  ASSERT_EQ(second.Create(), 0);
  Handle a = NewEvent(), b = NewEvent(), c = NewEvent(), d = NewEvent();
  ASSERT_EQ(first.EventSelect(a, kFdRead), 0);
  ASSERT_EQ(first.EventSelect(b, kFdWrite), 0);
  ASSERT_EQ(second.EventSelect(c, kFdRead), 0);
  EXPECT_EQ(service_.NumberOf(a), SocketEventService::kFirstNumber);
  EXPECT_EQ(service_.NumberOf(c), SocketEventService::kFirstNumber + 1);

  const platform::SocketHandle handle = first.handle();
  // Closing removes the handle from SocketMap and unbinds both of first's events; from then on
  // their numbers read 0.
  ASSERT_EQ(first.Close(), 0);
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(SocketMap::Process().Find(handle), nullptr);
  EXPECT_EQ(service_.NumberOf(a), 0u);
  EXPECT_EQ(service_.NumberOf(b), 0u);

  ASSERT_EQ(third.Create(), 0);
  ASSERT_EQ(third.EventSelect(d, kFdRead), 0);
  // first's number is free again, so third gets kFirstNumber rather than kFirstNumber + 2.
  EXPECT_EQ(service_.NumberOf(d), SocketEventService::kFirstNumber);
}

TEST(SocketEventServiceTest, ABindingBeyondTheLastNumberFailsWith10059) {
  // The range holds both of its ends, so sockets[0] gets 2000, sockets[1] gets 2001, and
  // sockets[2] finds no number left.
  SocketEventService service(2000, 2001);  // room for two sockets
  QB7Socket sockets[3] = {QB7Socket(&service), QB7Socket(&service), QB7Socket(&service)};
  Handle events[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(sockets[i].Create(), 0);
    events[i] = service.CreateEvent();
  }
  EXPECT_EQ(sockets[0].EventSelect(events[0], kFdRead), 0);
  EXPECT_EQ(sockets[1].EventSelect(events[1], kFdRead), 0);
  // The third select fails with kWsaeTooManyRefs, and its event stays unbound.
  EXPECT_EQ(sockets[2].EventSelect(events[2], kFdRead), -1);
  EXPECT_EQ(platform::GetLastError(), uint32_t{platform::kWsaeTooManyRefs});
  // A second event of a bound socket needs no number of its own.
  Handle more = service.CreateEvent();
  EXPECT_EQ(sockets[1].EventSelect(more, kFdWrite), 0);
  // more shares sockets[1]'s number, 2001, because a number belongs to a socket and not to an
  // event.
  EXPECT_EQ(service.NumberOf(more), 2001u);
  for (Handle event : events) service.CloseEvent(event);
  service.CloseEvent(more);
}

TEST(SocketEventServiceTest, TheThreadRunsOnlyWhileEntriesExist) {
  SocketEventService service;
  QB7Socket socket(&service);
  ASSERT_EQ(socket.Create(), 0);
  Handle event = service.CreateEvent();
  ASSERT_NE(event, nullptr);
  // The service's thread starts with the first binding, not with CreateEvent.
  EXPECT_FALSE(service.ThreadRunning());  // an event alone does not start it
  ASSERT_EQ(socket.EventSelect(event, kFdRead), 0);
  EXPECT_TRUE(service.ThreadRunning());

  uint32_t buffer[4];
  // A lookup is an entry of its own; starting it before the only event is closed gives the thread
  // a second reason to keep running.
  Handle lookup = service.StartLookup("127.0.0.1", buffer, sizeof(buffer));
  ASSERT_NE(lookup, nullptr);
  ASSERT_TRUE(service.CloseEvent(event));
  EXPECT_TRUE(service.ThreadRunning());  // the lookup is still there
  ASSERT_EQ(service.CancelLookup(lookup), 0);
  // The lookup's event is a plain handle that the caller closes with CloseHandle, not with the
  // service's CloseEvent.
  platform::CloseHandle(lookup);
  EXPECT_FALSE(service.ThreadRunning());

  // The next binding starts a new thread, which works as the first did.
  event = service.CreateEvent();
  ASSERT_EQ(socket.EventSelect(event, kFdWrite), 0);
  EXPECT_TRUE(service.ThreadRunning());
  ASSERT_TRUE(service.CloseEvent(event));
  EXPECT_FALSE(service.ThreadRunning());
}

TEST(SocketEventServiceTest, EventsThatAreNotItsOwnAreRefusedWith6) {
  SocketEventService service;
  QB7Socket socket(&service);
  ASSERT_EQ(socket.Create(), 0);
  // Made by the platform directly and not by the service, so the service does not know this event
  // and each call below refuses it.
  platform::ScopedHandle foreign(platform::CreateEvent(nullptr, true, false));
  ASSERT_TRUE(foreign);
  NetworkEvents events;
  int32_t error = 0, length = 0;
  EXPECT_EQ(socket.EventSelect(foreign.get(), kFdRead), -1);
  EXPECT_EQ(platform::GetLastError(), uint32_t{kErrorUnknownEvent});
  EXPECT_EQ(socket.EnumNetworkEvents(foreign.get(), &events), -1);
  EXPECT_EQ(platform::GetLastError(), uint32_t{kErrorUnknownEvent});
  EXPECT_FALSE(service.CloseEvent(foreign.get()));
  EXPECT_EQ(platform::GetLastError(), uint32_t{kErrorUnknownEvent});
  EXPECT_EQ(service.LookupResult(foreign.get(), &error, &length), -1);
  EXPECT_EQ(service.CancelLookup(foreign.get()), -1);
  EXPECT_EQ(platform::GetLastError(), uint32_t{kErrorUnknownEvent});
  // The refused select did not leave the thread running.
  EXPECT_FALSE(service.ThreadRunning());
}

TEST(SocketEventServiceTest, LookupsSignalTheirEventWithTheResult) {
  // A buffer_length of 2 bytes cannot hold even one 4-byte address, so that case fails with
  // kWsaeNoBufs and reports in length the size it would have needed.
  struct Case {
    const char* name;
    int32_t buffer_length;
    int32_t error;
  } cases[] = {
      {"127.0.0.1", 1024, 0},
      {"localhost", 1024, 0},
      {"localhost", 2, platform::kWsaeNoBufs},  // fails, and says so through its event
  };
  SocketEventService service;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.buffer_length));
    uint32_t buffer[256] = {};
    Handle event = service.StartLookup(c.name, buffer, c.buffer_length);
    ASSERT_NE(event, nullptr);
    // The lookup runs on the service's thread and signals its event when it ends, whether it
    // succeeded or failed.
    ASSERT_EQ(WaitForSingleObject(event, kWaitMs), kWaitObject0);
    int32_t error = -1, length = -1;
    ASSERT_EQ(service.LookupResult(event, &error, &length), 0);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(WaitForSingleObject(event, 0), kWaitTimeout);  // reset by the result
    if (c.error == 0) {
      ASSERT_GE(length, 4);
      EXPECT_EQ(buffer[0], kLoopback);
    } else {
      EXPECT_GE(length, 4);  // the length it would have needed
    }
    // CancelLookup still succeeds after the result was taken and removes the lookup's entry, which
    // is why the thread has stopped after the loop.
    EXPECT_EQ(service.CancelLookup(event), 0);
    platform::CloseHandle(event);
  }
  EXPECT_FALSE(service.ThreadRunning());
}

TEST(QB7SocketTest, AttachRefusesTheInvalidHandleAndASecondSocket) {
  SocketEventService service;
  QB7Socket socket(&service);
  EXPECT_EQ(socket.Attach(platform::kInvalidSocket), -1);
  EXPECT_EQ(platform::GetLastError(), uint32_t{platform::kWsaeNotSock});
  ASSERT_EQ(socket.Create(), 0);
  EXPECT_EQ(SocketMap::Process().Find(socket.handle()), &socket);
  // A socket that already has a handle refuses a second Create with kWsaeAddrInUse instead of
  // replacing the handle.
  EXPECT_EQ(socket.Create(), -1);
  EXPECT_EQ(platform::GetLastError(), uint32_t{platform::kWsaeAddrInUse});

  // A handle that another object holds cannot be attached again.
  QB7Socket second(&service);
  EXPECT_EQ(second.Attach(socket.handle()), -1);
  EXPECT_EQ(platform::GetLastError(), uint32_t{platform::kWsaeAddrInUse});
  EXPECT_FALSE(second.valid());

  // Operations without a socket, and closing twice.
  char byte;
  // second never got a handle, so Receive fails with the not-a-socket error.
  EXPECT_EQ(second.Receive(&byte, 1), -1);
  EXPECT_EQ(platform::GetLastError(), uint32_t{platform::kWsaeNotSock});
  EXPECT_EQ(socket.Close(), 0);
  // Closing a socket that is already closed also returns 0.
  EXPECT_EQ(socket.Close(), 0);
}

// The expected texts are written in UTF-8 and converted with platform::Cp932 to the encoding
// SocketErrorText returns; a known code may have an empty message after its name, and an unknown
// code gives an empty string.
TEST(SocketErrorTextTest, TextsAreTheSystemsOwnInItsEncoding) {
  struct Case {
    int32_t code;
    const char8_t* text;
  } cases[] = {
      {10004, u8"WSAEINTR: 中止命令により中断しました"},
      {10054, u8"WSAECONNRESET: ピア側での接続がリセットされました"},
      {11001, u8"WSAHOST_NOT_FOUND: ホストが見つかりません"},
      {10102, u8"WSAENOMORE: "},
      {10107, u8"WSASYSCALLFAILURE: System call failure"},
      {995, u8"WSA_OPERATION_ABORTED: Refused"},
      {12345, u8""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SocketErrorText(c.code), platform::Cp932(c.text)) << c.code;
  }
}

}  // namespace
}  // namespace qb7net
