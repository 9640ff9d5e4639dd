// Non-blocking IPv4 TCP sockets, poll() with an eventfd wake-up, and getaddrinfo lookups.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "eintr.h"
#include "platform/socket.h"

namespace platform {
namespace {

// Fields the code does not set are zeroed by memset. The address and port in SocketAddress are
// kept in host byte order and are swapped to network order here.
sockaddr_in ToSockaddr(const SocketAddress& address) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address.ip);
  sa.sin_port = htons(address.port);
  return sa;
}

SocketAddress FromSockaddr(const sockaddr_in& sa) {
  return SocketAddress{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

// Must be called right after the failing system call, before anything else can overwrite errno.
int32_t LastErrno() { return SocketErrorFromErrno(errno); }

// Each entry pairs one of this library's poll flags with its native poll() bit. Both conversions
// below walk this one table, so a flag with no entry is dropped in both directions.
constexpr struct {
  uint32_t ours;
  short native;
} kPollBits[] = {
    {kPollReadable, POLLIN},  {kPollPriority, POLLPRI}, {kPollWritable, POLLOUT},
    {kPollError, POLLERR},    {kPollHangUp, POLLHUP},   {kPollPeerClosed, POLLRDHUP},
    {kPollInvalid, POLLNVAL},
};

short ToNativePoll(uint32_t events) {
  short native = 0;
  for (const auto& bit : kPollBits) {
    if (events & bit.ours) native = static_cast<short>(native | bit.native);
  }
  return native;
}

uint32_t FromNativePoll(short native) {
  uint32_t events = 0;
  for (const auto& bit : kPollBits) {
    if (native & bit.native) events |= bit.ours;
  }
  return events;
}

}  // namespace

// Maps errno to the Winsock-style codes this library returns. 0 stays 0, both EACCES and EPERM
// become kWsaeAcces, and any errno not listed becomes kWsaSysCallFailure.
int32_t SocketErrorFromErrno(int err) {
  switch (err) {
    case 0: return 0;
    case EINTR: return kWsaeIntr;
    case EBADF: return kWsaeBadf;
    case EACCES:
    case EPERM: return kWsaeAcces;
    case EFAULT: return kWsaeFault;
    case EINVAL: return kWsaeInval;
    case EMFILE:
    case ENFILE: return kWsaeMfile;
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EAGAIN: return kWsaeWouldBlock;
    case EINPROGRESS: return kWsaeInProgress;
    case EALREADY: return kWsaeAlready;
    case ENOTSOCK: return kWsaeNotSock;
    case EDESTADDRREQ: return kWsaeDestAddrReq;
    case EMSGSIZE: return kWsaeMsgSize;
    case EPROTOTYPE: return kWsaeProtoType;
    case ENOPROTOOPT: return kWsaeNoProtoOpt;
    case EPROTONOSUPPORT: return kWsaeProtoNoSupport;
    case ESOCKTNOSUPPORT: return kWsaeSocktNoSupport;
    case EOPNOTSUPP: return kWsaeOpNotSupp;
    case EPFNOSUPPORT: return kWsaePfNoSupport;
    case EAFNOSUPPORT: return kWsaeAfNoSupport;
    case EADDRINUSE: return kWsaeAddrInUse;
    case EADDRNOTAVAIL: return kWsaeAddrNotAvail;
    case ENETDOWN: return kWsaeNetDown;
    case ENETUNREACH: return kWsaeNetUnreach;
    case ENETRESET: return kWsaeNetReset;
    case ECONNABORTED: return kWsaeConnAborted;
    // A send after the connection went away: the peer reset or closed it.
    case EPIPE:
    case ECONNRESET: return kWsaeConnReset;
    case ENOBUFS: return kWsaeNoBufs;
    case EISCONN: return kWsaeIsConn;
    case ENOTCONN: return kWsaeNotConn;
    case ESHUTDOWN: return kWsaeShutdown;
    case ETOOMANYREFS: return kWsaeTooManyRefs;
    case ETIMEDOUT: return kWsaeTimedOut;
    case ECONNREFUSED: return kWsaeConnRefused;
    case ELOOP: return kWsaeLoop;
    case ENAMETOOLONG: return kWsaeNameTooLong;
    case EHOSTDOWN: return kWsaeHostDown;
    case EHOSTUNREACH: return kWsaeHostUnreach;
    case ENOTEMPTY: return kWsaeNotEmpty;
    case EUSERS: return kWsaeUsers;
    case EDQUOT: return kWsaeDquot;
    case ESTALE: return kWsaeStale;
    case EREMOTE: return kWsaeRemote;
    case ENOMEM: return kWsaNotEnoughMemory;
    default: return kWsaSysCallFailure;
  }
}

bool ParseIpv4(std::string_view text, uint32_t* ip) {
  if (text.empty() || text.size() > 15) return false;
  char buffer[16];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  in_addr address;
  if (inet_pton(AF_INET, buffer, &address) != 1) return false;
  if (ip != nullptr) *ip = ntohl(address.s_addr);
  return true;
}

std::string FormatIpv4(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." +
         std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF);
}

// Only IPv4 TCP stream sockets are supported; protocol may be 0 or TCP. Sockets are created
// non-blocking and close-on-exec. On failure *out stays kInvalidSocket.
int32_t OpenSocket(int family, int type, int protocol, SocketHandle* out) {
  *out = kInvalidSocket;
  if (family != kAfInet) return kWsaeAfNoSupport;
  if (type != kSockStream) return kWsaeSocktNoSupport;
  if (protocol != 0 && protocol != kIpprotoTcp) return kWsaeProtoNoSupport;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return LastErrno();
  *out = fd;
  return 0;
}

int32_t CloseSocket(SocketHandle socket) {
  // An interrupted close is reported as success, not as an error.
  if (::close(socket) != 0 && errno != EINTR) return LastErrno();
  return 0;
}

int32_t BindSocket(SocketHandle socket, const SocketAddress& local) {
  sockaddr_in sa = ToSockaddr(local);
  if (::bind(socket, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return LastErrno();
  return 0;
}

int32_t SetReuseAddress(SocketHandle socket, bool on) {
  int value = on ? 1 : 0;
  if (::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value)) != 0)
    return LastErrno();
  return 0;
}

int32_t ConnectSocket(SocketHandle socket, const SocketAddress& peer) {
  sockaddr_in sa = ToSockaddr(peer);
  // Not retried on EINTR: an interrupted connect goes on in the background, like EINPROGRESS.
  if (::connect(socket, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) return 0;
  // The caller sees kWsaeWouldBlock for a connect still under way. Completion shows up as
  // writability in poll, and the outcome can be read with TakeSocketError.
  if (errno == EINPROGRESS || errno == EINTR) return kWsaeWouldBlock;
  return LastErrno();
}

int32_t ListenSocket(SocketHandle socket, int backlog) {
  if (::listen(socket, backlog) != 0) return LastErrno();
  return 0;
}

int32_t AcceptSocket(SocketHandle socket, SocketHandle* out, SocketAddress* peer) {
  *out = kInvalidSocket;
  sockaddr_in sa;
  socklen_t length = sizeof(sa);
  // The accepted socket is given non-blocking and close-on-exec flags here rather than relying on
  // them carrying over from the listening socket.
  int fd = internal::RetryOnEintr([&] {
    return ::accept4(socket, reinterpret_cast<sockaddr*>(&sa), &length,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
  });
  if (fd < 0) return LastErrno();
  *out = fd;
  if (peer != nullptr) *peer = FromSockaddr(sa);
  return 0;
}

int32_t SendSocket(SocketHandle socket, const void* data, size_t length, size_t* count) {
  *count = 0;
  // MSG_NOSIGNAL stops a send to a closed peer from raising SIGPIPE. The call fails with EPIPE,
  // which maps to kWsaeConnReset. *count may be less than length.
  ssize_t n = internal::RetryOnEintr([&] { return ::send(socket, data, length, MSG_NOSIGNAL); });
  if (n < 0) return LastErrno();
  *count = static_cast<size_t>(n);
  return 0;
}

// A result of 0 with count 0 means the peer shut down its sending side, or that length was 0.
int32_t ReceiveSocket(SocketHandle socket, void* buffer, size_t length, size_t* count) {
  *count = 0;
  ssize_t n = internal::RetryOnEintr([&] { return ::recv(socket, buffer, length, 0); });
  if (n < 0) return LastErrno();
  *count = static_cast<size_t>(n);
  return 0;
}

// MSG_PEEK leaves the bytes queued, so the next receive returns them again.
int32_t PeekSocket(SocketHandle socket, void* buffer, size_t length, size_t* count) {
  *count = 0;
  ssize_t n = internal::RetryOnEintr([&] { return ::recv(socket, buffer, length, MSG_PEEK); });
  if (n < 0) return LastErrno();
  *count = static_cast<size_t>(n);
  return 0;
}

int32_t ShutdownSocket(SocketHandle socket, ShutdownHow how) {
  // Any value other than kReceive or kSend shuts down both directions.
  int native = how == ShutdownHow::kReceive ? SHUT_RD
               : how == ShutdownHow::kSend  ? SHUT_WR
                                            : SHUT_RDWR;
  if (::shutdown(socket, native) != 0) return LastErrno();
  return 0;
}

int32_t GetLocalAddress(SocketHandle socket, SocketAddress* local) {
  sockaddr_in sa;
  socklen_t length = sizeof(sa);
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&sa), &length) != 0) return LastErrno();
  // A socket that is not IPv4 is rejected instead of being read as a sockaddr_in.
  if (sa.sin_family != AF_INET) return kWsaeAfNoSupport;
  *local = FromSockaddr(sa);
  return 0;
}

int32_t TakeSocketError(SocketHandle socket, int32_t* error) {
  *error = 0;
  int value = 0;
  socklen_t length = sizeof(value);
  // Reading SO_ERROR also clears the pending error. A healthy socket yields 0.
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &value, &length) != 0) return LastErrno();
  *error = SocketErrorFromErrno(value);
  return 0;
}

// A failed eventfd leaves fd_ negative. Wake then does nothing and PollSockets ignores the waker.
PollWaker::PollWaker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PollWaker::~PollWaker() {
  if (fd_ >= 0) ::close(fd_);
}

// Each write adds 1 to the eventfd counter. Several wakes before one poll merge into a single
// wake-up, because PollSockets reads the whole counter at once.
void PollWaker::Wake() {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  // EAGAIN means the counter is already full: the poll will see it anyway.
  (void)internal::RetryOnEintr([&] { return ::write(fd_, &one, sizeof(one)); });
}

// Items whose events are 0 are not polled, and their revents are cleared. *ready counts the items
// with any returned event; the waker is never counted.
int32_t PollSockets(PollItem* items, size_t count, PollWaker* waker, int timeout_ms, size_t* ready,
                    bool* woken) {
  *ready = 0;
  if (woken != nullptr) *woken = false;
  std::vector<pollfd> fds;
  std::vector<size_t> index;
  try {
    // Reserving up front keeps the push_back calls below from throwing, so the only allocation
    // failure is handled here.
    fds.reserve(count + 1);
    index.reserve(count);
  } catch (const std::bad_alloc&) {
    return kWsaNotEnoughMemory;
  }
  for (size_t i = 0; i < count; ++i) {
    items[i].revents = 0;
    if (items[i].events == 0) continue;
    fds.push_back(pollfd{items[i].socket, ToNativePoll(items[i].events), 0});
    index.push_back(i);
  }
  // The waker is appended last, so fds.back() is its entry and the first index.size() entries
  // match items in order.
  const bool use_waker = waker != nullptr && waker->fd_ >= 0;
  if (use_waker) fds.push_back(pollfd{waker->fd_, POLLIN, 0});
  if (fds.empty() && timeout_ms < 0) return kWsaeInval;  // would sleep for ever

  int n = ::poll(fds.data(), fds.size(), timeout_ms);
  // An interrupted poll returns success with nothing ready, the same as a timeout.
  if (n < 0) return errno == EINTR ? 0 : LastErrno();
  for (size_t k = 0; k < index.size(); ++k) {
    if (fds[k].revents == 0) continue;
    items[index[k]].revents = FromNativePoll(fds[k].revents);
    ++*ready;
  }
  if (use_waker && (fds.back().revents & POLLIN)) {
    // Reading an eventfd returns its counter and resets it to zero, so the waker stops being
    // readable until the next Wake.
    uint64_t value = 0;
    (void)internal::RetryOnEintr([&] { return ::read(waker->fd_, &value, sizeof(value)); });
    if (woken != nullptr) *woken = true;
  }
  return 0;
}

// Only IPv4 addresses are collected, in the order getaddrinfo returns them. A null or empty name
// gives kWsaeInval.
int32_t LookupHostIpv4(const char* name, std::vector<uint32_t>* addresses) {
  addresses->clear();
  if (name == nullptr || name[0] == '\0') return kWsaeInval;
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  int rc = ::getaddrinfo(name, nullptr, &hints, &result);
  switch (rc) {
    case 0: break;
    case EAI_NONAME: return kWsaHostNotFound;
    case EAI_AGAIN: return kWsaTryAgain;
    case EAI_NODATA:
    case EAI_ADDRFAMILY: return kWsaNoData;
    case EAI_MEMORY: return kWsaNotEnoughMemory;
    case EAI_SYSTEM: return SocketErrorFromErrno(errno);
    default: return kWsaNoRecovery;
  }
  int32_t error = 0;
  try {
    for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
      uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
      bool seen = false;
      // Duplicate addresses are dropped, keeping the first occurrence. Each check is a linear scan
      // of the addresses kept so far.
      for (uint32_t known : *addresses) seen = seen || known == ip;
      if (!seen) addresses->push_back(ip);
    }
  } catch (const std::bad_alloc&) {
    error = kWsaNotEnoughMemory;
  }
  ::freeaddrinfo(result);
  // A successful lookup that yields no IPv4 address is reported as kWsaNoData, so success always
  // comes with at least one address.
  if (error == 0 && addresses->empty()) error = kWsaNoData;
  return error;
}

}  // namespace platform
