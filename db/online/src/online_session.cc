// The process's online session: its worker, login and logout, polls for pushes and usage-log
// uploads, and the public operations of CQB7Online that reach it.
#include "online/qb7_online.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "net_wait.h"
#include "online/qb7_dialup.h"
#include "online/qb7_request.h"
#include "online/usage_log.h"
#include "online_protocol.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/profile.h"
#include "platform/work_folder.h"
#include "plugin/qb7_objects.h"
#include "plugin/qb7_plugin.h"
#include "request_text.h"
#include "share/abortable_wait.h"

namespace {

using platform::Handle;
using platform::ScopedHandle;
using qb7online::AfterLines;
using qb7online::LeftTrimmed;
using qb7online::LogLines;
using qb7online::RefusalOf;
using qb7online::ServerTarget;
using qb7online::ServiceRequest;
using qb7online::Settings;
using qb7online::SplitStatus;
using qb7online::TargetOf;
using qb7online::Upper;

// The worker wakes at least this often. Each wake that finds no event counts one step toward the
// next round.
constexpr uint32_t kWorkerTickMs = 1000;
// This is the floor on the round interval, counted in idle ticks. An OnlineTime of 0, or of
// anything below 5, gives 5.
constexpr int32_t kMinInterval = 5;

// The lock that one upload of a log holds from its read to its cut, across processes. A named
// mutex, so that an uploader killed while holding it leaves it to the next one: the log it
// guards is whole either way, since the cut replaces the file in one step.
class UploadLock {
 public:
  UploadLock() = default;
  // Releases the mutex only when Take obtained it.
  ~UploadLock() {
    if (held_) platform::ReleaseMutex(mutex_.get());
  }
  UploadLock(const UploadLock&) = delete;
  UploadLock& operator=(const UploadLock&) = delete;

  // Names a mutex "QB7 LogUpload " followed by the SHA-256 of the log lock name, then waits on it
  // with no timeout, after the abort handles. The lock counts as held only when the wait returns
  // the mutex's own index or its abandoned index; with 2 aborts, that is 2 or kWaitAbandoned0 + 2.
  // Any abort, or any failure, answers false.
  bool Take(const char* log_lock_name, uint32_t abort_count, const Handle* abort_handles) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(log_lock_name, std::strlen(log_lock_name), digest, &size, EVP_sha256(),
                   nullptr) != 1) {
      return false;
    }
    // The name of the log's lock may be as long as a path; its digest always fits.
    std::string name = "QB7 LogUpload ";
    // Each digest byte becomes two lowercase hex digits, so 32 bytes give 64 characters.
    for (unsigned int n = 0; n < size; ++n) name += qb7online::Format("%02x", digest[n]);
    mutex_.Reset(platform::CreateMutex(name.c_str(), false));
    if (!mutex_) return false;
    const uint32_t result = qb7share::WaitWithAborts(abort_count, abort_handles, {mutex_.get()},
                                                     platform::kInfinite, 0, {});
    held_ = result == abort_count || result == platform::kWaitAbandoned0 + abort_count;
    return held_;
  }

 private:
  ScopedHandle mutex_;
  bool held_ = false;
};

class Session {
 public:
  // Holds one session per process, created on first use; every CQB7Online entry point below goes
  // through it.
  static Session& Process() {
    static Session session;
    return session;
  }

  Session() = default;
  // A program that ends without OnlineExit still stops the worker before its objects go.
  ~Session() { Exit(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Answers 1 once a worker is started, and 0 on any failure. A session that is already running
  // also answers 0 and stays unchanged.
  int32_t Begin(const char* client_id, QB7OnlineCallback callback, int32_t user_data) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return 0;
    // A worker that ended on its own leaves the thread joinable. Assigning a new thread to a
    // joinable std::thread would call std::terminate.
    if (worker_.joinable()) worker_.join();
    // The HTTP object outlives a worker and is released only by Exit.
    if (!http_) {
      if (!plugin_initialized_) plugin_initialized_ = QB7Initialize();
      void* out = nullptr;
      if (QB7CreateClassObject(nullptr, "QB7Http", &out) != QB7_OK || out == nullptr) return 0;
      http_.reset(static_cast<QB7Http*>(out));
    }
    for (ScopedHandle* event : {&stop_, &login_, &logout_, &log_, &round_, &logged_in_, &done_,
                                &round_done_}) {
      // Fresh events replace any left from an earlier session. The worker resets each one itself.
      event->Reset(platform::CreateEvent(nullptr, true, false));
      if (!*event) return 0;
    }
    // Starts signalled, since a new session is logged out.
    logged_out_.Reset(platform::CreateEvent(nullptr, true, true));
    if (!logged_out_) return 0;
    service_url_ = platform::GetProfileString(Settings(), "DefAddress", "AS", "");
    if (service_url_.empty()) return 0;
    // The id goes into header lines.
    client_id_ = qb7online::OneLine(client_id != nullptr ? client_id : "");
    callback_ = callback;
    user_data_ = user_data;
    logged_in_flag_ = false;
    servers_.clear();
    counts_ = QB7OnlineCounts();
    // Set before the thread starts, so the worker's loop and callers see a live session; it is
    // rolled back if the thread cannot be made.
    running_ = true;
    try {
      worker_ = std::thread(&Session::Worker, this);
    } catch (...) {
      running_ = false;
      return 0;
    }
    return 1;
  }

  // Stops and joins the worker without sending LOGOUT, then always answers 1. The worker never
  // takes mutex_, so joining while holding it cannot deadlock on it.
  int32_t Exit() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (worker_.joinable()) {
      platform::SetEvent(stop_.get());
      worker_.join();
    }
    running_ = false;
    http_.reset();
    return 1;
  }

  // Answers 0 when the state is reached or already held. It answers 1 plus the index for an abort
  // handle, kQB7OnlineTimeout on a timeout, and kQB7OnlineFailed when there is no running session
  // or the worker did not reach the state. done_ is reset before the request is posted, so that an
  // old done cannot answer this request.
  uint32_t ChangeState(bool login, uint32_t abort_count, const Handle* abort_handles,
                       uint32_t timeout_ms, uint32_t wake_mask, QB7WaitPump pump,
                       int32_t cookie) {
    if (!running_) return kQB7OnlineFailed;
    if (logged_in_flag_ == login) return 0;
    const Handle request = login ? login_.get() : logout_.get();
    const Handle state = login ? logged_in_.get() : logged_out_.get();
    platform::ResetEvent(done_.get());
    platform::SetEvent(request);
    const uint32_t result = AwaitRequest(request, state, abort_count, abort_handles, timeout_ms,
                                         wake_mask, pump, cookie);
    if (result != 0) return result;
    // The worker sets done_ even when its attempt failed, so the flag decides the result.
    return logged_in_flag_ == login ? 0 : kQB7OnlineFailed;
  }

  // Answers 1 in the state and 0 while the request for it is still posted. Otherwise it answers
  // kQB7OnlineFailed, or kQB7OnlineNoSession without a running worker.
  uint32_t IsState(bool login) {
    if (!running_) return kQB7OnlineNoSession;
    if (logged_in_flag_ == login) return 1;
    const Handle request = login ? login_.get() : logout_.get();
    return platform::WaitForSingleObject(request, 0) == platform::kWaitObject0 ? 0
                                                                               : kQB7OnlineFailed;
  }

  // Only posts the request: 1 means the event was set, not that anything was uploaded.
  int32_t SendLog() {
    if (!running_ || !logged_in_flag_) return 0;
    return platform::SetEvent(log_.get()) ? 1 : 0;
  }

  // The worker signals round_done_ even when logged out and no round ran, so 0 means the worker
  // answered, not that a round ran.
  uint32_t RunRound(uint32_t timeout_ms) {
    if (!running_) return kQB7OnlineFailed;
    platform::ResetEvent(round_done_.get());
    platform::SetEvent(round_.get());
    const Handle handles[] = {round_done_.get()};
    const uint32_t result = platform::WaitForMultipleObjects(1, handles, timeout_ms);
    if (result == platform::kWaitTimeout) return kQB7OnlineTimeout;
    return result == platform::kWaitObject0 ? 0 : kQB7OnlineFailed;
  }

  // Copied by Poll under the same mutex on the worker thread. A null argument becomes empty, and
  // an empty database or cache turns push filing off.
  int32_t SetPushDB(const char* database, const char* password, const char* cache) {
    std::lock_guard<std::mutex> lock(push_mutex_);
    push_database_ = database != nullptr ? database : "";
    push_password_ = password != nullptr ? password : "";
    push_cache_ = cache != nullptr ? cache : "";
    return 1;
  }

  void SetAddFileToDB(QB7AddFileToDBFunction function) { add_file_ = function; }

  QB7OnlineCounts Counts() {
    std::lock_guard<std::mutex> lock(push_mutex_);
    return counts_;
  }

 private:
  // Waits for the worker to answer `request`: the state event first, then the done event of
  // a request; a done event of an earlier request (ours still posted) is waited past.
  uint32_t AwaitRequest(Handle request, Handle state, uint32_t abort_count,
                        const Handle* abort_handles, uint32_t timeout_ms, uint32_t wake_mask,
                        QB7WaitPump pump, int32_t cookie) {
    // A null array counts as no aborts, and at most kQB7OnlineMaxAbortHandles are used.
    const uint32_t count =
        abort_handles == nullptr ? 0 : std::min(abort_count, kQB7OnlineMaxAbortHandles);
    const bool message_wait = wake_mask != 0 && pump != nullptr;
    for (;;) {
      // The handles run in this order: the aborts, then the state event at index count, then done_
      // at count + 1. With 2 aborts, 1 answers 2, 2 answers 0, and 3 is a done.
      const uint32_t result = qb7share::WaitWithAborts(
          count, abort_handles, {state, done_.get()}, timeout_ms, message_wait ? wake_mask : 0,
          [&] {
            pump(cookie);
            return true;
          });
      if (result < count) return result + 1;
      if (result == count) return 0;
      if (result == count + 1) {
        // A request still set means the worker has not taken ours yet, so this done belonged to an
        // earlier request and the wait starts over.
        if (platform::WaitForSingleObject(request, 0) == platform::kWaitObject0) {
          platform::ResetEvent(done_.get());
          continue;
        }
        return 0;
      }
      if (result == platform::kWaitTimeout) return kQB7OnlineTimeout;
      return kQB7OnlineFailed;
    }
  }

  bool Stopping() const {
    return platform::WaitForSingleObject(stop_.get(), 0) == platform::kWaitObject0;
  }

  // Runs on the worker thread. Callbacks stop once stop is set, so none fire while Exit joins.
  void Callback(enumQB7Online value, int32_t argument) {
    if (callback_ != nullptr && !Stopping()) callback_(value, argument, user_data_);
  }

  // Answers true when dial-up is off; otherwise dials with the given aborts and succeeds only when
  // the dial answers 0.
  bool DialIfEnabled(uint32_t abort_count, const Handle* abort_handles) {
    CQB7DialUp& dialup = CQB7DialUp::Process();
    if (!dialup.IsRasEnable()) return true;
    char name[260];
    return dialup.RasDialToPPP(abort_count, abort_handles, platform::kInfinite, 0, nullptr, 0,
                               name, sizeof name) == 0;
  }

  void HangUpIfEnabled() {
    CQB7DialUp& dialup = CQB7DialUp::Process();
    if (!dialup.IsRasEnable()) return;
    const Handle stop = stop_.get();
    dialup.RasHang(1, &stop, platform::kInfinite, 0, nullptr, 0);
  }

  void Worker() {
    int32_t countdown = 0;
    for (;;) {
      // Each index selects a branch below: stop 0, login 1, logout 2, log 3, round 4.
      const Handle handles[] = {stop_.get(), login_.get(), logout_.get(), log_.get(),
                                round_.get()};
      const uint32_t result = platform::WaitForMultipleObjects(5, handles, kWorkerTickMs);
      // On stop or a failed wait, done_ is set so that a caller in AwaitRequest returns, and
      // running_ is cleared. stop_ stays set until the next Begin.
      if (result == 0 || result == platform::kWaitFailed) {
        platform::SetEvent(done_.get());
        servers_.clear();
        running_ = false;
        return;
      }
      if (result == 1) {
        // A login request while already logged in still answers done and starts an immediate pass.
        if (!logged_in_flag_ && Login()) {
          logged_in_flag_ = true;
          platform::ResetEvent(logged_out_.get());
          platform::SetEvent(logged_in_.get());
        }
        // The request is reset before done_ is set, so that AwaitRequest finds its request taken
        // when it sees done.
        platform::ResetEvent(login_.get());
        platform::SetEvent(done_.get());
        // After a login every server gets one upload and one poll at once. Unlike Round, a failed
        // poll does not drop the server here.
        if (logged_in_flag_) {
          countdown = Interval();
          ReloadServers();
          for (auto& [server, counter] : servers_) {
            if (Stopping()) break;
            Upload(server);
            Poll(server);
          }
        }
      } else if (result == 2) {
        // A failed logout leaves the session logged in. The line is hung up either way.
        if (logged_in_flag_ && Logout()) {
          logged_in_flag_ = false;
          platform::ResetEvent(logged_in_.get());
          platform::SetEvent(logged_out_.get());
          servers_.clear();
        }
        HangUpIfEnabled();
        platform::ResetEvent(logout_.get());
        platform::SetEvent(done_.get());
      } else if (result == 3) {
        // Reset before the uploads, so a SendLog that arrives meanwhile is kept for the next wake.
        platform::ResetEvent(log_.get());
        if (logged_in_flag_) {
          ReloadServers();
          for (auto& [server, counter] : servers_) {
            // A successful upload here restarts the server's counter; no poll follows.
            if (Upload(server)) counter = CountStart();
          }
        }
      } else if (result == 4) {
        platform::ResetEvent(round_.get());
        if (logged_in_flag_) Round();
        platform::SetEvent(round_done_.get());
      } else if (result == platform::kWaitTimeout && logged_in_flag_) {
        // Only idle ticks count, but the countdown survives event wakes. With an interval of 5,
        // Round runs on the fifth idle tick since the last restart.
        if (--countdown <= 0) {
          countdown = Interval();
          Round();
        }
      }
    }
  }

  // One periodic round: every log up, then every server polled; a server whose poll fails is
  // left out until the next reload.
  void Round() {
    ReloadServers();
    for (auto& [server, counter] : servers_) {
      if (Stopping()) return;
      // Each successful upload lowers the counter by one, and at 1 or below it restarts. With
      // Count 10 the counter runs 10, 9, ..., 1, then back to 10.
      if (Upload(server)) counter = counter <= 1 ? CountStart() : counter - 1;
    }
    for (auto it = servers_.begin(); it != servers_.end();) {
      if (Stopping() || !logged_in_flag_) return;
      // erase answers the next position, so the loop carries on past a dropped server.
      it = Poll(it->first) ? std::next(it) : servers_.erase(it);
    }
  }

  // The interval is OnlineTime under DefAddress (default 0), raised to the floor.
  int32_t Interval() {
    return std::max(kMinInterval,
                    platform::GetProfileInt(Settings(), "DefAddress", "OnlineTime", 0));
  }

  int32_t CountStart() { return platform::GetProfileInt(Settings(), "Log", "Count", 10); }

  // Keeps the map in step with the keys of "GS List": keys that are gone are dropped, new ones
  // start at CountStart, and emplace leaves existing counters untouched.
  void ReloadServers() {
    const std::vector<std::string> keys = platform::GetProfileKeys(Settings(), "GS List");
    for (auto it = servers_.begin(); it != servers_.end();) {
      it = std::find(keys.begin(), keys.end(), it->first) == keys.end() ? servers_.erase(it)
                                                                       : std::next(it);
    }
    for (const std::string& key : keys) servers_.emplace(key, CountStart());
  }

  // Answers true only for HTTP 200 with a STATUS whose first three characters are YAA in any case.
  // A transport failure only hangs up. Every other failure calls back LOGIN with 0, followed by
  // any refusal.
  bool Login() {
    const std::string settings = Settings();
    ServerTarget target;
    if (!TargetOf(settings, service_url_, &target)) {
      Callback(QB7ONLINE_LOGIN, 0);
      return false;
    }
    const std::string lines = "CLIENTID: " + client_id_ + "\r\nCOMMAND: LOGIN\r\nCLIENTKEY: " +
                              CQB7Online::NewClientNumber() + "\r\n";
    // A login is aborted by stop or by a posted logout.
    const Handle aborts[] = {stop_.get(), logout_.get()};
    if (!DialIfEnabled(2, aborts)) {
      Callback(QB7ONLINE_LOGIN, 0);
      return false;
    }
    QB7NetWait wait;
    wait.abort_count = 2;
    wait.abort_handles = aborts;
    QB7HttpResponse response;
    const int32_t status =
        ServiceRequest(http_.get(), target, lines, settings, wait, QB7ServiceNetError, &response);
    http_->Disconnect();
    if (status < 0) {
      HangUpIfEnabled();
      return false;
    }
    auto it = response.fields.find("STATUS");
    const std::string value = it == response.fields.end() ? "" : LeftTrimmed(it->second);
    const std::string code = Upper(value.substr(0, 3));
    if (status == 200 && code == "YAA") {
      int64_t server_time = 0;
      // Stores the server's clock offset in seconds. A DATE 100 s ahead of local time writes 100
      // as "offset" under "Log"; a DATE that does not parse writes nothing.
      if (QB7ParseHttpDate(response.Field("DATE").c_str(), &server_time)) {
        const int64_t offset = server_time - static_cast<int64_t>(std::time(nullptr));
        platform::WriteProfileString(settings, "Log", "offset", std::to_string(offset));
      }
      Callback(QB7ONLINE_LOGIN, 1);
      return true;
    }
    Callback(QB7ONLINE_LOGIN, 0);
    const int32_t refusal = status == 200 ? RefusalOf(code) : -1;
    if (refusal >= 0) Callback(static_cast<enumQB7Online>(refusal), 0);
    HangUpIfEnabled();
    return false;
  }

  // Only stop can abort a logout. It answers true only for 200 with YAD, and a transport failure
  // gives no callback. The worker hangs up afterwards.
  bool Logout() {
    const std::string settings = Settings();
    ServerTarget target;
    if (!TargetOf(settings, service_url_, &target)) {
      Callback(QB7ONLINE_LOGOUT, 0);
      return false;
    }
    const std::string lines = "CLIENTID: " + client_id_ + "\r\nCOMMAND: LOGOUT\r\n";
    const Handle stop = stop_.get();
    if (!DialIfEnabled(1, &stop)) {
      Callback(QB7ONLINE_LOGOUT, 0);
      return false;
    }
    QB7NetWait wait;
    wait.abort_count = 1;
    wait.abort_handles = &stop;
    QB7HttpResponse response;
    const int32_t status =
        ServiceRequest(http_.get(), target, lines, settings, wait, QB7ServiceNetError, &response);
    http_->Disconnect();
    if (status < 0) return false;
    std::string code, argument;
    SplitStatus(response, &code, &argument);
    const bool done = status == 200 && code == "YAD";
    Callback(QB7ONLINE_LOGOUT, done ? 1 : 0);
    const int32_t refusal = status == 200 ? RefusalOf(code) : -1;
    if (refusal >= 0) Callback(static_cast<enumQB7Online>(refusal), 0);
    return done;
  }

  // Answers false on a target, dial or transport failure, on a non-200 status, or on a refusal,
  // and Round then drops the server. A refusal also posts a logout, which the worker handles on a
  // later wake. YAA with image content files a pushed picture. YSG files each blank-separated item
  // of the argument. Any other code succeeds doing nothing.
  bool Poll(const std::string& server) {
    const std::string settings = Settings();
    ServerTarget target;
    if (!TargetOf(settings, server, &target)) return false;
    const Handle aborts[] = {stop_.get(), logout_.get()};
    if (!DialIfEnabled(2, aborts)) return false;
    QB7NetWait wait;
    wait.abort_count = 2;
    wait.abort_handles = aborts;
    QB7HttpResponse response;
    const std::string lines = "CLIENTID: " + client_id_ + "\r\nCOMMAND: IAA\r\n";
    const int32_t status =
        ServiceRequest(http_.get(), target, lines, settings, wait, QB7ServiceNetError, &response);
    if (status != 200) {
      http_->Disconnect();
      return false;
    }
    std::string code, argument;
    SplitStatus(response, &code, &argument);
    const int32_t refusal = RefusalOf(code);
    if (refusal >= 0) {
      http_->Disconnect();
      Callback(static_cast<enumQB7Online>(refusal), 0);
      platform::SetEvent(logout_.get());
      return false;
    }
    // Copied under the lock, so a SetPushDB during the poll cannot change what this poll uses.
    std::string database, password, cache;
    {
      std::lock_guard<std::mutex> lock(push_mutex_);
      database = push_database_;
      password = push_password_;
      cache = push_cache_;
    }
    const QB7AddFileToDBFunction add = add_file_;
    if (code == "YAA") {
      if (Upper(response.Field("CONTENT-TYPE")).find("IMAGE") != std::string::npos &&
          !database.empty() && !cache.empty() && add != nullptr) {
        ReceivePushedPicture(response, wait, add, database, password, cache);
      }
    } else if (code == "YSG" && add != nullptr && !database.empty()) {
      size_t pos = 0;
      // Splits on blanks. "a  b" yields "a", then an empty item that is skipped, then "b". A
      // missing blank makes end the size, and pos then runs past it, ending the loop.
      while (pos < argument.size() && !Stopping()) {
        const size_t end = std::min(argument.find(' ', pos), argument.size());
        const std::string item(qb7online::Trim(argument.substr(pos, end - pos)));
        pos = end + 1;
        if (item.empty()) continue;
        if (add(database.c_str(), client_id_.c_str(), password.c_str(), cache.c_str(),
                item.c_str(), "push") > 0) {
          std::lock_guard<std::mutex> lock(push_mutex_);
          ++counts_.pushes;
        }
      }
    }
    http_->Disconnect();
    return true;
  }

  void ReceivePushedPicture(const QB7HttpResponse& response, const QB7NetWait& wait,
                            QB7AddFileToDBFunction add, const std::string& database,
                            const std::string& password, const std::string& cache) {
    // The work file is created and closed at once, then the body is written to its path. A length
    // of 0, a failed Init or a failed receive files nothing.
    const std::string folder = platform::PrivateWorkFolder();
    if (folder.empty()) return;
    platform::File file;
    std::string path;
    if (!platform::CreateWorkFile(folder, "jpg", platform::kModeReadWrite, &file, &path)) return;
    file.Close();
    const uint32_t length =
        static_cast<uint32_t>(std::strtoul(response.Field("CONTENT-LENGTH").c_str(), nullptr, 10));
    qb7online::Waiter waiter(wait);
    bool received = false;
    if (length > 0 && waiter.Init()) {
      received = waiter.Run([&](Handle cancel, Handle completion, bool* done) {
                   return http_->ReceiveToFile(path.c_str(), length, cancel, completion, done,
                                               30000);
                 }) == qb7online::Outcome::kDone;
    }
    // The fetch that files the item reads this file after the call answers; it is the
    // receiver's from then on.
    if (received && add(database.c_str(), client_id_.c_str(), password.c_str(), cache.c_str(),
                        ("file://" + path).c_str(), "push") > 0) {
      std::lock_guard<std::mutex> lock(push_mutex_);
      ++counts_.pushes;
      return;
    }
    // Removed unless the receiver accepted the file.
    platform::RemoveFile(path);
  }

  // Sends the first lines of the server's log and cuts what the service took. One upload per
  // log at a time across all processes: the upload lock is held from the read to the cut.
  bool Upload(const std::string& server) {
    const std::string settings = Settings();
    const std::string name = platform::GetProfileString(settings, "GS List", server, "");
    // A server with no log name counts as uploaded.
    if (name.empty()) return true;
    std::string folder = GetLogFilePath();
    if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += '/';
    const std::string log_path = folder + name;
    int32_t max_lines = platform::GetProfileInt(settings, "Log", "MaxLine", 100);
    // A MaxLine of 0 or below falls back to 100.
    if (max_lines <= 0) max_lines = 100;

    ServerTarget target;
    if (!TargetOf(settings, server, &target)) return false;
    char log_lock_name[260];
    if (!CQB7ShareRWLock::CreateQB7DBShareName(log_path.c_str(), log_lock_name,
                                               sizeof log_lock_name)) {
      return false;
    }
    const Handle aborts[] = {stop_.get(), logout_.get()};
    UploadLock upload;
    // The upload lock is taken before the log's shared lock.
    if (!upload.Take(log_lock_name, 2, aborts)) return false;
    CQB7ShareRWLock log_lock;
    if (log_lock.Init(kQB7LogLockTable, kQB7LogLockSlots, log_lock_name, 2, aborts) != 0) {
      return false;
    }

    std::vector<std::string> lines;
    {
      // Read-locked only while reading, so that writers can add lines during the network request.
      CQB7ReadLock read(&log_lock, 0);
      if (read.Lock(2, aborts) != 1) return false;
      if (!platform::FileExists(log_path)) return true;
      std::string text;
      if (!platform::ReadWholeFile(log_path, &text)) return false;
      lines = LogLines(text);
    }
    if (lines.empty()) return true;
    // At most max_lines are sent: 250 lines with MaxLine 100 send the first 100.
    if (lines.size() > static_cast<size_t>(max_lines)) lines.resize(max_lines);

    long bytes = 0;
    // Each line counts with 2 bytes for its CR LF. The lines "ab" and "cde" give "LOGNUM: 2 9",
    // then LOG0 BEGIN, LOG1 ab, LOG2 cde, LOG3 END.
    for (const std::string& line : lines) bytes += static_cast<long>(line.size()) + 2;
    std::string head = "CLIENTID: " + client_id_ + "\r\nCOMMAND: PUTLOG\r\n" +
                       qb7online::Format("LOGNUM: %ld %ld\r\nLOG0: BEGIN\r\n",
                                         static_cast<long>(lines.size()), bytes);
    for (size_t n = 0; n < lines.size(); ++n) {
      head += qb7online::Format("LOG%ld: %s\r\n", static_cast<long>(n + 1), lines[n].c_str());
    }
    head += qb7online::Format("LOG%ld: END\r\n", static_cast<long>(lines.size() + 1));

    if (!DialIfEnabled(2, aborts)) return false;
    QB7NetWait wait;
    wait.abort_count = 2;
    wait.abort_handles = aborts;
    QB7HttpResponse response;
    const int32_t status =
        ServiceRequest(http_.get(), target, head, settings, wait, QB7ServiceNetError, &response);
    http_->Disconnect();
    if (status != 200) return false;
    std::string code, argument;
    SplitStatus(response, &code, &argument);
    size_t taken = 0;
    // Any code beginning with LOG_DONE takes every line sent. LOG_STOPED needs exactly two
    // numbers: a third token, a negative count or more than were sent fails.
    if (code.rfind("LOG_DONE", 0) == 0) {
      taken = lines.size();
    } else if (code == "LOG_STOPED") {
      long sent = 0, took = 0;
      char extra = 0;
      if (std::sscanf(argument.c_str(), "%ld %ld %c", &sent, &took, &extra) != 2 || took < 0 ||
          static_cast<size_t>(took) > lines.size()) {
        return false;
      }
      taken = static_cast<size_t>(took);
    } else {
      return false;
    }
    {
      // Only answered uploads are counted.
      std::lock_guard<std::mutex> lock(push_mutex_);
      counts_.lines_sent += lines.size();
      counts_.lines_taken += taken;
      ++counts_.uploads;
    }
    if (taken == 0) return true;
    // The rest goes to a new file that replaces the log in one step, so that a process killed
    // here leaves either the whole log or its rest.
    CQB7WriteLock write(&log_lock, 0);
    if (write.Lock(0, nullptr) != 1) return false;
    std::string text;
    // Read again under the write lock, since lines may have been added since the first read.
    // Cutting the first `taken` non-empty lines keeps those new lines.
    if (!platform::ReadWholeFile(log_path, &text)) return false;
    return platform::WriteFileAtomically(log_path, AfterLines(text, taken));
  }

  std::mutex mutex_;       // Begin and Exit
  std::mutex push_mutex_;  // the push texts and the counts
  std::thread worker_;
  // Atomic because callers read it without a lock.
  std::atomic<bool> running_{false};
  // Written on the worker thread, and reset by Begin before the worker starts.
  std::atomic<bool> logged_in_flag_{false};
  bool plugin_initialized_ = false;
  QB7Ptr<QB7Http> http_;
  ScopedHandle stop_, login_, logout_, log_, round_, logged_in_, logged_out_, done_, round_done_;
  std::string client_id_;
  std::string service_url_;
  QB7OnlineCallback callback_ = nullptr;
  int32_t user_data_ = 0;
  // The value is each server's upload counter.
  std::map<std::string, int32_t> servers_;  // log server → counter
  std::string push_database_, push_password_, push_cache_;
  std::atomic<QB7AddFileToDBFunction> add_file_{nullptr};
  QB7OnlineCounts counts_;
};

}  // namespace

int32_t CQB7Online::OnlineBegine(const char* client_id, QB7OnlineCallback callback,
                                 int32_t user_data) {
  return Session::Process().Begin(client_id, callback, user_data);
}

int32_t CQB7Online::OnlineExit() { return Session::Process().Exit(); }

// Answers as ChangeState does: 0 when logged in, 1 plus the index of an abort, or a timeout or
// failure code.
uint32_t CQB7Online::OnlineLogin(uint32_t abort_count, const platform::Handle* abort_handles,
                                 uint32_t timeout_ms, uint32_t wake_mask, QB7WaitPump pump,
                                 int32_t cookie) {
  return Session::Process().ChangeState(true, abort_count, abort_handles, timeout_ms, wake_mask,
                                        pump, cookie);
}

uint32_t CQB7Online::OnlineLogout(uint32_t abort_count, const platform::Handle* abort_handles,
                                  uint32_t timeout_ms, uint32_t wake_mask, QB7WaitPump pump,
                                  int32_t cookie) {
  return Session::Process().ChangeState(false, abort_count, abort_handles, timeout_ms,
                                        wake_mask, pump, cookie);
}

uint32_t CQB7Online::OnlineIsLogin() { return Session::Process().IsState(true); }
uint32_t CQB7Online::OnlineIsLogout() { return Session::Process().IsState(false); }
int32_t CQB7Online::OnlineSendLog() { return Session::Process().SendLog(); }

int32_t CQB7Online::SetDefultPushDB(const char* database, const char* password,
                                    const char* cache) {
  return Session::Process().SetPushDB(database, password, cache);
}

void CQB7Online::SetAddFileToDB(QB7AddFileToDBFunction function) {
  Session::Process().SetAddFileToDB(function);
}

uint32_t CQB7Online::OnlineRunRound(uint32_t timeout_ms) {
  return Session::Process().RunRound(timeout_ms);
}

QB7OnlineCounts CQB7Online::Counts() { return Session::Process().Counts(); }
