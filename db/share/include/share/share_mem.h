// A one-way request channel between processes. One process creates the channel and runs a reader
// thread on it; any process opens it by name, writes one message and waits until the reader has
// handled it and answered one 32-bit value. One message is in flight at a time per channel.
//
// Users derive from CShareMem and handle messages in OnRead, which runs on the reader thread. A
// derived class calls Close in its own destructor, so that the reader thread has stopped before the
// derived members go. Apart from the reader thread, one thread at a time uses an object.
#ifndef OVALIN_DB_SHARE_SHARE_MEM_H_
#define OVALIN_DB_SHARE_SHARE_MEM_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/kernel_objects.h"
#include "qb7db/qb7db_export.h"

// Object name suffixes: the channel name followed by these.
inline constexpr char kShareMemStopEvent[] = " Stop Event";    // manual reset
inline constexpr char kShareMemDataBlock[] = " Data Block";    // region, capacity + 20 bytes
inline constexpr char kShareMemDataMutex[] = " Data Mutex";    // held by a writer per message
inline constexpr char kShareMemWriteEvent[] = " Write Event";  // manual reset
inline constexpr char kShareMemReadEvent[] = " Read Event";    // manual reset
inline constexpr char kShareMemLiveEvent[] = " Live Event";    // auto reset
inline constexpr char kShareMemWriteMutex[] = " Write Mutex";  // named, never made
inline constexpr size_t kShareMemMaxName = 245;

// The data block: a 20-byte header, then the payload. Little-endian.
inline constexpr size_t kShareMemReplyTimeoutOffset = 0;  // uint32, as the writer passed it
inline constexpr size_t kShareMemCapacityOffset = 4;      // uint32, written by the creator
inline constexpr size_t kShareMemFailureOffset = 8;       // 1 byte: 1 when OnRead threw
inline constexpr size_t kShareMemValueOffset = 12;        // int32, in and out
inline constexpr size_t kShareMemLengthOffset = 16;       // uint32, payload bytes
inline constexpr size_t kShareMemHeaderSize = 20;

// Codes of Open.
inline constexpr int32_t kShareMemOpened = 0;
inline constexpr int32_t kShareMemAlreadyOpen = 1;
inline constexpr int32_t kShareMemExists = 2;
inline constexpr int32_t kShareMemBadName = 4;
inline constexpr int32_t kShareMemNoResources = 5;
inline constexpr int32_t kShareMemObjectFailed = 6;
inline constexpr int32_t kShareMemNoBlock = 7;
inline constexpr int32_t kShareMemSetupTimeout = 8;
// Codes of Write.
inline constexpr int32_t kShareMemHandled = 0;
inline constexpr int32_t kShareMemOnReadThread = 9;
inline constexpr int32_t kShareMemTooLong = 10;
inline constexpr int32_t kShareMemStopped = 11;
inline constexpr int32_t kShareMemLockFailed = 12;
inline constexpr int32_t kShareMemLockTimeout = 13;
inline constexpr int32_t kShareMemHandlerFailed = 14;
inline constexpr int32_t kShareMemReplyFailed = 15;
inline constexpr int32_t kShareMemReplyTimeout = 16;
inline constexpr int32_t kShareMemEventFailed = 17;

class QB7DB_EXPORT CShareMem {
 public:
  CShareMem();
  // Close.
  virtual ~CShareMem();

  CShareMem(const CShareMem&) = delete;
  CShareMem& operator=(const CShareMem&) = delete;

  // With `create` non-zero makes the channel (every object must be new) with `capacity` payload
  // bytes and starts the reader thread; otherwise opens an existing channel and takes its capacity
  // from the block. `timeout_ms` bounds the wait for the data mutex. Codes kShareMemOpened ...
  // kShareMemSetupTimeout.
  virtual int32_t Open(const char* name, int32_t create, uint32_t capacity, uint32_t timeout_ms);
  // Stops the reader thread and closes everything: 1, or 0 when called on the reader thread.
  virtual int32_t Close();
  // Hands `length` bytes and `*value` to the reader and waits for its answer, which lands in
  // `*value`. `lock_timeout_ms` bounds the wait for the channel, `reply_timeout_ms` the wait for
  // the answer (restarted each time the reader signals that it is still working). Codes
  // kShareMemHandled ... kShareMemEventFailed.
  virtual int32_t Write(const void* data, uint32_t length, int32_t* value, uint32_t lock_timeout_ms,
                        uint32_t reply_timeout_ms);
  // Called on the reader thread for each message; what it leaves in `*value` goes back to the
  // writer. An exception ending it is reported to the writer (kShareMemHandlerFailed). The base
  // class does nothing.
  virtual void OnRead(const void* data, uint32_t length, int32_t* value, uint32_t reply_timeout_ms);

  // The channel name, or null when not open.
  const char* GetName() const;
  // The payload capacity, 0 when closed.
  uint32_t GetSize() const;
  // True while the reader thread exists and has not ended.
  bool IsReadThread() const;
  // Sets the stop event when there is a reader thread; answers whether it did.
  bool ShutDownReadThread();
  // On the reader thread only: tells the writer that the handler is still working.
  bool SetLiveEvent();

 private:
  // base + suffix in a new buffer; null when memory is short.
  static std::unique_ptr<char[]> CreateObjectName(const char* base, const char* suffix);

  int32_t OpenObjects(const char* name, bool create, uint32_t timeout_ms);
  void CloseObjects();
  uint32_t ReadThreadMain();
  bool OnReaderThread() const;

  std::unique_ptr<std::thread> read_thread_;
  std::atomic<bool> read_thread_running_{false};
  std::atomic<std::thread::id> read_thread_id_{};
  platform::ScopedHandle thread_stop_event_;
  platform::ScopedHandle data_mutex_;
  platform::RegionView block_view_;
  platform::ScopedHandle block_mapping_;
  platform::ScopedHandle write_event_;
  platform::ScopedHandle read_event_;
  platform::ScopedHandle live_event_;
  platform::ScopedHandle stop_event_;
  std::string name_;
  bool open_ = false;
  uint32_t capacity_ = 0;
};

#endif  // OVALIN_DB_SHARE_SHARE_MEM_H_
