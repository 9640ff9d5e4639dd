// The socket object of the network plug-in and the process-wide map from socket handle to
// object. Every socket is non-blocking; the object keeps the event service told of what its
// socket does, so that readiness is reported again when a call would block.
//
// Operations answer 0 (or a byte count) on success and -1 on failure with the code in the
// thread's last error (platform::GetLastError). One thread uses an object at a time.
#ifndef OVALIN_PLUGINS_NET_QB7_SOCKET_H_
#define OVALIN_PLUGINS_NET_QB7_SOCKET_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "platform/kernel_objects.h"
#include "platform/socket.h"
#include "socket_events.h"

namespace qb7net {

class QB7Socket;

// Socket handle -> object, one per process.
class SocketMap {
 public:
  static SocketMap& Process();
  // 0, 10048 when the handle is mapped already, 8 when memory ran out.
  int32_t Add(platform::SocketHandle socket, QB7Socket* object);
  void Remove(platform::SocketHandle socket);
  QB7Socket* Find(platform::SocketHandle socket);
  size_t size();

 private:
  std::mutex mutex_;
  std::unordered_map<platform::SocketHandle, QB7Socket*> map_;
};

class QB7Socket {
 public:
  explicit QB7Socket(SocketEventService* service = &SocketEventService::Process());
  ~QB7Socket();  // closes the socket
  QB7Socket(const QB7Socket&) = delete;
  QB7Socket& operator=(const QB7Socket&) = delete;

  platform::SocketHandle handle() const { return socket_; }
  bool valid() const { return socket_ != platform::kInvalidSocket; }
  SocketEventService* service() const { return service_; }

  // Takes `socket` over: 10048 when a socket is held or the handle is mapped already, 10038 for
  // the invalid handle.
  int Attach(platform::SocketHandle socket);
  // A new socket, attached (10048 when one is held; closed again when attaching fails).
  int Create(int family = platform::kAfInet, int type = platform::kSockStream, int protocol = 0);
  // Accepts a connection on this listening socket and attaches it to `target`.
  int Accept(QB7Socket* target, platform::SocketAddress* peer = nullptr);
  // Unbinds every event of the socket, closes it and forgets it. 0 when no socket is held.
  int Close();

  int EventSelect(platform::Handle event, uint32_t mask);
  int EnumNetworkEvents(platform::Handle event, NetworkEvents* out);

  int Bind(const platform::SocketAddress& local);
  // -1 with 10035 while the connection is being made (the connect bit tells the end).
  int Connect(const platform::SocketAddress& peer);
  int Listen(int backlog);
  // Bytes moved; -1 with 10035 when nothing can move now.
  int Send(const void* data, size_t length);
  int Receive(void* buffer, size_t length);
  int Peek(void* buffer, size_t length);
  int Shutdown(platform::ShutdownHow how);
  int GetLocalAddress(platform::SocketAddress* local);

 private:
  int Fail(int32_t error);

  SocketEventService* const service_;
  platform::SocketHandle socket_ = platform::kInvalidSocket;
};

}  // namespace qb7net

#endif  // OVALIN_PLUGINS_NET_QB7_SOCKET_H_
