/*
 * A named channel that carries one message at a time between processes through a shared block. The
 * creating process makes the kernel objects and the block, and it runs a reader thread that passes
 * each message to the virtual OnRead. Other processes open the same objects and call Write. Write
 * takes the data mutex, fills the header and payload, clears the read event and sets the write
 * event. It then waits for the read, stop or live event. The reader answers by writing back the
 * value and a failure flag and setting the read event.
 */
#include "share/share_mem.h"
#include "share_wait.h"

#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "byteorder/byte_order.h"

namespace {

using platform::Handle;

// The reader thread looks at its stop event at least this often.
constexpr uint32_t kReaderWaitMs = 2000;

// A named object that must be new: answers 0, kShareMemExists when it existed, or
// kShareMemObjectFailed when it could not be made.
int32_t RequireNew(const platform::ScopedHandle& handle) {
  if (!handle) {
    return platform::GetLastError() == platform::kErrorAlreadyExists ? kShareMemExists
                                                                     : kShareMemObjectFailed;
  }
  // A handle can come back valid for an object that already existed, so a second creator on the
  // same name also gets kShareMemExists.
  return platform::GetLastError() == platform::kErrorAlreadyExists ? kShareMemExists : 0;
}

}  // namespace

CShareMem::CShareMem() = default;

CShareMem::~CShareMem() { Close(); }

std::unique_ptr<char[]> CShareMem::CreateObjectName(const char* base, const char* suffix) {
  return qb7share::JoinObjectName(base, suffix);
}

bool CShareMem::OnReaderThread() const {
  // With no reader thread, the id is the default id, which matches no running thread.
  return read_thread_id_.load() == std::this_thread::get_id();
}

int32_t CShareMem::Open(const char* name, int32_t create, uint32_t capacity, uint32_t timeout_ms) {
  if (open_) return kShareMemAlreadyOpen;
  if (name == nullptr || *name == '\0' || std::strlen(name) > kShareMemMaxName) {
    return kShareMemBadName;
  }
  // The create path sizes the block from this value, and the open path replaces it with the
  // capacity read from the header.
  capacity_ = capacity;
  const int32_t code = OpenObjects(name, create != 0, timeout_ms);
  // Any failure drops whatever was made, so a later Open starts from nothing.
  if (code != kShareMemOpened) CloseObjects();
  return code;
}

int32_t CShareMem::OpenObjects(const char* name, bool create, uint32_t timeout_ms) {
  try {
    name_ = name;
  } catch (const std::bad_alloc&) {
    return kShareMemNoResources;
  }
  std::unique_ptr<char[]> stop_name = CreateObjectName(name, kShareMemStopEvent);
  std::unique_ptr<char[]> block_name = CreateObjectName(name, kShareMemDataBlock);
  std::unique_ptr<char[]> mutex_name = CreateObjectName(name, kShareMemDataMutex);
  std::unique_ptr<char[]> write_name = CreateObjectName(name, kShareMemWriteEvent);
  std::unique_ptr<char[]> read_name = CreateObjectName(name, kShareMemReadEvent);
  std::unique_ptr<char[]> live_name = CreateObjectName(name, kShareMemLiveEvent);
  std::unique_ptr<char[]> write_mutex_name = CreateObjectName(name, kShareMemWriteMutex);
  if (!stop_name || !block_name || !mutex_name || !write_name || !read_name || !live_name ||
      !write_mutex_name) {
    return kShareMemNoResources;
  }

  if (create) {
    // The creator makes the data mutex first, and it must be new: an existing one means another
    // creator owns the name.
    data_mutex_.Reset(platform::CreateMutex(mutex_name.get(), false));
    if (int32_t code = RequireNew(data_mutex_)) return code;
  } else {
    data_mutex_.Reset(platform::OpenMutex(mutex_name.get()));
    write_event_.Reset(platform::OpenEvent(write_name.get()));
    read_event_.Reset(platform::OpenEvent(read_name.get()));
    live_event_.Reset(platform::OpenEvent(live_name.get()));
    stop_event_.Reset(platform::OpenEvent(stop_name.get()));
    if (!data_mutex_ || !write_event_ || !read_event_ || !live_event_ || !stop_event_) {
      return kShareMemObjectFailed;
    }
  }

  // The creator holds this mutex until OpenObjects returns, so an opener that found the events
  // reads the header only after the capacity is in it.
  const uint32_t waited = platform::WaitForSingleObject(data_mutex_.get(), timeout_ms);
  // An abandoned mutex is ours all the same: its owner died between two messages' worth of work.
  if (waited != platform::kWaitObject0 && waited != platform::kWaitAbandoned0) {
    return kShareMemSetupTimeout;
  }
  // The mutex is released on every return path below, failures included.
  struct Releaser {
    Handle mutex;
    ~Releaser() { platform::ReleaseMutex(mutex); }
  } releaser{data_mutex_.get()};

  if (create) {
    write_event_.Reset(platform::CreateEvent(write_name.get(), true, false));
    if (int32_t code = RequireNew(write_event_)) return code;
    read_event_.Reset(platform::CreateEvent(read_name.get(), true, false));
    if (int32_t code = RequireNew(read_event_)) return code;
    live_event_.Reset(platform::CreateEvent(live_name.get(), false, false));
    if (int32_t code = RequireNew(live_event_)) return code;
    stop_event_.Reset(platform::CreateEvent(stop_name.get(), true, false));
    if (int32_t code = RequireNew(stop_event_)) return code;

    // The size is computed in 64 bits: a capacity of 0xFFFFFFFF plus the header cannot wrap around
    // to a small region.
    const uint64_t block_size = uint64_t{capacity_} + kShareMemHeaderSize;
    block_mapping_.Reset(platform::CreateRegion(block_name.get(), block_size));
    if (!block_mapping_) return kShareMemNoBlock;
    if (platform::GetLastError() == platform::kErrorAlreadyExists) return kShareMemExists;
    block_view_ = platform::MapRegion(block_mapping_.get());
    if (!block_view_.valid() || block_view_.size() < block_size) return kShareMemNoResources;
    auto* block = static_cast<uint8_t*>(block_view_.data());
    // A zeroed header starts length, value and failure flag at 0, and openers read the capacity
    // stored next.
    std::memset(block, 0, kShareMemHeaderSize);
    byte_order::StoreHost32(block + kShareMemCapacityOffset, capacity_);

    // The reader waits on this duplicate of the stop event, so both CloseObjects and
    // ShutDownReadThread end it.
    thread_stop_event_.Reset(platform::DuplicateHandle(stop_event_.get()));
    if (!thread_stop_event_) return kShareMemNoResources;
    try {
      read_thread_running_.store(true);
      read_thread_ = std::make_unique<std::thread>([this] { ReadThreadMain(); });
      // The id is stored while the data mutex is still held, so no Write can reach OnRead before
      // OnReaderThread recognises the reader.
      read_thread_id_.store(read_thread_->get_id());
    } catch (const std::exception&) {
      read_thread_running_.store(false);
      read_thread_.reset();
      return kShareMemNoResources;
    }
  } else {
    block_mapping_.Reset(platform::OpenRegion(block_name.get()));
    if (!block_mapping_) return kShareMemNoBlock;
    block_view_ = platform::MapRegion(block_mapping_.get());
    if (!block_view_.valid()) return kShareMemNoResources;
    if (block_view_.size() < kShareMemHeaderSize) return kShareMemNoBlock;
    const uint32_t capacity =
        byte_order::LoadHost32(static_cast<const uint8_t*>(block_view_.data()) + kShareMemCapacityOffset);
    // A header that claims more than the region holds is not a channel block.
    if (uint64_t{capacity} + kShareMemHeaderSize > block_view_.size()) return kShareMemNoBlock;
    capacity_ = capacity;
  }
  open_ = true;
  return kShareMemOpened;
}

void CShareMem::CloseObjects() {
  // The reader is joined before the view is dropped, because it reads and writes the block until
  // it exits.
  if (read_thread_) {
    platform::SetEvent(thread_stop_event_.get());
    read_thread_->join();
    read_thread_.reset();
  } else if (thread_stop_event_) {
    // A failed creation: nobody but us can have seen the objects.
    platform::SetEvent(thread_stop_event_.get());
  }
  read_thread_id_.store(std::thread::id());
  block_view_.Reset();
  block_mapping_.Reset();
  thread_stop_event_.Reset();
  data_mutex_.Reset();
  write_event_.Reset();
  read_event_.Reset();
  live_event_.Reset();
  stop_event_.Reset();
  name_.clear();
  open_ = false;
  capacity_ = 0;
}

int32_t CShareMem::Close() {
  // From the reader thread (for example inside OnRead), joining itself would never end, so the
  // channel stays open and 0 is answered.
  if (read_thread_ && OnReaderThread()) return 0;
  CloseObjects();
  return 1;
}

const char* CShareMem::GetName() const { return open_ ? name_.c_str() : nullptr; }

uint32_t CShareMem::GetSize() const { return capacity_; }

bool CShareMem::IsReadThread() const { return read_thread_ && read_thread_running_.load(); }

bool CShareMem::ShutDownReadThread() {
  // This sets the shared stop event: the reader leaves its loop, and every writer in every process
  // gets kShareMemStopped.
  return read_thread_ && platform::SetEvent(stop_event_.get());
}

bool CShareMem::SetLiveEvent() {
  // Only the reader may signal, from inside OnRead; each signal restarts the waiting writer's
  // reply time-out.
  return read_thread_ && OnReaderThread() && platform::SetEvent(live_event_.get());
}

void CShareMem::OnRead(const void*, uint32_t, int32_t*, uint32_t) {}

uint32_t CShareMem::ReadThreadMain() {
  const Handle handles[2] = {thread_stop_event_.get(), write_event_.get()};
  auto* block = static_cast<uint8_t*>(block_view_.data());
  uint32_t exit_code = platform::kWaitFailed;
  for (;;) {
    // A time-out only loops again; the stop event is the one way to a clean exit with code 0.
    const uint32_t waited = platform::WaitForMultipleObjects(2, handles, kReaderWaitMs);
    if (waited == platform::kWaitTimeout) continue;
    if (waited == platform::kWaitObject0) {
      exit_code = 0;
      break;
    }
    // A failed wait exits with kWaitFailed, and the stop event is still set below.
    if (waited != platform::kWaitObject0 + 1) break;

    bool owned = true;  // when the probe fails, handle the message rather than drop it
    platform::QueryMutexOwned(data_mutex_.get(), &owned);
    // The write event is cleared before the block is read, so the next wait blocks until another
    // Write sets it.
    platform::ResetEvent(write_event_.get());
    // A set write event with a free data mutex is left over from a writer that gave up.
    if (!owned) continue;

    uint32_t length = byte_order::LoadHost32(block + kShareMemLengthOffset);
    // A corrupt length is clamped: with a capacity of 64 and a stored length of 1000, OnRead gets
    // 64 bytes.
    if (length > capacity_) length = capacity_;
    const uint32_t reply_timeout = byte_order::LoadHost32(block + kShareMemReplyTimeoutOffset);
    int32_t value;
    std::memcpy(&value, block + kShareMemValueOffset, sizeof value);
    uint8_t failed = 0;
    // An exception from OnRead becomes the failure flag; the value is still written back, and the
    // writer answers kShareMemHandlerFailed.
    try {
      OnRead(block + kShareMemHeaderSize, length, &value, reply_timeout);
    } catch (...) {
      failed = 1;
    }
    std::memcpy(block + kShareMemValueOffset, &value, sizeof value);
    block[kShareMemFailureOffset] = failed;
    platform::SetEvent(read_event_.get());
  }
  // Every writer of every process sees the channel as stopped from now on.
  platform::SetEvent(stop_event_.get());
  read_thread_running_.store(false);
  return exit_code;
}

int32_t CShareMem::Write(const void* data, uint32_t length, int32_t* value,
                         uint32_t lock_timeout_ms, uint32_t reply_timeout_ms) {
  // A Write from the reader thread would wait for a reply only that same thread can give.
  if (read_thread_ && OnReaderThread()) return kShareMemOnReadThread;
  // A closed channel has capacity 0, so any nonzero length reports kShareMemTooLong before the
  // open check.
  if (length > capacity_) return kShareMemTooLong;
  if (!open_) {
    platform::SetLastError(platform::kErrorInvalidHandle);
    return kShareMemLockFailed;
  }
  if (length > 0 && data == nullptr) return kShareMemLockFailed;

  // The stop event comes first, so a stopped channel answers kShareMemStopped even when the mutex
  // is free.
  const Handle lock_handles[2] = {stop_event_.get(), data_mutex_.get()};
  const uint32_t locked = platform::WaitForMultipleObjects(2, lock_handles, lock_timeout_ms);
  if (locked == platform::kWaitObject0) return kShareMemStopped;
  if (locked == platform::kWaitTimeout) return kShareMemLockTimeout;
  // An abandoned data mutex is ours: its writer died, and the block is filled anew below.
  if (locked != platform::kWaitObject0 + 1 && locked != platform::kWaitAbandoned0 + 1) {
    return kShareMemLockFailed;
  }
  struct Releaser {
    Handle mutex;
    ~Releaser() { platform::ReleaseMutex(mutex); }
  } releaser{data_mutex_.get()};

  auto* block = static_cast<uint8_t*>(block_view_.data());
  // A null value sends 0, and no reply value is copied back.
  const int32_t value_in = value != nullptr ? *value : 0;
  byte_order::StoreHost32(block + kShareMemLengthOffset, length);
  std::memcpy(block + kShareMemValueOffset, &value_in, sizeof value_in);
  byte_order::StoreHost32(block + kShareMemReplyTimeoutOffset, reply_timeout_ms);
  if (length > 0) std::memcpy(block + kShareMemHeaderSize, data, length);

  // The read event is cleared before the write event is set, so an earlier message's reply is not
  // mistaken for this one.
  if (!platform::ResetEvent(read_event_.get()) || !platform::SetEvent(write_event_.get())) {
    return kShareMemEventFailed;
  }

  // The live event is third, so a real reply or a stop is seen before a keep-alive when several
  // are set.
  const Handle reply_handles[3] = {read_event_.get(), stop_event_.get(), live_event_.get()};
  for (;;) {
    const uint32_t replied = platform::WaitForMultipleObjects(3, reply_handles, reply_timeout_ms);
    if (replied == platform::kWaitObject0 + 2) continue;  // still working: the clock starts again
    if (replied == platform::kWaitObject0 + 1) return kShareMemStopped;
    if (replied == platform::kWaitTimeout) return kShareMemReplyTimeout;
    if (replied != platform::kWaitObject0) return kShareMemReplyFailed;
    break;
  }
  if (block[kShareMemFailureOffset] != 0) return kShareMemHandlerFailed;
  if (value != nullptr) std::memcpy(value, block + kShareMemValueOffset, sizeof *value);
  return kShareMemHandled;
}
