// The service's HTTP layer: request heads kept as sent, and connections served as HTTP/1.1
// clients expect (keep-alive, pipelining, refusals, limits, stopping).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http_head.h"
#include "http_server.h"
#include "input_buffer.h"
#include "raw_http_client.h"

namespace qb7serv {
namespace {

using testing::RawHttpClient;
using testing::RawReply;

struct HeadCase {
  const char* what;
  std::string head;
  int status;
};

TEST(RequestHeadTest, ValuesArriveExactlyAsSent) {
  RequestHead head;
  ASSERT_EQ(ParseRequestHead("GET /qb7serv HTTP/1.1\r\n"
                             "LOG1:   three blanks, 100%41 and trailing  \r\n"
                             "LOG2:x\r\n"
                             "LOG3:\tafter a tab\r\n"
                             "LOG4: \r\n"
                             "Lf-Only: line\n"
                             "LOG5: \x83\x65\x83\x58\x83\x67 a\rb\r\n"
                             "\r\n",
                             &head),
            0);
  EXPECT_EQ(head.method, "GET");
  EXPECT_EQ(head.path, "/qb7serv");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"LOG1", "  three blanks, 100%41 and trailing  "},
      {"LOG2", "x"},
      {"LOG3", "after a tab"},
      {"LOG4", ""},
      {"Lf-Only", "line"},
      {"LOG5", "\x83\x65\x83\x58\x83\x67 a\rb"}};
  EXPECT_EQ(head.headers, expected);
  EXPECT_TRUE(head.keep_alive);
}

TEST(RequestHeadTest, TargetsConnectionsAndLengths) {
  struct Case {
    std::string head;
    std::string path;
    bool keep_alive;
    size_t content_length;
  } cases[] = {
      {"GET /a%20b/c?x=%zz HTTP/1.1\r\n\r\n", "/a b/c", true, 0},
      {"GET http://127.0.0.1:8080/p/q?r HTTP/1.1\r\n\r\n", "/p/q", true, 0},
      {"GET HTTPS://host HTTP/1.1\r\n\r\n", "/", true, 0},
      {"HEAD /x#frag HTTP/1.0\r\n\r\n", "/x", false, 0},
      {"GET /x HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "/x", true, 0},
      {"GET /x HTTP/1.1\r\nConnection: upgrade, close\r\n\r\n", "/x", false, 0},
      {"GET /x HTTP/1.1\nContent-Length: 5\nContent-Length: 5\n\n", "/x", true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    RequestHead head;
    ASSERT_EQ(ParseRequestHead(c.head, &head), 0);
    EXPECT_EQ(head.path, c.path);
    EXPECT_EQ(head.keep_alive, c.keep_alive);
    EXPECT_EQ(head.content_length, c.content_length);
  }
}

TEST(RequestHeadTest, MalformedHeadsAreRefusedWithTheirStatus) {
  std::string many = "GET / HTTP/1.1\r\n";
  for (size_t i = 0; i <= kMaxHeaderLines; ++i) many += "A: b\r\n";
  many += "\r\n";
  const HeadCase cases[] = {
      {"no version", "GET /x\r\n\r\n", 400},
      {"two blanks", "GET  /x HTTP/1.1\r\n\r\n", 400},
      {"trailing blank", "GET /x HTTP/1.1 \r\n\r\n", 400},
      {"lower-case version", "GET /x http/1.1\r\n\r\n", 400},
      {"not a path", "GET x HTTP/1.1\r\n\r\n", 400},
      {"control byte in target", "GET /a\x01 HTTP/1.1\r\n\r\n", 400},
      {"bad escape", "GET /%4g HTTP/1.1\r\n\r\n", 400},
      {"cut escape", "GET /%4 HTTP/1.1\r\n\r\n", 400},
      {"escaped NUL", "GET /a%00 HTTP/1.1\r\n\r\n", 400},
      {"method not a token", "G(T /x HTTP/1.1\r\n\r\n", 400},
      {"HTTP/2", "GET /x HTTP/2.0\r\n\r\n", 505},
      {"folded line", "GET /x HTTP/1.1\r\nA: b\r\n  c\r\n\r\n", 400},
      {"blank before colon", "GET /x HTTP/1.1\r\nName : v\r\n\r\n", 400},
      {"no colon", "GET /x HTTP/1.1\r\nName v\r\n\r\n", 400},
      {"empty name", "GET /x HTTP/1.1\r\n: v\r\n\r\n", 400},
      {"NUL in value", std::string("GET /x HTTP/1.1\r\nA: b\0c\r\n\r\n", 28), 400},
      {"chunked body", "GET /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {"bad length", "GET /x HTTP/1.1\r\nContent-Length: 12a\r\n\r\n", 400},
      {"negative length", "GET /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"two lengths", "GET /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"no blank line", "GET /x HTTP/1.1\r\nA: b\r\n", 400},
      {"too many lines", many, 431},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.what);
    RequestHead head;
    EXPECT_EQ(ParseRequestHead(c.head, &head), c.status);
  }
}

TEST(RequestHeadTest, EndIsFoundWhereverTheBytesWereSplit) {
  for (std::string full : {"GET / HTTP/1.1\r\nA: b\r\n\r\n", "GET / HTTP/1.1\nA: b\n\n",
                           "GET / HTTP/1.1\r\nA: b\n\r\n"}) {
    SCOPED_TRACE(full);
    full += "GET /next";  // the start of a pipelined request stays outside
    size_t head_size = full.size() - 9;
    for (size_t cut = 1; cut <= full.size(); ++cut) {
      // As a reader sees it: an earlier search over the first `earlier` bytes found nothing,
      // then more arrived.
      for (size_t earlier = 0; earlier <= std::min(cut, head_size - 1); ++earlier) {
        size_t end = FindHeadEnd(std::string_view(full).substr(0, cut), earlier);
        EXPECT_EQ(end, cut >= head_size ? head_size : std::string_view::npos)
            << "cut " << cut << " earlier " << earlier;
      }
    }
  }
}

TEST(ResponseHeadTest, StatusHeadersLengthAndConnection) {
  EXPECT_EQ(FormatResponseHead(200, {{"STATUS", "YAA"}, {"Content-Type", "text/plain"}}, 12, true),
            "HTTP/1.1 200 OK\r\nSTATUS: YAA\r\nContent-Type: text/plain\r\n"
            "Content-Length: 12\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(FormatResponseHead(431, {}, 0, false),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_TRUE(IsSafeHeaderValue("a b\t%c"));
  for (std::string_view bad : {std::string_view("a\r\nb"), std::string_view("a\nb"),
                               std::string_view("a\rb"), std::string_view("a\0b", 3)})
    EXPECT_FALSE(IsSafeHeaderValue(bad));
}

// What a connection buffers is counted while it is held, refused beyond the budget, and given
// back whole: a count that drifts would lock every peer out in the end.
TEST(InputBufferTest, CountsWhatItHoldsAndGivesItBack) {
  MemoryBudget budget(100);
  {
    InputBuffer buffer(&budget);
    char* room = buffer.Room(10, 80);
    ASSERT_NE(room, nullptr);
    std::copy_n("GET /a\r\n\r\n", 10, room);
    buffer.Commit(10);
    EXPECT_EQ(budget.used(), buffer.capacity());
    buffer.Consume(4);
    EXPECT_EQ(buffer.view(), "/a\r\n\r\n");
    // Growing keeps what was not taken, and is counted (old and new buffer for a moment).
    room = buffer.Room(30, 80);
    ASSERT_NE(room, nullptr);
    std::copy_n(std::string(30, 'x').data(), 30, room);
    buffer.Commit(30);
    EXPECT_EQ(buffer.view(), "/a\r\n\r\n" + std::string(30, 'x'));
    EXPECT_EQ(budget.used(), buffer.capacity());
    EXPECT_LE(budget.peak(), 100u);
    // More than the budget holds is refused, and what is held stays as it was.
    const size_t held = budget.used();
    EXPECT_EQ(buffer.Room(100, 200), nullptr);
    EXPECT_EQ(budget.used(), held);
    EXPECT_EQ(buffer.size(), 36u);
    buffer.ReleaseIfEmpty();  // not empty: kept
    EXPECT_EQ(budget.used(), held);
    buffer.Consume(36);
    buffer.ReleaseIfEmpty();
    EXPECT_EQ(budget.used(), 0u);
    ASSERT_NE(buffer.Room(5, 80), nullptr);
    buffer.Commit(5);
  }
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_LE(budget.peak(), 100u);
}

// A server whose handler echoes the path and every header value between brackets, and answers
// "/shared" with one shared body of `shared_size` bytes.
class HttpServerTest : public ::testing::Test {
 protected:
  void Start(HttpLimits limits = {}, size_t shared_size = 0) {
    server_ = std::make_unique<HttpServer>(
        [this](const HttpRequest& request, HttpResponse* response) {
          const RequestHead& head = request.head;
          if (head.path == "/shared") {
            response->shared_body = shared_;
            return;
          }
          if (head.path == "/throw") throw std::runtime_error("handler failed");
          if (head.path == "/inject") response->headers.emplace_back("X", "a\r\nSet-Cookie: b");
          response->headers.emplace_back("Content-Type", "text/plain");
          response->body = head.method + " " + head.path + "\n";
          for (const auto& [name, value] : head.headers)
            response->body += name + "=[" + value + "]\n";
        },
        limits);
    if (shared_size > 0) {
      shared_ = server_->memory().Share(std::string(shared_size, 's'));
      ASSERT_NE(shared_, nullptr);
    }
    std::vector<int> ports;
    std::string error;
    ASSERT_TRUE(server_->Start({{"127.0.0.1", 0, nullptr}}, &ports, &error)) << error;
    ASSERT_EQ(ports.size(), 1u);
    port_ = ports[0];
  }

  // Waits up to a second for the budget to come back down to `bytes`; false if it does not.
  bool MemoryFallsTo(size_t bytes) {
    for (int i = 0; i < 100 && server_->memory().used() > bytes; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return server_->memory().used() <= bytes;
  }

  std::unique_ptr<HttpServer> server_;
  std::shared_ptr<const std::string> shared_;
  int port_ = 0;
};

// Another address of 127.0.0.0/8, which the server takes for another peer.
constexpr uint32_t kHostilePeer = 0x7F000002;

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  Start();
  RawHttpClient client(port_);
  ASSERT_TRUE(client.connected());
  // Three requests in one write: one with a body that is dropped, one HEAD, one that closes.
  ASSERT_TRUE(client.Send(
      "\r\nGET /one HTTP/1.1\r\nLOG1:  %41 kept \r\n\r\n"
      "GET /two HTTP/1.1\r\nContent-Length: 9\r\n\r\nGET /body"
      "HEAD /three HTTP/1.1\r\n\r\n"
      "GET /four HTTP/1.1\r\nConnection: close\r\n\r\n"));
  RawReply one = client.Read();
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, "GET /one\nLOG1=[ %41 kept ]\n");
  EXPECT_EQ(one.Header("CONNECTION"), "keep-alive");
  EXPECT_EQ(client.Read().body, "GET /two\nContent-Length=[9]\n");
  RawReply three = client.Read(true);
  EXPECT_EQ(three.status, 200);
  EXPECT_EQ(three.Header("CONTENT-LENGTH"), "12");
  RawReply four = client.Read();
  EXPECT_EQ(four.body, "GET /four\nConnection=[close]\n");
  EXPECT_EQ(four.Header("CONNECTION"), "close");
  EXPECT_TRUE(client.ClosedByServer());
}

TEST_F(HttpServerTest, BadRequestsAreAnsweredAndTheConnectionClosed) {
  HttpLimits limits;
  limits.max_head = 1024;
  limits.max_body = 16;
  Start(limits);
  const HeadCase cases[] = {
      {"garbage", "hello\r\n\r\n", 400},
      {"chunked", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {"version", "GET / HTTP/3.0\r\n\r\n", 505},
      {"head too large", "GET / HTTP/1.1\r\nA: " + std::string(2000, 'a') + "\r\n\r\n", 431},
      {"head never ends", "GET / HTTP/1.1\r\nA: " + std::string(2000, 'a'), 431},
      {"body too large", "GET / HTTP/1.1\r\nContent-Length: 17\r\n\r\n", 413},
      {"handler throws", "GET /throw HTTP/1.1\r\n\r\n", 500},
      {"header splitting", "GET /inject HTTP/1.1\r\n\r\n", 500},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.what);
    RawHttpClient client(port_);
    ASSERT_TRUE(client.Send(c.head));
    RawReply reply = client.Read();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.Header("SET-COOKIE"), "<none>");
    if (c.status != 500) {
      EXPECT_TRUE(client.ClosedByServer());
    }
  }
  // The server goes on serving.
  RawHttpClient client(port_);
  ASSERT_TRUE(client.Send("GET /fine HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(client.Read().body, "GET /fine\n");
}

TEST_F(HttpServerTest, IdleAndExcessConnectionsAreClosed) {
  HttpLimits limits;
  limits.idle_timeout_ms = 200;
  limits.max_connections = 2;
  Start(limits);
  RawHttpClient idle(port_);
  ASSERT_TRUE(idle.Send("GET /a HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(idle.Read().status, 200);
  EXPECT_TRUE(idle.ClosedByServer());  // after the idle time, not the client's 5 s

  RawHttpClient first(port_), second(port_);
  ASSERT_TRUE(first.Send("GET /1 HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(second.Send("GET /2 HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(first.Read().body, "GET /1\n");
  EXPECT_EQ(second.Read().body, "GET /2\n");
  RawHttpClient third(port_);
  third.Send("GET /3 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(third.Read().status, 0);
  EXPECT_TRUE(third.ClosedByServer());
}

TEST_F(HttpServerTest, StopEndsOpenConnections) {
  Start();
  RawHttpClient idle(port_), halfway(port_);
  ASSERT_TRUE(idle.Send("GET /a HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(idle.Read().status, 200);
  ASSERT_TRUE(halfway.Send("GET /b HTTP/1.1\r\nA: "));
  server_->Stop();
  EXPECT_TRUE(idle.ClosedByServer());
  EXPECT_TRUE(halfway.ClosedByServer());
  RawHttpClient late(port_);
  EXPECT_FALSE(late.connected());
}

// One peer that opens many connections and holds them (sending slowly, never reading, or
// sending heads without end) gets only its share of them, and of the memory; everybody else is
// still served at once.
TEST_F(HttpServerTest, OnePeerCannotKeepOthersFromBeingServed) {
  HttpLimits limits;
  limits.max_connections = 24;
  limits.max_connections_per_address = 6;
  limits.max_head = 64 << 10;
  limits.head_timeout_ms = 20000;  // longer than the test: the deadline is not what helps here
  limits.memory_budget = 6 << 20;
  const size_t shared_size = 4 << 20;  // more than the loopback takes in for a peer not reading
  const size_t hostile_connections = 32;
  struct Case {
    const char* what;
    std::vector<std::string> parts;  // sent to every hostile connection, one after the other
    size_t held_at_least;            // heads that the accepted ones make the server hold
  } cases[] = {
      {"slow drip", {"GET / HTTP/1.1\r\n", "A", ":", " "}, 0},
      {"never-reading downloads", {"GET /shared HTTP/1.1\r\n\r\n"}, 0},
      {"unfinished big heads",
       {"GET / HTTP/1.1\r\nA: " + std::string(limits.max_head - 4096, 'a')},
       6 * (limits.max_head - 4096)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(limits, shared_size);
    const size_t at_rest = server_->memory().used();  // the shared body itself
    {
      std::vector<std::unique_ptr<RawHttpClient>> hostile;
      for (size_t i = 0; i < hostile_connections; ++i)
        hostile.push_back(std::make_unique<RawHttpClient>(port_, 50, kHostilePeer));
      for (const std::string& part : c.parts) {
        for (auto& h : hostile) h->Send(part);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      for (int i = 0; i < 100 && server_->memory().used() < at_rest + c.held_at_least; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_GE(server_->memory().used(), at_rest + c.held_at_least);

      RawHttpClient client(port_, 1000);
      ASSERT_TRUE(client.Send("GET /fine HTTP/1.1\r\n\r\nGET /shared HTTP/1.1\r\n\r\n"));
      EXPECT_EQ(client.Read().body, "GET /fine\n");
      RawReply shared = client.Read();
      EXPECT_EQ(shared.status, 200);
      EXPECT_EQ(shared.body.size(), shared_size);
      // The shared body was held once, whoever was sent it.
      EXPECT_LE(server_->memory().peak(), limits.memory_budget);
      EXPECT_LT(server_->memory().peak(), 2 * shared_size);

      size_t closed = 0;
      for (auto& h : hostile) closed += h->ClosedByServer() ? 1 : 0;
      EXPECT_EQ(closed, hostile_connections - limits.max_connections_per_address);
    }
    EXPECT_TRUE(MemoryFallsTo(at_rest)) << server_->memory().used();
    shared_.reset();  // before the budget it is counted in
    server_.reset();
  }
}

// A request must come whole by its deadline however it trickles in: the connection is closed
// then, while a request that comes in pieces but in time is answered.
TEST_F(HttpServerTest, ARequestMustComeByItsDeadline) {
  HttpLimits limits;
  limits.head_timeout_ms = 300;
  limits.idle_timeout_ms = 200;
  Start(limits);
  struct Case {
    const char* what;
    std::string answered;  // a whole request first, answered before the trickle
    std::string start;
    std::string drip;  // sent every 50 ms
  } cases[] = {
      {"silent", "", "", ""},
      {"dripping head", "", "GET / HTTP/1.1\r\n", "A"},
      {"dripping body", "", "GET / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n", "b"},
      {"dripping second request", "GET /first HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\n", "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawHttpClient client(port_, 50);
    ASSERT_TRUE(client.connected());
    if (!c.answered.empty()) {
      ASSERT_TRUE(client.Send(c.answered));
      RawReply first;
      for (int i = 0; i < 20 && first.status == 0; ++i) first = client.Read();
      EXPECT_EQ(first.status, 200);
    }
    client.Send(c.start);
    // Cut within the deadline (plus the idle time before a later request), not 30 s later.
    bool closed = false;
    for (int i = 0; i < 30 && !closed; ++i) {
      if (!c.drip.empty()) client.Send(c.drip);
      closed = client.ClosedByServer();  // waits up to 50 ms
    }
    EXPECT_TRUE(closed);
  }
  RawHttpClient patient(port_);
  for (const char* part : {"GET /in", "-time HTTP/1.1\r\n", "A: b\r\n\r\n"}) {
    ASSERT_TRUE(patient.Send(part));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(patient.Read().body, "GET /in-time\nA=[b]\n");
}

// Several peers together cannot make the server hold more than its budget for heads: what
// does not fit is refused with 503, and everything is given back when they leave.
TEST_F(HttpServerTest, HeadsBeyondTheMemoryBudgetAreRefused) {
  HttpLimits limits;
  limits.max_connections_per_address = 4;
  limits.max_head = 64 << 10;
  limits.memory_budget = 512 << 10;
  Start(limits);
  const std::string unfinished = "GET / HTTP/1.1\r\nA: " + std::string(60 << 10, 'a');
  {
    std::vector<std::unique_ptr<RawHttpClient>> peers;
    for (uint32_t peer = 2; peer <= 5; ++peer) {  // 127.0.0.2 … 127.0.0.5
      for (int i = 0; i < 4; ++i) {
        peers.push_back(std::make_unique<RawHttpClient>(port_, 100, 0x7F000000 | peer));
        peers.back()->Send(unfinished);
      }
    }
    size_t refused = 0;
    for (auto& p : peers) {
      const int status = p->Read().status;
      EXPECT_TRUE(status == 0 || status == 503) << status;
      refused += status == 503 ? 1 : 0;
    }
    // 16 heads of 60 KiB cannot all be held in 512 KiB.
    EXPECT_GE(refused, 8u);
    EXPECT_GE(server_->memory().used(), 4 * unfinished.size());
    EXPECT_LE(server_->memory().peak(), limits.memory_budget);
  }
  EXPECT_TRUE(MemoryFallsTo(0)) << server_->memory().used();
  RawHttpClient client(port_, 1000);
  ASSERT_TRUE(client.Send("GET /after HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(client.Read().body, "GET /after\n");
}

TEST(HttpServerStartTest, AnEndpointThatCannotBeBoundLeavesNothingOpen) {
  HttpServer first([](const HttpRequest&, HttpResponse*) {});
  std::vector<int> ports;
  std::string error;
  ASSERT_TRUE(first.Start({{"127.0.0.1", 0, nullptr}}, &ports, &error)) << error;
  HttpServer second([](const HttpRequest&, HttpResponse*) {});
  std::vector<int> taken;
  EXPECT_FALSE(second.Start({{"127.0.0.1", 0, nullptr}, {"127.0.0.1", ports[0], nullptr}},
                            &taken, &error));
  EXPECT_NE(error.find("cannot listen"), std::string::npos) << error;
  EXPECT_TRUE(taken.empty());
}

}  // namespace
}  // namespace qb7serv
