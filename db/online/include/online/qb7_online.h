// The account session with the content service: registration, and one background session per
// process that logs in and out, uploads the usage logs to the log servers ("GS List") and polls
// them for pushed items. Every request is a GET of "/qb7serv" whose meaning lies in its header
// lines; every answer's meaning lies in its "STATUS" header.
#ifndef OVALIN_DB_ONLINE_QB7_ONLINE_H_
#define OVALIN_DB_ONLINE_QB7_ONLINE_H_

#include <cstdint>
#include <string>

#include "platform/kernel_objects.h"
#include "plugin/qb7_interfaces.h"
#include "qb7db/qb7db_export.h"
#include "share/qb7_share_lock.h"

// What the session tells its owner.
enum enumQB7Online : int32_t {
  QB7ONLINE_LOGIN = 0,   // a login attempt ended: 1 logged in, 0 not
  QB7ONLINE_LOGOUT = 1,  // a logout attempt ended: 1 logged out, 0 not
  QB7ONLINE_YSU = 2,     // the service asks for an update of the client
  QB7ONLINE_YSD = 3,     // the service refuses the client
  QB7ONLINE_YAI = 4,     // the service asks the user to register again
};
using QB7OnlineCallback = void (*)(enumQB7Online value, int32_t argument, int32_t user_data);

// Adds one item to a tab that this process may not hold open: database path, client id,
// password, cache path, link, page text ("push" for pushed items). A count or a negative code.
// A pushed picture arrives as a "file://" link to a working file in the private working folder;
// once the call answers 1 or more, the file is the receiver's, which deletes it after the
// item's fetch has copied it. On any other answer the session deletes it.
using QB7AddFileToDBFunction = int32_t (*)(const char* database, const char* client_id,
                                           const char* password, const char* cache,
                                           const char* link, const char* page);

// Called about once a second while a registration waits; 0 cancels it.
using QB7RegisterPump = int32_t (*)(int32_t cookie);

// Abort handles of a session wait that are used; further ones are left out.
inline constexpr uint32_t kQB7OnlineMaxAbortHandles = 62;
// The answers of the waits besides 0 and the abort positions.
inline constexpr uint32_t kQB7OnlineTimeout = 258;
inline constexpr uint32_t kQB7OnlineFailed = 0xFFFFFFFF;
inline constexpr uint32_t kQB7OnlineNoSession = 0xFFFFFFFE;  // -2

// What the session has done since it began, for tools and tests.
struct QB7OnlineCounts {
  uint64_t lines_sent = 0;   // log lines sent in uploads that the service answered
  uint64_t lines_taken = 0;  // of those, the lines the service took (cut from the logs)
  uint64_t uploads = 0;      // uploads answered LOG_DONE or LOG_STOPED
  uint64_t pushes = 0;       // pushed items handed to AddFileToDB
};

class QB7DB_EXPORT CQB7Online {
 public:
  // Registers the client (again: the id in `client_id`) with the service of "DefAddress"/"AS".
  // 0 with the id in `client_id` and the service's key material in *registration (the caller's
  // reference); else 1 .. 12 (before or without an answer) or -10 .. -20 (the answer).
  static int32_t RegisterClient(const char* user_data, bool again, char* client_id,
                                uint32_t client_id_size, QB7Malloc** registration,
                                QB7RegisterPump pump, int32_t cookie);

  // Starts the process's session for the client. 1 started; 0 when one runs already, the
  // transport or an event cannot be made, "AS" is empty or the thread cannot start.
  static int32_t OnlineBegine(const char* client_id, QB7OnlineCallback callback,
                              int32_t user_data);
  // Stops the session and waits for its worker. 1.
  static int32_t OnlineExit();

  // Ask for the state and wait for it: 0 done (or in that state already); 1 .. n the abort
  // handle at that position; 258 time-out; 0xFFFFFFFF no session or the attempt failed.
  static uint32_t OnlineLogin(uint32_t abort_count, const platform::Handle* abort_handles,
                              uint32_t timeout_ms, uint32_t wake_mask, QB7WaitPump pump,
                              int32_t cookie);
  static uint32_t OnlineLogout(uint32_t abort_count, const platform::Handle* abort_handles,
                               uint32_t timeout_ms, uint32_t wake_mask, QB7WaitPump pump,
                               int32_t cookie);
  // 1 logged in; 0 a login is pending; 0xFFFFFFFF neither; -2 no session. OnlineIsLogout
  // mirrors it.
  static uint32_t OnlineIsLogin();
  static uint32_t OnlineIsLogout();
  // Non-zero when the session runs, is logged in and the upload request was posted.
  static int32_t OnlineSendLog();
  // Where pushed items go: the tab's path, its password and the cache path. 1.
  static int32_t SetDefultPushDB(const char* database, const char* password, const char* cache);

  // The function that files pushed items (the database's AddFileToDB).
  static void SetAddFileToDB(QB7AddFileToDBFunction function);
  // Runs one round at once on the worker: upload every log, then poll every server (as the
  // interval does), and waits until it is done. 0 done, else as OnlineLogin.
  static uint32_t OnlineRunRound(uint32_t timeout_ms);
  static QB7OnlineCounts Counts();

  // A new client id or key: 16 decimal digits from the secure random source.
  static std::string NewClientNumber();
};

#endif  // OVALIN_DB_ONLINE_QB7_ONLINE_H_
