// TLS over a non-blocking socket, on OpenSSL: one connection, client or server, whose enciphered
// bytes move through the owner's socket calls. A call that would block lands in the owner's
// socket layer (which may have to watch readiness again) and the step answers "needs to read" or
// "needs to write"; the owner waits in its own way and calls again. The context (certificates,
// verification, protocol versions) is the owner's; this piece runs connections on it.
#ifndef OVALIN_LIBS_TLS_SOCKET_TLS_H_
#define OVALIN_LIBS_TLS_SOCKET_TLS_H_

#include <cstddef>
#include <cstdint>

#include "platform/socket.h"

struct ssl_st;
struct ssl_ctx_st;

namespace tls {

// Where a connection's enciphered bytes go.
class SocketIo {
 public:
  virtual ~SocketIo() = default;
  // Bytes moved (> 0); 0 when the peer closed its side (receive); -1 with the socket error in
  // *error (platform::kWsaeWouldBlock: nothing can move now).
  virtual int Send(const void* data, size_t length, int32_t* error) = 0;
  virtual int Receive(void* buffer, size_t length, int32_t* error) = 0;
};

// The platform's own calls on a socket handle (which never raise SIGPIPE).
class PlatformSocketIo final : public SocketIo {
 public:
  explicit PlatformSocketIo(platform::SocketHandle socket) : socket_(socket) {}
  int Send(const void* data, size_t length, int32_t* error) override;
  int Receive(void* buffer, size_t length, int32_t* error) override;

 private:
  platform::SocketHandle socket_;
};

// Starts the library once per process, with its error strings. False when it cannot start; then
// no connection can be made.
bool StartLibrary();

// The result kinds of a step: the library's own error kinds; 0 is success.
inline constexpr int kOk = 0;
inline constexpr int kProtocolError = 1;
inline constexpr int kWantRead = 2;
inline constexpr int kWantWrite = 3;
inline constexpr int kX509Lookup = 4;
inline constexpr int kSyscall = 5;
inline constexpr int kClosed = 6;

enum class Role { kClient, kServer };

class Connection {
 public:
  Connection() = default;
  ~Connection();  // Close
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Makes the connection on `context` in the state of `role`. False when one exists already or
  // the library cannot make one.
  bool Create(ssl_ctx_st* context, Role role);
  // Runs the connection over `io` (not owned; it must outlive the connection or Close). False
  // when there is no connection or it runs over something already.
  bool Attach(SocketIo* io);
  // Sends the closing alert when a handshake was done (without waiting for the peer's), frees
  // the connection and forgets the socket. Nothing to do without a connection.
  void Close();

  bool created() const { return ssl_ != nullptr; }
  bool attached() const { return ssl_ != nullptr && io_ != nullptr; }
  // The library's connection, for what the owner sets up or asks itself (host check, the
  // peer's certificate, modes). Null before Create.
  ssl_st* native() const { return ssl_; }

  // One handshake step: kOk, kWantRead / kWantWrite (the socket would block), or a failure kind.
  int Handshake();
  // Bytes moved (> 0); 0 with kClosed when the peer closed the connection; -1 with the kind.
  int Read(void* buffer, int length, int* kind);
  // Like Read, but the bytes stay for the next Read.
  int Peek(void* buffer, int length, int* kind);
  int Write(const void* data, int length, int* kind);

  // The error of the last failing socket call of a step (10035 when it would block), 0 if none.
  int32_t socket_error() const { return socket_error_; }
  // The peer closed its side of the socket.
  bool peer_closed() const { return peer_closed_; }

  // Internal: the socket adapter's calls.
  int SocketRead(void* buffer, int length, bool* retry);
  int SocketWrite(const void* data, int length, bool* retry);

 private:
  int Finish(int result, int* kind);

  ssl_st* ssl_ = nullptr;
  SocketIo* io_ = nullptr;
  int32_t socket_error_ = 0;
  bool peer_closed_ = false;
};

}  // namespace tls

#endif  // OVALIN_LIBS_TLS_SOCKET_TLS_H_
