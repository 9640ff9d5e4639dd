// A small HTTP/1.1 server for the service: listeners on IPv4 addresses, plain or TLS (OpenSSL,
// with the client certificate the handshake verified), keep-alive connections each served by a
// thread of their own, and heads read as sent (http_head.h), which no HTTP library offers.
//
// Every request is handed to one handler; a request body is read and dropped. Bad requests are
// answered by the server itself (400, 413, 431, 501, 505; 503 when the memory budget is spent)
// and the connection is closed.
//
// Against peers that connect often, send slowly or never read: a limit of connections per peer
// address, a deadline for each whole request, and one memory budget for the heads being read and
// the answers being written, with bodies that many answers share sent without a copy.
#ifndef OVALIN_SERVICE_HTTP_SERVER_H_
#define OVALIN_SERVICE_HTTP_SERVER_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http_head.h"
#include "memory_budget.h"

struct ssl_ctx_st;

namespace qb7serv {

struct HttpRequest {
  RequestHead head;
  bool certificate_presented = false;
  std::string certificate_name;  // common name of the verified client certificate
};

struct HttpResponse {
  int status = 200;
  // Written as given, after the status line; Content-Length and Connection are added.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Instead of `body`: a buffer that many answers send at once (a published resource), written
  // straight from where it is. Made with the server's memory budget (HttpServer::memory()).
  std::shared_ptr<const std::string> shared_body;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse*)>;

struct HttpEndpoint {
  std::string host;  // a dotted IPv4 address or a host name
  int port = 0;      // 0: an ephemeral port
  ssl_ctx_st* tls = nullptr;  // null: plain HTTP; the server keeps its own reference
};

struct HttpLimits {
  // A request head (request line, header lines, blank line). The largest the protocol needs is a
  // content request with its 131,070-letter Property line, or a log upload of some hundred lines.
  size_t max_head = 256 << 10;
  size_t max_body = 1 << 20;  // a request body, read and dropped
  int idle_timeout_ms = 5000;  // between the requests of one connection
  int io_timeout_ms = 30000;   // any read or write that makes no progress for this long
  // A whole request (head and body) must have come this long after the connection was accepted
  // (the TLS handshake included), or after the idle time that precedes a later request.
  int head_timeout_ms = 20000;
  size_t max_connections = 512;  // further connections are closed at once
  size_t max_connections_per_address = 64;  // from one peer address; further ones are closed
  size_t max_requests_per_connection = 1000;
  // Heads being read and answers being written, all connections together. A head that does not
  // fit is answered with 503; so is a shared body that cannot be made.
  size_t memory_budget = 64 << 20;
};

class HttpServer {
 public:
  explicit HttpServer(HttpHandler handler, HttpLimits limits = {});
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds every endpoint (ports in *ports, in order) and starts accepting; false with `error`,
  // leaving nothing open, when one cannot be bound. Only once per server.
  bool Start(const std::vector<HttpEndpoint>& endpoints, std::vector<int>* ports,
             std::string* error);
  // Closes the listeners and every connection, and waits for their threads.
  void Stop();

  // The budget that heads and answers are counted in; also makes shared bodies.
  MemoryBudget& memory();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb7serv

#endif  // OVALIN_SERVICE_HTTP_SERVER_H_
