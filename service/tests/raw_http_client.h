// A test client that writes request bytes exactly as given and reads answers one at a time,
// over one connection to 127.0.0.1.
#ifndef OVALIN_SERVICE_TESTS_RAW_HTTP_CLIENT_H_
#define OVALIN_SERVICE_TESTS_RAW_HTTP_CLIENT_H_

#include <cctype>
#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "platform/socket.h"

namespace qb7serv::testing {

struct RawReply {
  int status = 0;  // 0: no complete answer
  std::map<std::string, std::string> headers;  // upper-case names
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "<none>" : it->second;
  }
};

class RawHttpClient {
 public:
  // `from`: the local address to connect from (another of 127.0.0.0/8 looks like another peer).
  explicit RawHttpClient(int port, int timeout_ms = 5000, uint32_t from = 0)
      : timeout_ms_(timeout_ms) {
    if (platform::OpenSocket(platform::kAfInet, platform::kSockStream, platform::kIpprotoTcp,
                             &socket_) != 0)
      return;
    if (from != 0 && platform::BindSocket(socket_, platform::SocketAddress{from, 0}) != 0) return;
    platform::SocketAddress peer{0x7F000001, static_cast<uint16_t>(port)};
    int32_t rc = platform::ConnectSocket(socket_, peer);
    if (rc == platform::kWsaeWouldBlock && Wait(platform::kPollWritable))
      platform::TakeSocketError(socket_, &rc);
    connected_ = rc == 0;
  }
  ~RawHttpClient() {
    if (socket_ != platform::kInvalidSocket) platform::CloseSocket(socket_);
  }
  RawHttpClient(const RawHttpClient&) = delete;
  RawHttpClient& operator=(const RawHttpClient&) = delete;

  bool connected() const { return connected_; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      size_t count = 0;
      int32_t rc = platform::SendSocket(socket_, bytes.data(), bytes.size(), &count);
      if (rc == 0) {
        bytes.remove_prefix(count);
      } else if (rc != platform::kWsaeWouldBlock || !Wait(platform::kPollWritable)) {
        return false;
      }
    }
    return true;
  }

  // The next answer; status 0 when the connection ended or stalled before a whole one came.
  // A HEAD answer has no body whatever its Content-Length says: pass `head_request`.
  RawReply Read(bool head_request = false) {
    RawReply reply;
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return reply;
    std::string head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    size_t pos = head.find("\r\n");
    std::string status_line = head.substr(0, pos);
    if (status_line.rfind("HTTP/1.1 ", 0) != 0 || status_line.size() < 12) return reply;
    int status = std::stoi(status_line.substr(9, 3));
    for (pos += 2; pos < head.size();) {
      size_t eol = head.find("\r\n", pos);
      std::string line = head.substr(pos, eol - pos);
      pos = eol + 2;
      size_t colon = line.find(':');
      if (colon == std::string::npos) return reply;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      reply.headers[name] = line.substr(colon + 2);
    }
    size_t length = std::stoul(reply.Header("CONTENT-LENGTH") == "<none>"
                                   ? "0"
                                   : reply.Header("CONTENT-LENGTH"));
    if (head_request) length = 0;
    while (buffer_.size() < length)
      if (!Fill()) return reply;
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    reply.status = status;
    return reply;
  }

  // Whether the server closes the connection (reading nothing more) within the time-out.
  bool ClosedByServer() {
    while (Fill()) {
    }
    return closed_;
  }

 private:
  bool Wait(uint32_t events) {
    platform::PollItem item{socket_, events, 0};
    size_t ready = 0;
    bool woken = false;
    return platform::PollSockets(&item, 1, nullptr, timeout_ms_, &ready, &woken) == 0 &&
           ready > 0;
  }

  // Appends what arrives; false at the end of the data, on an error or a time-out.
  bool Fill() {
    char chunk[65536];
    for (;;) {
      size_t count = 0;
      int32_t rc = platform::ReceiveSocket(socket_, chunk, sizeof chunk, &count);
      if (rc == 0 && count > 0) {
        buffer_.append(chunk, count);
        return true;
      }
      if (rc == 0 || rc == platform::kWsaeConnReset) {
        closed_ = true;
        return false;
      }
      if (rc != platform::kWsaeWouldBlock || !Wait(platform::kPollReadable)) return false;
    }
  }

  platform::SocketHandle socket_ = platform::kInvalidSocket;
  int timeout_ms_;
  bool connected_ = false;
  bool closed_ = false;
  std::string buffer_;
};

}  // namespace qb7serv::testing

#endif  // OVALIN_SERVICE_TESTS_RAW_HTTP_CLIENT_H_
