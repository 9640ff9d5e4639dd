// The dial-up manager: a worker thread that dials and hangs up through the network plug-in's
// QB7Ras, and the request protocol by which any thread asks it for a connection. The desktop
// program configures the process's manager once; every network path asks it for a connection
// before its requests and, where it dialled, to hang up after them.
//
// Also the process-wide TLS key file setting that the request paths read.
#ifndef OVALIN_DB_ONLINE_QB7_DIALUP_H_
#define OVALIN_DB_ONLINE_QB7_DIALUP_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/kernel_objects.h"
#include "plugin/qb7_interfaces.h"
#include "qb7db/qb7db_export.h"
#include "share/qb7_share_lock.h"

// Abort handles of a dial-up wait that are used; further ones are left out.
inline constexpr uint32_t kQB7DialUpMaxAbortHandles = 62;

class QB7DB_EXPORT CQB7DialUp {
 public:
  CQB7DialUp();
  // RasExit.
  ~CQB7DialUp();
  CQB7DialUp(const CQB7DialUp&) = delete;
  CQB7DialUp& operator=(const CQB7DialUp&) = delete;

  // The process's manager.
  static CQB7DialUp& Process();

  // Starts the worker for the entry: 1 started; 0 when a worker still runs or an event or the
  // thread cannot be made; 0xFFFFFFFF when no "QB7Ras" object can be made.
  uint32_t RasBegine(const char* entry, const char* user, const char* password);
  // Non-zero when the worker and the QB7Ras object exist and the entry is not empty.
  BOOL IsRasEnable();
  // Stops the worker (which hangs up what it dialled), waits for it and gives up QB7Ras. 1.
  uint32_t RasExit();
  // Makes sure that a connection exists. 0 connected (its name copied to `name`, cut to
  // `name_size`); 1 .. n the abort handle at that position; 258 time-out; 0xFFFFFFFF not
  // connected or no worker.
  uint32_t RasDialToPPP(uint32_t abort_count, const platform::Handle* abort_handles,
                        uint32_t timeout_ms, uint32_t wake_mask, QB7WaitPump pump, int32_t cookie,
                        char* name, uint32_t name_size);
  // Hangs up what this manager dialled. 0 hung up or nothing to hang up; 1 .. n abort handle;
  // 258 time-out; 0xFFFFFFFF failure or no worker.
  uint32_t RasHang(uint32_t abort_count, const platform::Handle* abort_handles,
                   uint32_t timeout_ms, uint32_t wake_mask, QB7WaitPump pump, int32_t cookie);

  // The process-wide TLS key file: 1 stored, 0 when it could not be stored.
  static BOOL SetSSLKeyFile(const char* path);
  static std::string SSLKeyFile();

 private:
  void Worker();
  // Under the mutex: the connection's name into the caller's buffer.
  void CopyName(char* name, uint32_t name_size);
  // Waits for the abort handles, then `done_`, then `state` (null: none). Answers the raw index
  // or result.
  uint32_t WaitRequest(uint32_t abort_count, const platform::Handle* abort_handles,
                       platform::Handle state, uint32_t timeout_ms, uint32_t wake_mask,
                       QB7WaitPump pump, int32_t cookie);
  // Waits until the worker has answered `request` (or `state` was set already). True when it
  // has; false with the caller's answer in *result: an abort handle's 1-based position, the
  // time-out, or failure.
  bool AwaitWorker(platform::Handle request, platform::Handle state, uint32_t abort_count,
                   const platform::Handle* abort_handles, uint32_t timeout_ms,
                   uint32_t wake_mask, QB7WaitPump pump, int32_t cookie, uint32_t* result);
  // Publishes the connection state to waiters.
  void SetState(bool connected);

  std::mutex mutex_;
  std::thread worker_;
  std::atomic<bool> worker_running_{false};
  QB7Ras* ras_ = nullptr;
  bool plugin_initialized_ = false;
  platform::ScopedHandle stop_;
  platform::ScopedHandle dial_request_;
  platform::ScopedHandle hang_request_;
  platform::ScopedHandle connected_;
  platform::ScopedHandle disconnected_;
  platform::ScopedHandle done_;
  std::string entry_;
  std::string user_;
  std::string password_;
};

#endif  // OVALIN_DB_ONLINE_QB7_DIALUP_H_
