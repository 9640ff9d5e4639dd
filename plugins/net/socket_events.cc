/*
 * Reports socket readiness through manual-reset events in the event-select style, and runs host
 * lookups on their own threads. One poll thread builds its poll list from the watch table, one
 * watch per socket, each holding the events bound to it, the socket's state, the union of their
 * masks and the bits still armed. When a bit fires it is disarmed until a would-block call rearms
 * it or the socket is selected again. service_mutex_ guards starting and stopping the thread and
 * table_mutex_ guards the tables; when both are held, service_mutex_ is taken first. Closing
 * events, sockets or lookups calls StopIfIdle, which joins ended lookup threads and stops the poll
 * thread when IdleLocked allows.
 */
#include "socket_events.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace qb7net {

using platform::Handle;
using platform::SocketHandle;

// One running host lookup. The thread writes into the caller's buffer only through the entry,
// under the table lock, so a cancelled lookup never touches a buffer its caller has freed.
struct SocketEventService::LookupTask {
  std::thread thread;
  // Set by the lookup thread as its last step, after it has let go of table_mutex_, so a thread
  // found finished joins at once.
  std::atomic<bool> finished{false};
};

namespace {

// Same convention as the socket object: code into the thread's last error, -1 back.
int Fail(int32_t error) {
  platform::SetLastError(static_cast<uint32_t>(error));
  return -1;
}

}  // namespace

// Watch numbers and lookup numbers are drawn from first_number to last_number inclusive; 0 stands
// for "no number" in both tables.
SocketEventService::SocketEventService(uint32_t first_number, uint32_t last_number)
    : first_number_(first_number), last_number_(last_number) {}

SocketEventService::~SocketEventService() {
  // Forced: the thread stops whether or not work remains.
  StopThread(true);
  std::vector<std::shared_ptr<LookupTask>> tasks;
  {
    std::lock_guard<std::mutex> lock(table_mutex_);
    tasks.swap(lookup_tasks_);
    for (auto& [number, lookup] : lookups_) platform::CloseHandle(lookup.event);
    lookups_.clear();
    for (auto& [event, entry] : events_) platform::CloseHandle(event);
    events_.clear();
    watches_.clear();
  }
  // Joined outside the lock because FinishLookup takes table_mutex_. With lookups_ emptied, a
  // lookup still running finds no entry and writes nothing.
  for (auto& task : tasks) {
    if (task->thread.joinable()) task->thread.join();
  }
}

SocketEventService& SocketEventService::Process() {
  static SocketEventService service;
  return service;
}

// ---- Events -----------------------------------------------------------------------------------

Handle SocketEventService::CreateEvent() {
  // Manual reset, initially clear: it stays set until EnumNetworkEvents or LookupResult clears it.
  Handle event = platform::CreateEvent(nullptr, true, false);
  if (event == nullptr) {
    platform::SetLastError(kErrorNoMemory);
    return nullptr;
  }
  try {
    std::lock_guard<std::mutex> lock(table_mutex_);
    events_.emplace(event, EventEntry{});
  } catch (const std::bad_alloc&) {
    // The handle is closed again, so a failed table insert leaves nothing behind and the caller
    // gets null with the no-memory code.
    platform::CloseHandle(event);
    platform::SetLastError(kErrorNoMemory);
    return nullptr;
  }
  return event;
}

bool SocketEventService::CloseEvent(Handle event) {
  {
    std::lock_guard<std::mutex> lock(table_mutex_);
    auto it = events_.find(event);
    if (it == events_.end()) {
      platform::SetLastError(kErrorUnknownEvent);
      return false;
    }
    // Unbinding first takes the event out of its socket's watch and recomputes the watch mask, so
    // the thread cannot fire an erased entry.
    UnbindLocked(event, it->second);
    events_.erase(it);
  }
  platform::CloseHandle(event);
  // Called after the lock is released because StopIfIdle takes table_mutex_ itself.
  StopIfIdle();
  return true;
}

int SocketEventService::EventSelect(SocketHandle socket, Handle event, uint32_t mask) {
  std::lock_guard<std::mutex> service_lock(service_mutex_);
  if (mask != 0) {
    int32_t error = EnsureThreadLocked();
    // kWsaeAlready means the thread runs already, which is fine. A thread that left its loop
    // reports the system-call-failure code, and the select then fails.
    if (error != 0 && error != platform::kWsaeAlready) return Fail(error);
  }
  int32_t error = 0;
  {
    std::lock_guard<std::mutex> lock(table_mutex_);
    error = SelectLocked(socket, event, mask);
  }
  if (error == 0) return 0;
  // After a failed select there may be nothing left to watch, so the thread is stopped if idle.
  // service_mutex_ is still held, hence the Locked form.
  StopThreadLocked(false);
  return Fail(error);
}

// REQUIRES: table_mutex_ held.
int32_t SocketEventService::SelectLocked(SocketHandle socket, Handle event, uint32_t mask) {
  try {
    if (event == nullptr) {
      auto found = watches_.find(socket);
      if (found == watches_.end()) return 0;
      // Copied because UnbindLocked erases from this same entries vector.
      std::vector<Handle> bound = found->second.entries;
      for (Handle each : bound) UnbindLocked(each, events_.at(each));
      return 0;
    }
    auto it = events_.find(event);
    if (it == events_.end()) return kErrorUnknownEvent;
    EventEntry& entry = it->second;
    // A rebinding starts from scratch, also when the event moves to another socket.
    UnbindLocked(event, entry);
    if (mask == 0) return 0;
    SocketWatch& watch = WatchLocked(socket);
    uint32_t number = watch.number;
    // All events of a socket share one number, and only the first binding draws a new one.
    if (number == 0) {
      int32_t error = FreeNumberLocked(&number);
      if (error != 0) return error;
    }
    watch.entries.push_back(event);
    watch.number = number;
    entry.socket = socket;
    entry.number = number;
    entry.mask = mask;
    // Cleared so that bits recorded under the old binding are not reported for the new one.
    entry.recorded = NetworkEvents{};
    RegisterLocked(watch);
  } catch (const std::bad_alloc&) {
    return kErrorNoMemory;
  }
  return 0;
}

int SocketEventService::EnumNetworkEvents(SocketHandle socket, Handle event, NetworkEvents* out) {
  std::lock_guard<std::mutex> lock(table_mutex_);
  auto it = events_.find(event);
  if (it == events_.end()) return Fail(kErrorUnknownEvent);
  EventEntry& entry = it->second;
  // Reports only for the socket the event is bound to; an unbound event has the invalid socket and
  // also gets the not-a-socket code.
  if (entry.socket != socket) return Fail(platform::kWsaeNotSock);
  if (out != nullptr) *out = entry.recorded;
  // Reading clears the record and resets the event, so each report is seen once.
  entry.recorded = NetworkEvents{};
  platform::ResetEvent(event);
  return 0;
}

// REQUIRES: table_mutex_ held.
SocketEventService::SocketWatch& SocketEventService::WatchLocked(SocketHandle socket) {
  auto it = watches_.find(socket);
  if (it != watches_.end()) return it->second;
  SocketWatch& watch = watches_[socket];
  // The serial tells this watch apart from an earlier one for the same handle value.
  // HandleReadiness drops poll results whose serial no longer matches.
  watch.serial = next_serial_++;
  return watch;
}

// REQUIRES: table_mutex_ held.
void SocketEventService::UnbindLocked(Handle event, EventEntry& entry) {
  if (entry.socket != platform::kInvalidSocket) {
    auto it = watches_.find(entry.socket);
    if (it != watches_.end()) {
      SocketWatch& watch = it->second;
      watch.entries.erase(std::remove(watch.entries.begin(), watch.entries.end(), event),
                          watch.entries.end());
      // With no event left, the number goes back to the pool.
      if (watch.entries.empty()) watch.number = 0;
      RegisterLocked(watch);
    }
  }
  entry.socket = platform::kInvalidSocket;
  entry.number = 0;
  entry.mask = 0;
  entry.recorded = NetworkEvents{};
}

// A new registration watches every bit of the union again, as a new select does.
// REQUIRES: table_mutex_ held.
void SocketEventService::RegisterLocked(SocketWatch& watch) {
  uint32_t mask = 0;
  // at() relies on every handle in watch.entries being in events_, which SelectLocked,
  // UnbindLocked and CloseEvent keep true.
  for (Handle each : watch.entries) mask |= events_.at(each).mask;
  watch.mask = mask;
  watch.armed = mask;
  // The wake interrupts the blocking poll so the thread rebuilds its list with the new mask.
  WakeThread();
}

// REQUIRES: table_mutex_ held.
int32_t SocketEventService::FreeNumberLocked(uint32_t* number) const {
  // Example: with first 10 and last 12, and watches holding 10 and 12, used is {true, false,
  // true}, so 11 is chosen; with all three taken, the too-many-refs code comes back.
  std::vector<bool> used(last_number_ - first_number_ + 1, false);
  for (const auto& [socket, watch] : watches_) {
    if (watch.number >= first_number_ && watch.number <= last_number_) {
      used[watch.number - first_number_] = true;
    }
  }
  for (size_t i = 0; i < used.size(); ++i) {
    if (!used[i]) {
      *number = first_number_ + static_cast<uint32_t>(i);
      return 0;
    }
  }
  return platform::kWsaeTooManyRefs;
}

// ---- Socket states ----------------------------------------------------------------------------

void SocketEventService::SocketOpened(SocketHandle socket) {
  std::lock_guard<std::mutex> lock(table_mutex_);
  try {
    SocketWatch& watch = WatchLocked(socket);
    // An idle watch is not polled until a connect, listen or accept changes its state.
    watch.state = SocketState::kIdle;
  } catch (const std::bad_alloc&) {
    // Without a watch the socket is treated as connected when it is selected.
  }
}

void SocketEventService::SocketConnecting(SocketHandle socket) {
  std::lock_guard<std::mutex> lock(table_mutex_);
  auto it = watches_.find(socket);
  if (it == watches_.end()) return;
  it->second.state = SocketState::kConnecting;
  WakeThread();
}

void SocketEventService::SocketConnected(SocketHandle socket) {
  std::lock_guard<std::mutex> lock(table_mutex_);
  auto it = watches_.find(socket);
  if (it == watches_.end()) return;
  it->second.state = SocketState::kConnected;
  WakeThread();
}

void SocketEventService::SocketListening(SocketHandle socket) {
  std::lock_guard<std::mutex> lock(table_mutex_);
  auto it = watches_.find(socket);
  if (it == watches_.end()) return;
  it->second.state = SocketState::kListening;
  WakeThread();
}

void SocketEventService::SocketClosed(SocketHandle socket) {
  {
    std::lock_guard<std::mutex> lock(table_mutex_);
    auto it = watches_.find(socket);
    if (it != watches_.end()) {
      std::vector<Handle> bound = it->second.entries;
      for (Handle each : bound) UnbindLocked(each, events_.at(each));
      // The watch is erased after its events are unbound; a poll result that raced this close then
      // finds no watch, or a new serial, and is ignored.
      watches_.erase(socket);
      WakeThread();
    }
  }
  StopIfIdle();
}

void SocketEventService::Rearm(SocketHandle socket, uint32_t bits) {
  std::lock_guard<std::mutex> lock(table_mutex_);
  auto it = watches_.find(socket);
  if (it == watches_.end()) return;
  SocketWatch& watch = it->second;
  // Only selected bits that are now disarmed are added. Example: with mask READ|WRITE and armed
  // WRITE, Rearm(READ|OOB) adds READ alone, and no wake happens when nothing is added.
  const uint32_t add = bits & watch.mask & ~watch.armed;
  if (add == 0) return;
  watch.armed |= add;
  WakeThread();
}

// ---- The thread -------------------------------------------------------------------------------

// REQUIRES: service_mutex_ held.
int32_t SocketEventService::EnsureThreadLocked() {
  if (thread_.joinable()) {
    // Joinable but ended means the thread left its loop after a poll error. It is not restarted
    // until a stop has joined it.
    return thread_ended_.load() ? platform::kWsaSysCallFailure : platform::kWsaeAlready;
  }
  // Without the waker the thread could not be woken to stop or to see new masks, so it is never
  // started.
  if (!waker_.valid()) return kErrorNoMemory;
  stop_.store(false);
  thread_ended_.store(false);
  try {
    thread_ = std::thread([this] { ThreadMain(); });
  } catch (...) {
    return kErrorNoMemory;
  }
  return 0;
}

void SocketEventService::StopThread(bool forced) {
  std::lock_guard<std::mutex> service_lock(service_mutex_);
  StopThreadLocked(forced);
}

// REQUIRES: service_mutex_ held.
void SocketEventService::StopThreadLocked(bool forced) {
  if (!thread_.joinable()) return;
  if (!forced) {
    std::lock_guard<std::mutex> lock(table_mutex_);
    // A stop that is not forced keeps the thread while IdleLocked reports work left.
    if (!IdleLocked()) return;
  }
  // stop_ is set before the wake, so the thread sees it when the poll returns.
  stop_.store(true);
  waker_.Wake();
  thread_.join();
  // A default thread is not joinable, which lets EnsureThreadLocked start a fresh one later.
  thread_ = std::thread();
}

void SocketEventService::StopIfIdle() {
  std::vector<std::shared_ptr<LookupTask>> finished;
  {
    std::lock_guard<std::mutex> lock(table_mutex_);
    ReapLookupsLocked(&finished);
  }
  for (auto& task : finished) task->thread.join();
  StopThread(false);
}

bool SocketEventService::ThreadRunning() {
  std::lock_guard<std::mutex> service_lock(service_mutex_);
  return thread_.joinable() && !thread_ended_.load();
}

uint32_t SocketEventService::NumberOf(Handle event) {
  std::lock_guard<std::mutex> lock(table_mutex_);
  auto it = events_.find(event);
  return it == events_.end() ? 0 : it->second.number;
}

void SocketEventService::WakeThread() { waker_.Wake(); }

// What to poll for: nothing before a connect has been started, the end of a connect, the
// armed bits of a connected or listening socket.
uint32_t SocketEventService::PollEventsFor(const SocketWatch& watch) {
  // A socket with no bound event is left out of the poll.
  if (watch.mask == 0) return 0;
  switch (watch.state) {
    case SocketState::kConnecting: return platform::kPollWritable;
    case SocketState::kConnected: {
      uint32_t events = 0;
      if (watch.armed & kFdRead) events |= platform::kPollReadable;
      if (watch.armed & kFdOob) events |= platform::kPollPriority;
      if (watch.armed & kFdWrite) events |= platform::kPollWritable;
      if (watch.armed & kFdClose) events |= platform::kPollPeerClosed;
      return events;
    }
    case SocketState::kListening:
      return (watch.armed & kFdAccept) ? uint32_t{platform::kPollReadable} : 0u;
    case SocketState::kIdle: break;
  }
  return 0;
}

void SocketEventService::ThreadMain() {
  std::vector<platform::PollItem> items;
  std::vector<uint64_t> serials;
  while (!stop_.load()) {
    // The list is rebuilt every round from the tables; changes take effect when WakeThread
    // interrupts the poll, which otherwise waits forever (timeout -1).
    items.clear();
    serials.clear();
    {
      std::lock_guard<std::mutex> lock(table_mutex_);
      for (const auto& [socket, watch] : watches_) {
        const uint32_t events = PollEventsFor(watch);
        if (events == 0) continue;
        items.push_back(platform::PollItem{socket, events, 0});
        // Kept beside each item so a watch replaced between the poll and its handling can be
        // recognised.
        serials.push_back(watch.serial);
      }
    }
    size_t ready = 0;
    bool woken = false;
    int32_t error = platform::PollSockets(items.data(), items.size(), &waker_, -1, &ready, &woken);
    // A poll error ends the thread, and thread_ended_ then makes later selects and lookups fail
    // until the thread is stopped and started again.
    if (error != 0) break;
    if (stop_.load()) break;
    // ready counts the items with results, so the loop stops once all of them are handled.
    for (size_t i = 0; i < items.size() && ready > 0; ++i) {
      if (items[i].revents == 0) continue;
      --ready;
      HandleReadiness(items[i].socket, serials[i], items[i].revents);
    }
  }
  thread_ended_.store(true);
}

void SocketEventService::HandleReadiness(SocketHandle socket, uint64_t serial, uint32_t revents) {
  std::lock_guard<std::mutex> lock(table_mutex_);
  auto it = watches_.find(socket);
  if (it == watches_.end() || it->second.serial != serial) return;  // closed since the poll
  SocketWatch& watch = it->second;
  const uint32_t broken = platform::kPollError | platform::kPollHangUp | platform::kPollInvalid;
  bool fired = false;
  switch (watch.state) {
    case SocketState::kConnecting:
      if (revents & (platform::kPollWritable | broken)) {
        int32_t error = 0;
        // Reads the pending connect error. If that read fails without a code, system-call failure
        // is used so the connect does not look successful.
        if (platform::TakeSocketError(socket, &error) != 0 && error == 0) {
          error = platform::kWsaSysCallFailure;
        }
        // A failed connect returns the watch to idle, which polls nothing.
        watch.state = error == 0 ? SocketState::kConnected : SocketState::kIdle;
        // The state changes even when no event asked for the connect bit.
        if (watch.mask & kFdConnect) FireLocked(watch, kFdConnect, kFdConnectBit, error);
        fired = true;
      }
      break;
    case SocketState::kConnected: {
      if ((watch.armed & kFdRead) && (revents & platform::kPollReadable)) {
        FireLocked(watch, kFdRead, kFdReadBit, 0);
        fired = true;
      }
      if ((watch.armed & kFdOob) && (revents & platform::kPollPriority)) {
        FireLocked(watch, kFdOob, kFdOobBit, 0);
        fired = true;
      }
      if ((watch.armed & kFdWrite) && (revents & platform::kPollWritable)) {
        FireLocked(watch, kFdWrite, kFdWriteBit, 0);
        fired = true;
      }
      if ((watch.armed & kFdClose) &&
          (revents & (platform::kPollPeerClosed | platform::kPollHangUp | platform::kPollError))) {
        int32_t error = 0;
        // Only an error result carries a code for the close; a plain peer shutdown or hangup
        // reports 0.
        if (revents & platform::kPollError) platform::TakeSocketError(socket, &error);
        FireLocked(watch, kFdClose, kFdCloseBit, error);
        fired = true;
      }
      break;
    }
    case SocketState::kListening:
      if ((watch.armed & kFdAccept) && (revents & platform::kPollReadable)) {
        FireLocked(watch, kFdAccept, kFdAcceptBit, 0);
        fired = true;
      }
      break;
    case SocketState::kIdle: break;
  }
  // A broken socket that reported nothing the owner waits for would make every poll answer at
  // once: stop watching it until it is selected again.
  if (!fired && (revents & broken)) watch.armed = 0;
}

// Records `bit` with `error` in every entry of the socket that asked for it, sets their events
// and stops watching the bit until it is rearmed.
// REQUIRES: table_mutex_ held.
void SocketEventService::FireLocked(SocketWatch& watch, uint32_t bit, int bit_index,
                                    int32_t error) {
  // Disarmed before the events are set; the bit comes back through Rearm or a new registration.
  watch.armed &= ~bit;
  for (Handle each : watch.entries) {
    auto it = events_.find(each);
    if (it == events_.end()) continue;
    EventEntry& entry = it->second;
    // Entries bound under another number, or without this bit in their mask, are skipped.
    if (entry.number != watch.number || (entry.mask & bit) == 0) continue;
    entry.recorded.network_events |= bit;
    entry.recorded.error_code[bit_index] = error;
    platform::SetEvent(each);
  }
}

// ---- Host lookups -----------------------------------------------------------------------------

Handle SocketEventService::StartLookup(const char* name, void* buffer, int32_t length) {
  // Copied before locking because the lookup thread captures it by value and the caller's string
  // need not outlive the call.
  std::string host = name != nullptr ? name : "";
  std::lock_guard<std::mutex> service_lock(service_mutex_);
  int32_t error = EnsureThreadLocked();
  if (error != 0 && error != platform::kWsaeAlready) {
    Fail(error);
    return nullptr;
  }
  Handle event = platform::CreateEvent(nullptr, true, false);
  if (event == nullptr) {
    StopThreadLocked(false);
    Fail(kErrorNoMemory);
    return nullptr;
  }
  std::vector<std::shared_ptr<LookupTask>> finished;
  uint32_t number = 0;
  try {
    std::lock_guard<std::mutex> lock(table_mutex_);
    ReapLookupsLocked(&finished);
    // Lookups draw from the same range as watches but keep their own table, so a lookup and a
    // socket may hold the same number.
    for (uint32_t candidate = first_number_; candidate <= last_number_; ++candidate) {
      if (lookups_.count(candidate) == 0) {
        number = candidate;
        break;
      }
    }
    if (number != 0) {
      auto task = std::make_shared<LookupTask>();
      LookupEntry entry;
      entry.event = event;
      entry.task = task;
      entry.buffer = buffer;
      entry.buffer_length = length;
      lookup_tasks_.push_back(task);
      lookups_.emplace(number, entry);
      // The thread gets a raw pointer; the shared_ptr kept in lookup_tasks_ keeps the task alive
      // until it is joined.
      LookupTask* raw = task.get();
      try {
        task->thread = std::thread([this, number, raw, host] {
          std::vector<uint32_t> addresses;
          int32_t result = platform::LookupHostIpv4(host.c_str(), &addresses);
          FinishLookup(number, raw, result, addresses);
        });
      } catch (...) {
        // Thread creation failed: both inserts are undone so the two tables stay paired.
        lookups_.erase(number);
        lookup_tasks_.pop_back();
        number = 0;
      }
    }
  } catch (const std::bad_alloc&) {
    number = 0;
  }
  // Reaped threads are joined only after the try block has released table_mutex_.
  for (auto& task : finished) task->thread.join();
  if (number == 0) {
    platform::CloseHandle(event);
    StopThreadLocked(false);
    Fail(kErrorNoMemory);
    return nullptr;
  }
  return event;
}

void SocketEventService::FinishLookup(uint32_t number, LookupTask* task, int32_t error,
                                      const std::vector<uint32_t>& addresses) {
  {
    std::lock_guard<std::mutex> lock(table_mutex_);
    auto it = lookups_.find(number);
    // The task check keeps a lookup whose entry was cancelled, and whose number went to a new
    // lookup, from writing into the new entry.
    if (it != lookups_.end() && it->second.task.get() == task) {
      LookupEntry& entry = it->second;
      // Example: three addresses need 12 bytes; with a buffer_length of 8 the error becomes
      // no-buffers and length still reports 12, the size the caller needs.
      const int32_t needed = static_cast<int32_t>(addresses.size() * sizeof(uint32_t));
      if (error == 0 && (entry.buffer == nullptr || entry.buffer_length < needed)) {
        error = platform::kWsaeNoBufs;
      }
      if (error == 0) std::memcpy(entry.buffer, addresses.data(), static_cast<size_t>(needed));
      entry.error = error;
      // Length is 0 for any error other than no-buffers.
      entry.length = error == 0 || error == platform::kWsaeNoBufs ? needed : 0;
      platform::SetEvent(entry.event);
    }
  }
  task->finished.store(true);
}

int SocketEventService::LookupResult(Handle event, int32_t* error, int32_t* length) {
  std::lock_guard<std::mutex> lock(table_mutex_);
  for (auto& [number, entry] : lookups_) {
    if (entry.event != event) continue;
    if (error != nullptr) *error = entry.error;
    if (length != nullptr) *length = entry.length;
    // Reading the result resets the event but keeps the entry; it leaves only through
    // CancelLookup.
    platform::ResetEvent(event);
    return 0;
  }
  return Fail(kErrorUnknownEvent);
}

int SocketEventService::CancelLookup(Handle event) {
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(table_mutex_);
    for (auto it = lookups_.begin(); it != lookups_.end(); ++it) {
      if (it->second.event != event) continue;
      // Once the entry is gone, FinishLookup finds nothing and never touches the caller's buffer;
      // the thread stays in lookup_tasks_ until it is reaped.
      lookups_.erase(it);
      found = true;
      break;
    }
  }
  if (!found) return Fail(kErrorUnknownEvent);
  // Called after the lock is released, because StopIfIdle takes table_mutex_.
  StopIfIdle();
  return 0;
}

// Takes the lookup threads that have ended out of the list, for joining outside the lock.
// REQUIRES: table_mutex_ held.
void SocketEventService::ReapLookupsLocked(std::vector<std::shared_ptr<LookupTask>>* finished) {
  // A task counts as done only after FinishLookup has returned and released the lock, so joining
  // it outside the lock does not wait on table_mutex_.
  auto done = [](const std::shared_ptr<LookupTask>& task) { return task->finished.load(); };
  for (auto& task : lookup_tasks_) {
    if (done(task)) finished->push_back(task);
  }
  lookup_tasks_.erase(std::remove_if(lookup_tasks_.begin(), lookup_tasks_.end(), done),
                      lookup_tasks_.end());
}

}  // namespace qb7net
