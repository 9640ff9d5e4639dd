// The socket event service: readiness of sockets delivered through manual-reset events, with
// the readiness bits and their error codes kept until the owner collects them, and host-name
// lookups that signal an event when they finish.
//
// One notification thread watches the bound sockets with poll() and is woken through the
// platform's poll waker whenever what it must watch changes. Readiness works like the window-
// message notification of the socket interface it stands in for: after a bit has been reported,
// that bit is watched again only when the owner's next call for it would block (receive for
// read, send for write, accept for accept; see Rearm), or when the socket is selected anew;
// connect and close are reported once. The recorded bits accumulate in the event's entry until
// EnumNetworkEvents takes them, so a report that arrives before the owner waits is never lost.
//
// The thread runs only while the service has an event or lookup entry: it starts with the
// first event select with a mask (or the first lookup) and ends when the last entry goes.
//
// Every operation answers its result and, on failure, leaves the code in the thread's last
// error (platform::SetLastError), in the socket error numbering. All operations are
// thread-safe.
#ifndef OVALIN_PLUGINS_NET_SOCKET_EVENTS_H_
#define OVALIN_PLUGINS_NET_SOCKET_EVENTS_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/kernel_objects.h"
#include "platform/socket.h"

namespace qb7net {

// Readiness bits and the slot of each one's error code.
inline constexpr uint32_t kFdRead = 0x01;
inline constexpr uint32_t kFdWrite = 0x02;
inline constexpr uint32_t kFdOob = 0x04;
inline constexpr uint32_t kFdAccept = 0x08;
inline constexpr uint32_t kFdConnect = 0x10;
inline constexpr uint32_t kFdClose = 0x20;
inline constexpr int kFdReadBit = 0;
inline constexpr int kFdWriteBit = 1;
inline constexpr int kFdOobBit = 2;
inline constexpr int kFdAcceptBit = 3;
inline constexpr int kFdConnectBit = 4;
inline constexpr int kFdCloseBit = 5;
inline constexpr int kFdMaxEvents = 10;

// What EnumNetworkEvents hands out.
struct NetworkEvents {
  uint32_t network_events = 0;
  int32_t error_code[kFdMaxEvents] = {};
};

// The layer's own codes (besides the socket errors of platform/socket.h).
inline constexpr int32_t kErrorUnknownEvent = 6;  // not an event of this service
inline constexpr int32_t kErrorNoMemory = 8;

class SocketEventService {
 public:
  static constexpr uint32_t kFirstNumber = 1025;
  static constexpr uint32_t kLastNumber = 33791;

  // Notification numbers are handed out from `first_number` to `last_number` inclusive; tests
  // make services with a small range.
  explicit SocketEventService(uint32_t first_number = kFirstNumber,
                              uint32_t last_number = kLastNumber);
  // Stops the thread (forced) and waits for running lookups; closes every event left.
  ~SocketEventService();
  SocketEventService(const SocketEventService&) = delete;
  SocketEventService& operator=(const SocketEventService&) = delete;

  // The process's service.
  static SocketEventService& Process();

  // ---- Events ----
  // A manual-reset, non-signalled event with an empty entry; null with error 8.
  platform::Handle CreateEvent();
  // Removes the entry and closes the handle; false with error 6 when unknown. The thread stops
  // when this was the last entry.
  bool CloseEvent(platform::Handle event);
  // Binds (mask != 0) or unbinds (mask == 0) `event` to `socket`; with a null event unbinds
  // every event of the socket. All events of one socket share one notification number and the
  // socket is watched for the union of their masks. 0, or -1 with the error (6 unknown event,
  // 10059 no free number, 8 or 10107 when the thread cannot run).
  int EventSelect(platform::SocketHandle socket, platform::Handle event, uint32_t mask);
  // Copies the recorded bits and errors out, clears them and resets the event. 0, or -1 with
  // 6 (unknown event) or 10038 (the event is bound to another socket; nothing is cleared).
  int EnumNetworkEvents(platform::SocketHandle socket, platform::Handle event, NetworkEvents* out);

  // ---- What the socket object tells about its socket ----
  // A new socket (not connected), a connect under way, a listening socket, and the end of the
  // socket (its watch is forgotten; the descriptor may be reused afterwards).
  void SocketOpened(platform::SocketHandle socket);
  void SocketConnecting(platform::SocketHandle socket);
  void SocketConnected(platform::SocketHandle socket);
  void SocketListening(platform::SocketHandle socket);
  void SocketClosed(platform::SocketHandle socket);
  // The owner's call for `bits` would block: watch them again.
  void Rearm(platform::SocketHandle socket, uint32_t bits);

  // ---- Host lookups ----
  // Starts looking `name` up; the event is signalled when it ends, the IPv4 addresses (4 bytes
  // each, host byte order) having been written to `buffer`. Null with the error on failure
  // (8 when no number is free or memory ran out).
  platform::Handle StartLookup(const char* name, void* buffer, int32_t length);
  // The lookup's error (0 on success; 10055 with the needed length when the buffer was too
  // small) and the length written; resets the event. 0, or -1 with 6 when unknown.
  int LookupResult(platform::Handle event, int32_t* error, int32_t* length);
  // Forgets the lookup (a running one ends unseen); the caller still closes the event with
  // platform::CloseHandle. 0, or -1 with 6 when unknown.
  int CancelLookup(platform::Handle event);

  // Stops the thread when forced or when no entry is left.
  void StopThread(bool forced);

  // ---- For tests ----
  bool ThreadRunning();
  // The notification number of the event's binding; 0 when unbound or unknown.
  uint32_t NumberOf(platform::Handle event);

 private:
  enum class SocketState { kIdle, kConnecting, kConnected, kListening };

  struct EventEntry {
    platform::SocketHandle socket = platform::kInvalidSocket;
    uint32_t number = 0;
    uint32_t mask = 0;
    NetworkEvents recorded;
  };
  // What the thread knows of one socket.
  struct SocketWatch {
    SocketState state = SocketState::kConnected;  // a socket we were not told of is used as is
    uint64_t serial = 0;  // tells a reused descriptor from the one a poll result was for
    uint32_t number = 0;
    uint32_t mask = 0;   // union of the masks of its bound entries
    uint32_t armed = 0;  // bits watched now
    std::vector<platform::Handle> entries;
  };
  struct LookupTask;
  struct LookupEntry {
    platform::Handle event = nullptr;
    std::shared_ptr<LookupTask> task;
    void* buffer = nullptr;
    int32_t buffer_length = 0;
    int32_t error = 0;
    int32_t length = 0;
  };

  // REQUIRES: service_mutex_ held.
  int32_t EnsureThreadLocked();
  void StopThreadLocked(bool forced);
  void StopIfIdle();
  // REQUIRES: table_mutex_ held.
  bool IdleLocked() const { return events_.empty() && lookups_.empty(); }
  SocketWatch& WatchLocked(platform::SocketHandle socket);
  void UnbindLocked(platform::Handle event, EventEntry& entry);
  int32_t SelectLocked(platform::SocketHandle socket, platform::Handle event, uint32_t mask);
  void RegisterLocked(SocketWatch& watch);
  static uint32_t PollEventsFor(const SocketWatch& watch);
  int32_t FreeNumberLocked(uint32_t* number) const;
  void FireLocked(SocketWatch& watch, uint32_t bit, int bit_index, int32_t error);
  void ReapLookupsLocked(std::vector<std::shared_ptr<LookupTask>>* finished);
  void WakeThread();

  void ThreadMain();
  void HandleReadiness(platform::SocketHandle socket, uint64_t serial, uint32_t revents);
  void FinishLookup(uint32_t number, LookupTask* task, int32_t error,
                    const std::vector<uint32_t>& addresses);

  const uint32_t first_number_;
  const uint32_t last_number_;

  // Guards the thread's start and end. Taken before table_mutex_.
  std::mutex service_mutex_;
  std::thread thread_;
  std::atomic<bool> thread_ended_{false};
  std::atomic<bool> stop_{false};
  platform::PollWaker waker_;

  // Guards the tables below; the thread never takes service_mutex_.
  std::mutex table_mutex_;
  std::unordered_map<platform::Handle, EventEntry> events_;
  std::unordered_map<platform::SocketHandle, SocketWatch> watches_;
  std::unordered_map<uint32_t, LookupEntry> lookups_;      // by notification number
  std::vector<std::shared_ptr<LookupTask>> lookup_tasks_;  // running or not yet joined
  uint64_t next_serial_ = 1;
};

}  // namespace qb7net

#endif  // OVALIN_PLUGINS_NET_SOCKET_EVENTS_H_
