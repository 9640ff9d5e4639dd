// Non-blocking IPv4 TCP sockets, readiness polling with a wake-up, and host-name lookups, with
// errors in the Windows Sockets numbering that the network plug-in documents.
//
// Every socket made here is non-blocking and close-on-exec; sends never raise SIGPIPE. Every
// operation answers 0 on success or a socket error number (kWsae*, or 8 when memory ran out);
// none of them touches the thread's last error, which the caller sets as its contract says.
// Addresses are IPv4, address and port in host byte order (127.0.0.1 is 0x7F000001).
#ifndef OVALIN_PLATFORM_SOCKET_H_
#define OVALIN_PLATFORM_SOCKET_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;

// Socket error numbers.
inline constexpr int32_t kWsaInvalidHandle = 6;
inline constexpr int32_t kWsaNotEnoughMemory = 8;
inline constexpr int32_t kWsaeIntr = 10004;
inline constexpr int32_t kWsaeBadf = 10009;
inline constexpr int32_t kWsaeAcces = 10013;
inline constexpr int32_t kWsaeFault = 10014;
inline constexpr int32_t kWsaeInval = 10022;
inline constexpr int32_t kWsaeMfile = 10024;
inline constexpr int32_t kWsaeWouldBlock = 10035;
inline constexpr int32_t kWsaeInProgress = 10036;
inline constexpr int32_t kWsaeAlready = 10037;
inline constexpr int32_t kWsaeNotSock = 10038;
inline constexpr int32_t kWsaeDestAddrReq = 10039;
inline constexpr int32_t kWsaeMsgSize = 10040;
inline constexpr int32_t kWsaeProtoType = 10041;
inline constexpr int32_t kWsaeNoProtoOpt = 10042;
inline constexpr int32_t kWsaeProtoNoSupport = 10043;
inline constexpr int32_t kWsaeSocktNoSupport = 10044;
inline constexpr int32_t kWsaeOpNotSupp = 10045;
inline constexpr int32_t kWsaePfNoSupport = 10046;
inline constexpr int32_t kWsaeAfNoSupport = 10047;
inline constexpr int32_t kWsaeAddrInUse = 10048;
inline constexpr int32_t kWsaeAddrNotAvail = 10049;
inline constexpr int32_t kWsaeNetDown = 10050;
inline constexpr int32_t kWsaeNetUnreach = 10051;
inline constexpr int32_t kWsaeNetReset = 10052;
inline constexpr int32_t kWsaeConnAborted = 10053;
inline constexpr int32_t kWsaeConnReset = 10054;
inline constexpr int32_t kWsaeNoBufs = 10055;
inline constexpr int32_t kWsaeIsConn = 10056;
inline constexpr int32_t kWsaeNotConn = 10057;
inline constexpr int32_t kWsaeShutdown = 10058;
inline constexpr int32_t kWsaeTooManyRefs = 10059;
inline constexpr int32_t kWsaeTimedOut = 10060;
inline constexpr int32_t kWsaeConnRefused = 10061;
inline constexpr int32_t kWsaeLoop = 10062;
inline constexpr int32_t kWsaeNameTooLong = 10063;
inline constexpr int32_t kWsaeHostDown = 10064;
inline constexpr int32_t kWsaeHostUnreach = 10065;
inline constexpr int32_t kWsaeNotEmpty = 10066;
inline constexpr int32_t kWsaeProcLim = 10067;
inline constexpr int32_t kWsaeUsers = 10068;
inline constexpr int32_t kWsaeDquot = 10069;
inline constexpr int32_t kWsaeStale = 10070;
inline constexpr int32_t kWsaeRemote = 10071;
inline constexpr int32_t kWsaSysCallFailure = 10107;
inline constexpr int32_t kWsaHostNotFound = 11001;
inline constexpr int32_t kWsaTryAgain = 11002;
inline constexpr int32_t kWsaNoRecovery = 11003;
inline constexpr int32_t kWsaNoData = 11004;

// The one mapping from errno values to socket error numbers (kWsaSysCallFailure for a value
// with no counterpart).
int32_t SocketErrorFromErrno(int err);

// Address family, socket type and protocol numbers of the socket interface.
inline constexpr int kAfInet = 2;
inline constexpr int kSockStream = 1;
inline constexpr int kIpprotoTcp = 6;

struct SocketAddress {
  uint32_t ip = 0;
  uint16_t port = 0;
};

// Dotted-quad text ("127.0.0.1") only; false for anything else, names included.
bool ParseIpv4(std::string_view text, uint32_t* ip);
std::string FormatIpv4(uint32_t ip);

// A new non-blocking, close-on-exec socket. Only kAfInet is offered (kWsaeAfNoSupport else).
int32_t OpenSocket(int family, int type, int protocol, SocketHandle* out);
// Closes the descriptor (never retried: Linux releases it even when close reports EINTR).
int32_t CloseSocket(SocketHandle socket);
int32_t BindSocket(SocketHandle socket, const SocketAddress& local);
// Lets a listening socket bind its port again while connections of an earlier one linger.
int32_t SetReuseAddress(SocketHandle socket, bool on);
// 0 when connected at once; kWsaeWouldBlock while the connection is being made (readiness for
// writing, or an error or hang-up, tells the end; TakeSocketError then gives its result).
int32_t ConnectSocket(SocketHandle socket, const SocketAddress& peer);
int32_t ListenSocket(SocketHandle socket, int backlog);
// The accepted socket is non-blocking and close-on-exec as well. `peer` may be null.
int32_t AcceptSocket(SocketHandle socket, SocketHandle* out, SocketAddress* peer);
// Bytes moved in *count; kWsaeWouldBlock when nothing could move now. A receive of 0 bytes
// with result 0 means the peer closed its side.
int32_t SendSocket(SocketHandle socket, const void* data, size_t length, size_t* count);
int32_t ReceiveSocket(SocketHandle socket, void* buffer, size_t length, size_t* count);
// Like ReceiveSocket, but the bytes stay queued for the next receive.
int32_t PeekSocket(SocketHandle socket, void* buffer, size_t length, size_t* count);

enum class ShutdownHow { kReceive = 0, kSend = 1, kBoth = 2 };
int32_t ShutdownSocket(SocketHandle socket, ShutdownHow how);
int32_t GetLocalAddress(SocketHandle socket, SocketAddress* local);
// The socket's pending error (0 when none) in *error, cleared in the socket.
int32_t TakeSocketError(SocketHandle socket, int32_t* error);

// ---- Readiness ------------------------------------------------------------------------------

enum PollEvents : uint32_t {
  kPollReadable = 0x01,  // data, a connection to accept, or the end of the peer's data
  kPollPriority = 0x02,  // out-of-band data
  kPollWritable = 0x04,
  kPollError = 0x08,       // always reported
  kPollHangUp = 0x10,      // always reported: both directions are closed
  kPollPeerClosed = 0x20,  // the peer closed its sending side
  kPollInvalid = 0x40,     // always reported: not an open descriptor
};

struct PollItem {
  SocketHandle socket = kInvalidSocket;
  uint32_t events = 0;   // what to wait for
  uint32_t revents = 0;  // what happened
};

// Wakes a thread blocked in PollSockets from any thread. Wakes that come before the poll are
// kept until a poll sees them.
class PollWaker {
 public:
  PollWaker();
  ~PollWaker();
  PollWaker(const PollWaker&) = delete;
  PollWaker& operator=(const PollWaker&) = delete;

  // False when the descriptor could not be made.
  bool valid() const { return fd_ >= 0; }
  void Wake();

 private:
  friend int32_t PollSockets(PollItem* items, size_t count, PollWaker* waker, int timeout_ms,
                             size_t* ready, bool* woken);
  int fd_ = -1;
};

// Waits up to `timeout_ms` (-1: no limit) until an item is ready or `waker` (may be null) is
// woken. *ready: the number of items with revents; *woken: whether the waker was woken (its
// wakes are consumed). Items with no events are left out of the wait.
int32_t PollSockets(PollItem* items, size_t count, PollWaker* waker, int timeout_ms, size_t* ready,
                    bool* woken);

// ---- Host names ----------------------------------------------------------------------------

// The IPv4 addresses of `name` (resolver order), blocking until the resolver answers: run it on
// a thread of its own. Errors: kWsaHostNotFound, kWsaTryAgain, kWsaNoRecovery, kWsaNoData,
// kWsaNotEnoughMemory, kWsaeInval for a null or empty name.
int32_t LookupHostIpv4(const char* name, std::vector<uint32_t>* addresses);

}  // namespace platform

#endif  // OVALIN_PLATFORM_SOCKET_H_
