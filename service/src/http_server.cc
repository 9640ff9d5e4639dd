#include "http_server.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "authority.h"
#include "input_buffer.h"
#include "platform/socket.h"
#include "tls/socket_tls.h"

namespace qb7serv {
namespace {

using platform::SocketHandle;

// Waits until the socket is ready for `events` (an error or hang-up counts: the next call on
// the socket reports it); false on time-out.
bool WaitFor(SocketHandle socket, uint32_t events, int timeout_ms) {
  platform::PollItem item{socket, events, 0};
  size_t ready = 0;
  bool woken = false;
  return platform::PollSockets(&item, 1, nullptr, timeout_ms, &ready, &woken) == 0 && ready > 0;
}

// The bytes of one connection, plain or enciphered.
class Channel {
 public:
  virtual ~Channel() = default;
  // Bytes read (> 0); 0 at the end of the peer's data, on a failure or on a time-out.
  virtual size_t Read(char* buffer, size_t size, int timeout_ms) = 0;
  virtual bool Write(std::string_view data, int timeout_ms) = 0;
};

class PlainChannel : public Channel {
 public:
  explicit PlainChannel(SocketHandle socket) : socket_(socket) {}

  size_t Read(char* buffer, size_t size, int timeout_ms) override {
    for (;;) {
      size_t count = 0;
      int32_t rc = platform::ReceiveSocket(socket_, buffer, size, &count);
      if (rc == 0) return count;
      if (rc != platform::kWsaeWouldBlock || !WaitFor(socket_, platform::kPollReadable, timeout_ms))
        return 0;
    }
  }

  bool Write(std::string_view data, int timeout_ms) override {
    while (!data.empty()) {
      size_t count = 0;
      int32_t rc = platform::SendSocket(socket_, data.data(), data.size(), &count);
      if (rc == 0) {
        data.remove_prefix(count);
      } else if (rc != platform::kWsaeWouldBlock ||
                 !WaitFor(socket_, platform::kPollWritable, timeout_ms)) {
        return false;
      }
    }
    return true;
  }

 private:
  SocketHandle socket_;
};

// TLS moves its bytes through the platform's socket calls (which never raise SIGPIPE).
class TlsChannel : public Channel {
 public:
  TlsChannel(SocketHandle socket, SSL_CTX* context) : socket_(socket), io_(socket) {
    if (!connection_.Create(context, tls::Role::kServer)) return;
    SSL_set_mode(connection_.native(),
                 SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (!connection_.Attach(&io_)) connection_.Close();
  }

  // The handshake, which verifies a client certificate if one is presented.
  bool Handshake(int timeout_ms) {
    for (;;) {
      const int kind = connection_.Handshake();
      if (kind == tls::kOk) return true;
      if (!WaitForStep(kind, timeout_ms)) return false;
    }
  }

  // The common name of the client's verified certificate; false when none was presented.
  bool ClientCertificate(std::string* common_name) {
    X509* peer = SSL_get1_peer_certificate(connection_.native());
    if (peer == nullptr) return false;
    *common_name = CommonNameOf(peer);
    X509_free(peer);
    return true;
  }

  size_t Read(char* buffer, size_t size, int timeout_ms) override {
    for (;;) {
      int kind = tls::kOk;
      const int n =
          connection_.Read(buffer, static_cast<int>(std::min<size_t>(size, 1 << 30)), &kind);
      if (n > 0) return static_cast<size_t>(n);
      if (!WaitForStep(kind, timeout_ms)) return 0;
    }
  }

  bool Write(std::string_view data, int timeout_ms) override {
    while (!data.empty()) {
      int kind = tls::kOk;
      const int n = connection_.Write(
          data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)), &kind);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
      } else if (!WaitForStep(kind, timeout_ms)) {
        return false;
      }
    }
    return true;
  }

 private:
  // Waits for what a step that could not finish needs; false for a failure or a time-out.
  bool WaitForStep(int kind, int timeout_ms) {
    if (kind == tls::kWantRead) return WaitFor(socket_, platform::kPollReadable, timeout_ms);
    if (kind == tls::kWantWrite) return WaitFor(socket_, platform::kPollWritable, timeout_ms);
    return false;
  }

  SocketHandle socket_;
  tls::PlatformSocketIo io_;  // before the connection, which sends its closing alert through it
  tls::Connection connection_;
};

struct Connection {
  SocketHandle socket = platform::kInvalidSocket;
  SSL_CTX* tls = nullptr;
  std::thread thread;
  std::atomic<bool> finished{false};
  uint32_t address = 0;  // the peer's
  // When the request being read must have come (steady milliseconds); 0 while none is read.
  std::atomic<int64_t> deadline_ms{0};
  bool cut = false;  // shut down for missing its deadline (by the acceptor, under its mutex)
};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// About what a parsed head holds in memory: at least its bytes, and more for many short lines.
size_t HeadMemory(const RequestHead& head) {
  size_t bytes = head.method.capacity() + head.target.capacity() + head.path.capacity() +
                 head.headers.capacity() * sizeof(head.headers[0]);
  for (const auto& [name, value] : head.headers) bytes += name.capacity() + value.capacity();
  return bytes;
}

// A shared body up to this size goes out in one write with the head.
constexpr size_t kJoinedBody = 65536;

}  // namespace

struct HttpServer::Impl {
  HttpHandler handler;
  HttpLimits limits;
  std::vector<SocketHandle> listeners;
  std::vector<SSL_CTX*> contexts;  // one per listener, null for plain HTTP
  platform::PollWaker waker;
  std::thread acceptor;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> live{0};  // connections being served
  bool started = false;
  std::unique_ptr<MemoryBudget> memory;

  std::mutex mutex;  // guards connections
  std::list<std::unique_ptr<Connection>> connections;
  // Apart from `mutex`, which the acceptor holds while it makes a thread: a connection that
  // ends counts itself out without waiting for that.
  std::mutex address_mutex;  // guards per_address
  std::unordered_map<uint32_t, size_t> per_address;  // connections served, by peer address

  ~Impl() { ReleaseListeners(); }

  void ReleaseListeners() {
    for (SocketHandle s : listeners) platform::CloseSocket(s);
    for (SSL_CTX* c : contexts) SSL_CTX_free(c);
    listeners.clear();
    contexts.clear();
  }

  void AcceptLoop();
  // Counts a connection in for its peer address; false when the peer has its fill.
  bool AdmitPeer(uint32_t address);
  void LeavePeer(uint32_t address);
  // Joins the threads of finished connections (of all when `all`) and closes their sockets.
  void Reap(bool all);
  // Shuts down the connections whose request did not come by its deadline, which wakes their
  // threads whatever they wait in (a TLS record that trickles in included).
  void CutOverdue();
  void Serve(Connection* connection);
  // Reads one request; false when the connection is to end (an answer, if any, was sent).
  // *head_bytes: what the parsed head was counted with in the budget (to be given back).
  bool ReadRequest(Connection* connection, Channel* channel, InputBuffer* buffer, bool first,
                   RequestHead* head, size_t* head_bytes);
  bool Answer(Channel* channel, const RequestHead& head, const HttpResponse& response,
              bool keep_alive);
};

void HttpServer::Impl::AcceptLoop() {
  std::vector<platform::PollItem> items(listeners.size());
  // Wakes at least once a second to join the threads of connections that ended, and ten times
  // within the request deadline to cut those that missed it.
  const int tick = std::clamp(limits.head_timeout_ms / 10, 10, 1000);
  while (!stopping.load()) {
    for (size_t i = 0; i < listeners.size(); ++i) items[i] = {listeners[i], platform::kPollReadable, 0};
    size_t ready = 0;
    bool woken = false;
    platform::PollSockets(items.data(), items.size(), &waker, tick, &ready, &woken);
    if (stopping.load()) break;
    Reap(false);
    CutOverdue();
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].revents == 0) continue;
      for (;;) {
        SocketHandle socket = platform::kInvalidSocket;
        platform::SocketAddress peer;
        int32_t rc = platform::AcceptSocket(listeners[i], &socket, &peer);
        if (rc == platform::kWsaeWouldBlock) break;
        if (rc != 0) {
          // Out of descriptors or memory: give the system a moment instead of spinning.
          platform::PollSockets(nullptr, 0, &waker, 100, &ready, &woken);
          break;
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (live.load() >= limits.max_connections || !AdmitPeer(peer.ip)) {
          platform::CloseSocket(socket);
          continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->socket = socket;
        connection->tls = contexts[i];
        connection->address = peer.ip;
        connection->deadline_ms.store(NowMs() + limits.head_timeout_ms);
        Connection* raw = connection.get();
        live.fetch_add(1);
        try {
          connection->thread = std::thread([this, raw] {
            Serve(raw);
            raw->finished.store(true);
          });
        } catch (const std::system_error&) {
          // No thread to be had: this connection is closed, the service goes on.
          live.fetch_sub(1);
          LeavePeer(peer.ip);
          platform::CloseSocket(socket);
          continue;
        }
        connections.push_back(std::move(connection));
      }
    }
  }
}

bool HttpServer::Impl::AdmitPeer(uint32_t address) {
  std::lock_guard<std::mutex> lock(address_mutex);
  auto [it, added] = per_address.try_emplace(address, 0);
  if (it->second >= limits.max_connections_per_address) {
    if (added) per_address.erase(it);  // (only with a limit of 0)
    return false;
  }
  ++it->second;
  return true;
}

void HttpServer::Impl::LeavePeer(uint32_t address) {
  std::lock_guard<std::mutex> lock(address_mutex);
  auto it = per_address.find(address);
  if (it != per_address.end() && --it->second == 0) per_address.erase(it);
}

void HttpServer::Impl::Reap(bool all) {
  std::list<std::unique_ptr<Connection>> ended;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = connections.begin(); it != connections.end();) {
      auto next = std::next(it);
      if (all || (*it)->finished.load()) ended.splice(ended.end(), connections, it);
      it = next;
    }
  }
  for (auto& c : ended) {
    c->thread.join();
    platform::CloseSocket(c->socket);
  }
}

void HttpServer::Impl::CutOverdue() {
  const int64_t now = NowMs();
  std::lock_guard<std::mutex> lock(mutex);
  for (auto& c : connections) {
    const int64_t deadline = c->deadline_ms.load();
    if (deadline != 0 && deadline <= now && !c->cut) {
      c->cut = true;
      platform::ShutdownSocket(c->socket, platform::ShutdownHow::kBoth);
    }
  }
}

void HttpServer::Impl::Serve(Connection* connection) {
  std::unique_ptr<Channel> channel;
  HttpRequest request;
  bool open = true;
  if (connection->tls != nullptr) {
    auto tls = std::make_unique<TlsChannel>(connection->socket, connection->tls);
    open = tls->Handshake(limits.io_timeout_ms);
    if (open) request.certificate_presented = tls->ClientCertificate(&request.certificate_name);
    channel = std::move(tls);
  } else {
    channel = std::make_unique<PlainChannel>(connection->socket);
  }

  InputBuffer buffer(memory.get());
  for (size_t served = 0; open && !stopping.load(); ++served) {
    size_t head_bytes = 0;
    bool go_on = ReadRequest(connection, channel.get(), &buffer, served == 0, &request.head,
                             &head_bytes);
    if (go_on) {
      HttpResponse response;
      try {
        handler(request, &response);
      } catch (...) {
        response = HttpResponse{};
        response.status = 500;
      }
      bool keep_alive = request.head.keep_alive && !stopping.load() &&
                        served + 1 < limits.max_requests_per_connection;
      // The head is given back before a peer that reads slowly is sent its answer; only the
      // method matters there.
      RequestHead asked;
      asked.method = std::move(request.head.method);
      request.head = RequestHead{};
      memory->Give(head_bytes);
      head_bytes = 0;
      go_on = Answer(channel.get(), asked, response, keep_alive) && keep_alive;
    }
    memory->Give(head_bytes);
    if (!go_on) break;
  }
  // Counted out before the peer can see the end, so that it may connect again at once.
  LeavePeer(connection->address);
  live.fetch_sub(1);
  channel.reset();  // a TLS connection sends its closing alert first
  platform::ShutdownSocket(connection->socket, platform::ShutdownHow::kBoth);
}

bool HttpServer::Impl::ReadRequest(Connection* connection, Channel* channel,
                                   InputBuffer* buffer, bool first, RequestHead* head,
                                   size_t* head_bytes) {
  auto refuse = [&](int status) {
    HttpResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "text/plain");
    Answer(channel, RequestHead{}, response, false);
    return false;
  };
  // The first request's deadline was set when the connection was accepted.
  const int64_t deadline = first ? connection->deadline_ms.load()
                                 : NowMs() + limits.idle_timeout_ms + limits.head_timeout_ms;
  connection->deadline_ms.store(deadline);
  // A wait ends at the deadline at the latest.
  auto wait_ms = [&](int timeout_ms) {
    return static_cast<int>(std::clamp<int64_t>(deadline - NowMs(), 0, timeout_ms));
  };
  char chunk[16384];
  size_t scanned = 0, end;
  for (;;) {
    // Empty lines before a request line are skipped.
    std::string_view data = buffer->view();
    size_t start = data.find_first_not_of("\r\n");
    if (start != 0) {
      buffer->Consume(start == std::string_view::npos ? data.size() : start);
      scanned = 0;
      data = buffer->view();
    }
    end = FindHeadEnd(data, scanned);
    if (end != std::string_view::npos) break;
    if (data.size() > limits.max_head) return refuse(431);
    scanned = data.size();
    bool waiting_for_next = data.empty() && !first;
    int timeout_ms = waiting_for_next ? limits.idle_timeout_ms : limits.io_timeout_ms;
    size_t n = channel->Read(chunk, sizeof chunk, wait_ms(timeout_ms));
    if (n == 0 || stopping.load()) return false;
    char* room = buffer->Room(n, limits.max_head + sizeof chunk);
    if (room == nullptr) return refuse(503);
    std::copy(chunk, chunk + n, room);
    buffer->Commit(n);
  }
  if (end > limits.max_head) return refuse(431);
  int status = ParseRequestHead(buffer->view().substr(0, end), head);
  if (status != 0) return refuse(status);
  buffer->Consume(end);
  buffer->ReleaseIfEmpty();
  // The parsed head stays until the request is answered; it is counted in place of its bytes.
  const size_t parsed = HeadMemory(*head);
  if (!memory->TryTake(parsed)) return refuse(503);
  *head_bytes = parsed;
  if (head->content_length > limits.max_body) return refuse(413);
  // A body is read and dropped, so that the next request on the connection starts cleanly.
  size_t left = head->content_length;
  size_t buffered = std::min(left, buffer->size());
  buffer->Consume(buffered);
  left -= buffered;
  while (left > 0) {
    size_t n = channel->Read(chunk, std::min(left, sizeof chunk), wait_ms(limits.io_timeout_ms));
    if (n == 0) return false;
    left -= n;
  }
  buffer->ReleaseIfEmpty();
  connection->deadline_ms.store(0);
  return true;
}

bool HttpServer::Impl::Answer(Channel* channel, const RequestHead& head,
                              const HttpResponse& response, bool keep_alive) {
  for (const auto& [name, value] : response.headers) {
    if (!IsSafeHeaderValue(name) || !IsSafeHeaderValue(value)) {
      // A value that would split the head is never written.
      HttpResponse failure;
      failure.status = 500;
      return Answer(channel, head, failure, keep_alive);
    }
  }
  const bool shared = response.shared_body != nullptr;
  std::string_view body = shared ? std::string_view(*response.shared_body) : response.body;
  std::string out = FormatResponseHead(response.status, response.headers, body.size(),
                                       keep_alive);
  if (head.method == "HEAD") body = {};
  // Head and body in one write: sent apart, a body smaller than a segment would wait on the
  // peer's delayed acknowledgement. A shared body is copied for that only when it is small and
  // fits the budget; a larger one fills whole segments, which are acknowledged at once.
  const bool copied = shared && body.size() <= kJoinedBody && memory->TryTake(body.size());
  const size_t joined = !shared || copied ? body.size() : 0;
  out.append(body.substr(0, joined));
  body.remove_prefix(joined);
  // A body the handler made (and its copy) is counted while a peer takes its time to read it.
  BudgetHold made(memory.get(), shared ? 0 : response.body.size() + joined);
  const bool sent = channel->Write(out, limits.io_timeout_ms) &&
                    (body.empty() || channel->Write(body, limits.io_timeout_ms));
  if (copied) memory->Give(joined);
  return sent;
}

HttpServer::HttpServer(HttpHandler handler, HttpLimits limits) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->limits = limits;
  impl_->memory = std::make_unique<MemoryBudget>(limits.memory_budget);
}

MemoryBudget& HttpServer::memory() { return *impl_->memory; }

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(const std::vector<HttpEndpoint>& endpoints, std::vector<int>* ports,
                       std::string* error) {
  Impl& m = *impl_;
  if (m.started) {
    *error = "the server was started already";
    return false;
  }
  if (!m.waker.valid()) {
    *error = "cannot make the wake-up descriptor";
    return false;
  }
  auto fail = [&](const std::string& why) {
    m.ReleaseListeners();
    ports->clear();
    *error = why;
    return false;
  };
  ports->clear();
  for (const HttpEndpoint& e : endpoints) {
    std::string where = e.host + ":" + std::to_string(e.port);
    platform::SocketAddress address;
    std::vector<uint32_t> found;
    if (!platform::ParseIpv4(e.host, &address.ip)) {
      if (platform::LookupHostIpv4(e.host.c_str(), &found) != 0 || found.empty())
        return fail("cannot find the address of " + e.host);
      address.ip = found.front();
    }
    if (e.port < 0 || e.port > 65535) return fail("no such port: " + where);
    address.port = static_cast<uint16_t>(e.port);
    SocketHandle socket = platform::kInvalidSocket;
    if (platform::OpenSocket(platform::kAfInet, platform::kSockStream, platform::kIpprotoTcp,
                             &socket) != 0)
      return fail("cannot make a socket for " + where);
    m.listeners.push_back(socket);
    m.contexts.push_back(nullptr);
    platform::SocketAddress bound;
    if (platform::SetReuseAddress(socket, true) != 0 || platform::BindSocket(socket, address) != 0 ||
        platform::ListenSocket(socket, 512) != 0 || platform::GetLocalAddress(socket, &bound) != 0)
      return fail("cannot listen on " + where);
    if (e.tls != nullptr) {
      SSL_CTX_up_ref(e.tls);
      m.contexts.back() = e.tls;
    }
    ports->push_back(bound.port);
  }
  m.started = true;
  m.acceptor = std::thread([&m] { m.AcceptLoop(); });
  return true;
}

void HttpServer::Stop() {
  Impl& m = *impl_;
  if (!m.acceptor.joinable()) return;
  m.stopping.store(true);
  m.waker.Wake();
  m.acceptor.join();
  {
    // Wakes every connection out of its wait; the sockets stay open until their threads end.
    std::lock_guard<std::mutex> lock(m.mutex);
    for (auto& c : m.connections) platform::ShutdownSocket(c->socket, platform::ShutdownHow::kBoth);
  }
  m.Reap(true);
  m.ReleaseListeners();
}

}  // namespace qb7serv
