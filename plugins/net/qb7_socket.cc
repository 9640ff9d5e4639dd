/*
 * Implements the plug-in's socket object over the platform socket calls, and the process-wide map
 * from handle to object, which its own mutex guards. An object becomes valid only by attaching a
 * handle (through Create, Accept or Attach): the handle goes into the map and the event service is
 * told the socket is open. After that, each state change is reported to the service (connecting,
 * connected, listening, closed) so that it knows what to poll for. A call that would block asks
 * the service to rearm the matching readiness bits. Close undoes an attach: it unbinds, forgets
 * and then closes the handle.
 */
#include "qb7_socket.h"

#include <new>

namespace qb7net {

using platform::SocketHandle;

// A function-local static, so the map is built on first use and then shared by every socket
// object.
SocketMap& SocketMap::Process() {
  static SocketMap map;
  return map;
}

int32_t SocketMap::Add(SocketHandle socket, QB7Socket* object) {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    // emplace leaves an existing entry in place, so a second Add of the same handle keeps the
    // first object mapped and answers the in-use code.
    if (!map_.emplace(socket, object).second) return platform::kWsaeAddrInUse;
  } catch (const std::bad_alloc&) {
    return kErrorNoMemory;
  }
  return 0;
}

void SocketMap::Remove(SocketHandle socket) {
  std::lock_guard<std::mutex> lock(mutex_);
  map_.erase(socket);
  // Swapping with a fresh map gives back the bucket storage once the last socket is gone; erase
  // alone keeps it.
  if (map_.empty()) std::unordered_map<SocketHandle, QB7Socket*>().swap(map_);
}

QB7Socket* SocketMap::Find(SocketHandle socket) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = map_.find(socket);
  return it == map_.end() ? nullptr : it->second;
}

size_t SocketMap::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_.size();
}

QB7Socket::QB7Socket(SocketEventService* service) : service_(service) {}

QB7Socket::~QB7Socket() { Close(); }

int QB7Socket::Fail(int32_t error) {
  platform::SetLastError(static_cast<uint32_t>(error));
  return -1;
}

int QB7Socket::Attach(SocketHandle socket) {
  if (valid()) return Fail(platform::kWsaeAddrInUse);
  if (socket == platform::kInvalidSocket) return Fail(platform::kWsaeNotSock);
  // The handle is stored only after Add succeeds, so a failed Add leaves this object unattached
  // and the map unchanged.
  int32_t error = SocketMap::Process().Add(socket, this);
  if (error != 0) return Fail(error);
  socket_ = socket;
  service_->SocketOpened(socket);
  return 0;
}

int QB7Socket::Create(int family, int type, int protocol) {
  if (valid()) return Fail(platform::kWsaeAddrInUse);
  SocketHandle socket = platform::kInvalidSocket;
  int32_t error = platform::OpenSocket(family, type, protocol, &socket);
  if (error != 0) return Fail(error);
  if (Attach(socket) != 0) {
    // The attach error is saved before CloseSocket, which may set a new last error, and then put
    // back so the caller learns why attaching failed.
    const uint32_t attach_error = platform::GetLastError();
    platform::CloseSocket(socket);
    platform::SetLastError(attach_error);
    return -1;
  }
  return 0;
}

int QB7Socket::Accept(QB7Socket* target, platform::SocketAddress* peer) {
  if (!valid() || target == nullptr) return Fail(platform::kWsaeNotSock);
  if (target->valid()) return Fail(platform::kWsaeAddrInUse);
  SocketHandle socket = platform::kInvalidSocket;
  int32_t error = platform::AcceptSocket(socket_, &socket, peer);
  // The accept bit is rearmed before returning, so the owner's event is set again when the next
  // connection is waiting.
  if (error == platform::kWsaeWouldBlock) service_->Rearm(socket_, kFdAccept);
  if (error != 0) return Fail(error);
  if (target->Attach(socket) != 0) {
    const uint32_t attach_error = platform::GetLastError();
    platform::CloseSocket(socket);
    platform::SetLastError(attach_error);
    return -1;
  }
  // The accepted socket is connected already, so its watch moves straight from idle to connected
  // through the target's service.
  target->service_->SocketConnected(socket);
  return 0;
}

int QB7Socket::Close() {
  if (!valid()) return 0;
  const SocketHandle socket = socket_;
  // A null event unbinds every event of the socket first, so the service thread stops reporting
  // for this handle.
  service_->EventSelect(socket, nullptr, 0);
  // Forgotten before the descriptor is given back: another thread may get the same number.
  service_->SocketClosed(socket);
  SocketMap::Process().Remove(socket);
  socket_ = platform::kInvalidSocket;
  int32_t error = platform::CloseSocket(socket);
  return error == 0 ? 0 : Fail(error);
}

int QB7Socket::EventSelect(platform::Handle event, uint32_t mask) {
  if (!valid()) return Fail(platform::kWsaeNotSock);
  return service_->EventSelect(socket_, event, mask);
}

int QB7Socket::EnumNetworkEvents(platform::Handle event, NetworkEvents* out) {
  if (!valid()) return Fail(platform::kWsaeNotSock);
  return service_->EnumNetworkEvents(socket_, event, out);
}

int QB7Socket::Bind(const platform::SocketAddress& local) {
  if (!valid()) return Fail(platform::kWsaeNotSock);
  int32_t error = platform::BindSocket(socket_, local);
  return error == 0 ? 0 : Fail(error);
}

int QB7Socket::Connect(const platform::SocketAddress& peer) {
  if (!valid()) return Fail(platform::kWsaeNotSock);
  int32_t error = platform::ConnectSocket(socket_, peer);
  if (error == 0) {
    service_->SocketConnected(socket_);
    return 0;
  }
  // While a non-blocking connect is under way, the watch switches to connecting and the service
  // polls for writability to learn how it ended. The caller still gets -1 with the would-block
  // code.
  if (error == platform::kWsaeWouldBlock) service_->SocketConnecting(socket_);
  return Fail(error);
}

int QB7Socket::Listen(int backlog) {
  if (!valid()) return Fail(platform::kWsaeNotSock);
  int32_t error = platform::ListenSocket(socket_, backlog);
  if (error != 0) return Fail(error);
  service_->SocketListening(socket_);
  return 0;
}

int QB7Socket::Send(const void* data, size_t length) {
  if (!valid()) return Fail(platform::kWsaeNotSock);
  size_t count = 0;
  int32_t error = platform::SendSocket(socket_, data, length, &count);
  if (error == platform::kWsaeWouldBlock) service_->Rearm(socket_, kFdWrite);
  if (error != 0) return Fail(error);
  return static_cast<int>(count);
}

int QB7Socket::Receive(void* buffer, size_t length) {
  if (!valid()) return Fail(platform::kWsaeNotSock);
  size_t count = 0;
  int32_t error = platform::ReceiveSocket(socket_, buffer, length, &count);
  // Both read and out-of-band are asked for; the service adds only the bits the socket's selected
  // mask contains.
  if (error == platform::kWsaeWouldBlock) service_->Rearm(socket_, kFdRead | kFdOob);
  if (error != 0) return Fail(error);
  return static_cast<int>(count);
}

int QB7Socket::Peek(void* buffer, size_t length) {
  if (!valid()) return Fail(platform::kWsaeNotSock);
  size_t count = 0;
  int32_t error = platform::PeekSocket(socket_, buffer, length, &count);
  if (error == platform::kWsaeWouldBlock) service_->Rearm(socket_, kFdRead | kFdOob);
  if (error != 0) return Fail(error);
  return static_cast<int>(count);
}

int QB7Socket::Shutdown(platform::ShutdownHow how) {
  if (!valid()) return Fail(platform::kWsaeNotSock);
  int32_t error = platform::ShutdownSocket(socket_, how);
  return error == 0 ? 0 : Fail(error);
}

int QB7Socket::GetLocalAddress(platform::SocketAddress* local) {
  if (!valid()) return Fail(platform::kWsaeNotSock);
  int32_t error = platform::GetLocalAddress(socket_, local);
  return error == 0 ? 0 : Fail(error);
}

}  // namespace qb7net
