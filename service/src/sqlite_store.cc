/*
 * Keeps the service's state in one SQLite file: clients, published items with a version per path,
 * queued pushes, log lines and the last log batch per client. Stmt and Transaction wrap prepared
 * statements and BEGIN IMMEDIATE transactions, so early returns finalize and roll back. Open must
 * run first; it sets the file's journal and waiting behaviour and applies the missing schema steps
 * counted by user_version. Strings go in and out as blobs, so their bytes round-trip unchanged.
 * Reads and writes that must agree, such as taking a push or a log batch, run inside one
 * transaction.
 */
#include "sqlite_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace qb7serv {
namespace {

// One prepared statement; finalized when it goes out of scope.
class Stmt {
 public:
  // A failed prepare leaves stmt_ null. Step then reports SQLITE_ERROR, so each caller's failure
  // path covers it.
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  Stmt& Bind(int i, const std::string& text) {
    // Bound as a blob, so no text encoding is applied. SQLITE_TRANSIENT makes SQLite copy the
    // bytes, so the string need not outlive the call.
    sqlite3_bind_blob(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Bind(int i, int64_t value) {
    sqlite3_bind_int64(stmt_, i, value);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  bool Run() { return Step() == SQLITE_DONE; }
  std::string Text(int col) {
    // A NULL column, such as the data FindItem leaves out, comes back as an empty string.
    const void* p = sqlite3_column_blob(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }
  // A NULL column reads as 0.
  int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE on construction; ROLLBACK unless Commit() succeeded.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {
    // IMMEDIATE takes the write lock at the start. A transaction that reads and then writes
    // therefore waits under the busy timeout, instead of failing halfway when another writer got
    // there first.
    began_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~Transaction() {
    // Rolls back on every early return and after a failed COMMIT, since done_ stays false in both
    // cases.
    if (began_ && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  bool began() const { return began_; }
  bool Commit() {
    done_ = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    return done_;
  }

 private:
  sqlite3* db_;
  bool began_ = false;
  bool done_ = false;
};

// The schema, one step per version; a file at version N gets the steps after N. Version 1 is
// the schema that files made before versions were counted already hold, hence IF NOT EXISTS.
constexpr const char* kMigrations[] = {
    // 1: the tables.
    "CREATE TABLE IF NOT EXISTS clients(id BLOB PRIMARY KEY, userinfo BLOB, client_key BLOB,"
    " refusal BLOB NOT NULL DEFAULT '', logged_in INTEGER NOT NULL DEFAULT 0,"
    " log_limit INTEGER NOT NULL DEFAULT -1);"
    "CREATE TABLE IF NOT EXISTS items(path BLOB PRIMARY KEY, kind INTEGER, data BLOB,"
    " expired INTEGER NOT NULL DEFAULT 0, version INTEGER NOT NULL DEFAULT 1);"
    "CREATE TABLE IF NOT EXISTS pushes(seq INTEGER PRIMARY KEY AUTOINCREMENT, client BLOB,"
    " is_picture INTEGER, data BLOB);"
    "CREATE TABLE IF NOT EXISTS logs(seq INTEGER PRIMARY KEY AUTOINCREMENT, client BLOB,"
    " line BLOB);"
    "CREATE TABLE IF NOT EXISTS log_batches(client BLOB PRIMARY KEY, digest BLOB,"
    " count INTEGER NOT NULL);",
    // 2: a poll and a client's log read one client's rows, not the whole table.
    "CREATE INDEX IF NOT EXISTS pushes_by_client ON pushes(client, seq);"
    "CREATE INDEX IF NOT EXISTS logs_by_client ON logs(client, seq);",
};

// The column order must match kClientColumns and BindClient's parameters.
Client ReadClient(Stmt& s) {
  Client c;
  c.id = s.Text(0);
  c.userinfo = s.Text(1);
  c.client_key = s.Text(2);
  c.refusal = s.Text(3);
  c.logged_in = s.Int(4) != 0;
  c.log_limit = s.Int(5);
  return c;
}

// The client's fields as parameters ?1 … ?6, in the column order ReadClient reads them.
Stmt& BindClient(Stmt& s, const Client& c) {
  // Parameter 1 is the id, which UpdateClient uses in its WHERE clause rather than its SET list.
  s.Bind(1, c.id).Bind(2, c.userinfo).Bind(3, c.client_key).Bind(4, c.refusal);
  // The flag is stored as 0 or 1.
  return s.Bind(5, int64_t{c.logged_in}).Bind(6, c.log_limit);
}

constexpr const char* kClientColumns =
    "SELECT id, userinfo, client_key, refusal, logged_in, log_limit FROM clients";

}  // namespace

// Two steps give version 2; adding a step to kMigrations raises it.
int SqliteStore::LatestVersion() { return static_cast<int>(std::size(kMigrations)); }

SqliteStore::~SqliteStore() {
  // Also closes a handle that a failed open left behind.
  if (db_) sqlite3_close(db_);
}

bool SqliteStore::Exec(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool SqliteStore::Open(const std::string& file, std::string* error) {
  // FULLMUTEX serializes use of the one connection across threads.
  int rc = sqlite3_open_v2(file.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open may still set db_, whose message is then more precise.
    if (error) *error = db_ ? sqlite3_errmsg(db_) : "cannot open database";
    return false;
  }
  // The operator's commands and the service share the file; wait for each other's writes.
  sqlite3_busy_timeout(db_, 5000);
  // WAL lets readers continue while one writer works, and FULL sync makes each commit durable
  // before it returns.
  if (!Exec("PRAGMA journal_mode=WAL") || !Exec("PRAGMA synchronous=FULL")) {
    if (error) *error = sqlite3_errmsg(db_);
    return false;
  }
  return Migrate(error);
}

int SqliteStore::SchemaVersion() {
  Stmt s(db_, "PRAGMA user_version");
  return s.Step() == SQLITE_ROW ? static_cast<int>(s.Int(0)) : -1;
}

// The version is the file's user_version, read and raised in the transaction that applies the
// steps, so that the service and an operator's command starting at once apply each step once.
bool SqliteStore::Migrate(std::string* error) {
  // Example: a file at version 1 gets kMigrations[1] only, then user_version 2. If any step fails,
  // returning drops the transaction, which rolls back the steps and the version together. A file
  // already at the latest version still rewrites its version and commits.
  Transaction tx(db_);
  // A transaction that did not begin counts as an unreadable version.
  int version = tx.began() ? SchemaVersion() : -1;
  if (version < 0) {
    if (error) *error = std::string("cannot read the schema version: ") + sqlite3_errmsg(db_);
    return false;
  }
  if (version > LatestVersion()) {
    if (error)
      *error = "the database has schema version " + std::to_string(version) +
               ", newer than this qb7serv knows (" + std::to_string(LatestVersion()) + ")";
    return false;
  }
  for (int v = version; v < LatestVersion(); ++v) {
    if (!Exec(kMigrations[v])) {
      if (error)
        *error = "schema step " + std::to_string(v + 1) + " failed: " + sqlite3_errmsg(db_);
      return false;
    }
  }
  const std::string set = "PRAGMA user_version = " + std::to_string(LatestVersion());
  if (!Exec(set.c_str()) || !tx.Commit()) {
    if (error) *error = std::string("cannot upgrade the schema: ") + sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

std::optional<Client> SqliteStore::FindClient(const std::string& id) {
  // No row and a failed step both give nullopt.
  Stmt s(db_, (std::string(kClientColumns) + " WHERE id = ?1").c_str());
  s.Bind(1, id);
  if (s.Step() != SQLITE_ROW) return std::nullopt;
  return ReadClient(s);
}

std::vector<Client> SqliteStore::ListClients() {
  std::vector<Client> out;
  // Ordered by the bytes of the id.
  Stmt s(db_, (std::string(kClientColumns) + " ORDER BY id").c_str());
  while (s.Step() == SQLITE_ROW) out.push_back(ReadClient(s));
  return out;
}

bool SqliteStore::AddClient(const Client& c) {
  Stmt s(db_,
         "INSERT INTO clients(id, userinfo, client_key, refusal, logged_in, log_limit)"
         " VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  // A second client with the same id fails on the primary key.
  return BindClient(s, c).Run();
}

bool SqliteStore::UpdateClient(const Client& c) {
  Stmt s(db_,
         "UPDATE clients SET userinfo = ?2, client_key = ?3, refusal = ?4, logged_in = ?5,"
         " log_limit = ?6 WHERE id = ?1");
  // Exactly one changed row is required, so an unknown id returns false.
  return BindClient(s, c).Run() && sqlite3_changes(db_) == 1;
}

bool SqliteStore::SetLoggedIn(const std::string& id, bool logged_in) {
  Stmt s(db_, "UPDATE clients SET logged_in = ?2 WHERE id = ?1");
  s.Bind(1, id).Bind(2, int64_t{logged_in});
  return s.Run() && sqlite3_changes(db_) == 1;
}

bool SqliteStore::SetRefusal(const std::string& id, const std::string& refusal) {
  Stmt s(db_, "UPDATE clients SET refusal = ?2 WHERE id = ?1");
  s.Bind(1, id).Bind(2, refusal);
  return s.Run() && sqlite3_changes(db_) == 1;
}

bool SqliteStore::SetLogLimit(const std::string& id, int64_t limit) {
  Stmt s(db_, "UPDATE clients SET log_limit = ?2 WHERE id = ?1");
  s.Bind(1, id).Bind(2, limit);
  return s.Run() && sqlite3_changes(db_) == 1;
}

bool SqliteStore::PutItem(const Item& item) {
  // A new path starts at version 1; replacing one raises its version and clears expired.
  // PublishedItems compares these versions to decide whether its buffer is stale.
  Stmt s(db_,
         "INSERT INTO items(path, kind, data, expired, version) VALUES(?1, ?2, ?3, 0, 1)"
         " ON CONFLICT(path) DO UPDATE SET kind = ?2, data = ?3, expired = 0,"
         " version = version + 1");
  s.Bind(1, item.path).Bind(2, static_cast<int64_t>(item.kind)).Bind(3, item.data);
  return s.Run();
}

std::optional<Item> SqliteStore::FindItem(const std::string& path, int64_t known_version) {
  // When the caller's version is current, the data column reads as NULL, so the blob is not copied
  // and item.data stays empty. Versions start at 1, so the default -1 always fetches the data.
  Stmt s(db_,
         "SELECT path, kind, CASE WHEN version = ?2 THEN NULL ELSE data END, expired, version"
         " FROM items WHERE path = ?1");
  s.Bind(1, path).Bind(2, known_version);
  if (s.Step() != SQLITE_ROW) return std::nullopt;
  Item item;
  item.path = s.Text(0);
  int64_t kind = s.Int(1);
  // A stored 1 is image and 2 is property; any other stored value reads as JPEG.
  item.kind = kind == 1 ? ItemKind::kImage : kind == 2 ? ItemKind::kProperty : ItemKind::kJpeg;
  item.data = s.Text(2);
  item.expired = s.Int(3) != 0;
  item.version = s.Int(4);
  return item;
}

bool SqliteStore::ExpireItem(const std::string& path) {
  Stmt s(db_, "UPDATE items SET expired = 1 WHERE path = ?1");
  s.Bind(1, path);
  // False when no item has that path.
  return s.Run() && sqlite3_changes(db_) == 1;
}

bool SqliteStore::QueuePush(const std::string& client, bool is_picture, const std::string& data) {
  // The autoincrement seq orders a client's pushes, and TakePush hands out the smallest first.
  Stmt s(db_, "INSERT INTO pushes(client, is_picture, data) VALUES(?1, ?2, ?3)");
  s.Bind(1, client).Bind(2, int64_t{is_picture}).Bind(3, data);
  return s.Run();
}

std::optional<Push> SqliteStore::TakePush(const std::string& client) {
  // Reading the oldest push and deleting it happen in one transaction, so a push is taken by one
  // caller only and stays queued if the delete or commit fails. An empty queue and a failure both
  // give nullopt.
  Transaction tx(db_);
  if (!tx.began()) return std::nullopt;
  Push push;
  {
    Stmt s(db_,
           "SELECT seq, is_picture, data FROM pushes WHERE client = ?1 ORDER BY seq LIMIT 1");
    s.Bind(1, client);
    // Returning here ends the transaction with a rollback, which changes nothing.
    if (s.Step() != SQLITE_ROW) return std::nullopt;
    push.seq = s.Int(0);
    push.is_picture = s.Int(1) != 0;
    push.data = s.Text(2);
  }
  Stmt del(db_, "DELETE FROM pushes WHERE seq = ?1");
  del.Bind(1, push.seq);
  if (!del.Run() || !tx.Commit()) return std::nullopt;
  return push;
}

// Returns how many of `lines` are stored after the call, or -1 with nothing stored. Example: the
// last batch recorded 3 lines, and the client resends those 3 plus 2 more with no limit. already
// is 3, only the last 2 are inserted, the digest of all 5 is recorded and 5 is returned.
int64_t SqliteStore::TakeLogBatch(const std::string& client, const std::vector<std::string>& lines,
                            int64_t limit) {
  Transaction tx(db_);
  if (!tx.began()) return -1;
  // The batch taken last: when this upload begins with it, the client is sending it again
  // because our answer never reached it.
  size_t already = 0;
  {
    Stmt s(db_, "SELECT digest, count FROM log_batches WHERE client = ?1");
    s.Bind(1, client);
    if (s.Step() == SQLITE_ROW) {
      const std::string digest = s.Text(0);
      const int64_t count = s.Int(1);
      // A recorded count of 0, or one longer than this upload, never matches.
      if (count > 0 && static_cast<size_t>(count) <= lines.size() &&
          LogBatchDigest(lines, static_cast<size_t>(count)) == digest) {
        already = static_cast<size_t>(count);
      }
    }
  }
  // A negative limit means no limit; otherwise at most limit lines are taken, so 5 lines with
  // limit 2 take 2.
  size_t taken = limit >= 0 && static_cast<size_t>(limit) < lines.size()
                     ? static_cast<size_t>(limit)
                     : lines.size();
  // Lines already stored by a repeated batch stay counted even when the limit is now lower, so the
  // answer never reports fewer lines than are kept.
  taken = std::max(taken, already);
  for (size_t n = already; n < taken; ++n) {
    Stmt s(db_, "INSERT INTO logs(client, line) VALUES(?1, ?2)");
    s.Bind(1, client).Bind(2, lines[n]);
    if (!s.Run()) return -1;
  }
  // The digest covers the first `taken` lines, so this same upload is recognised if it comes
  // again.
  const std::string digest = LogBatchDigest(lines, taken);
  if (digest.empty()) return -1;
  // OR REPLACE keeps one row per client, so only the latest batch is remembered.
  Stmt s(db_, "INSERT OR REPLACE INTO log_batches(client, digest, count) VALUES(?1, ?2, ?3)");
  s.Bind(1, client).Bind(2, digest).Bind(3, static_cast<int64_t>(taken));
  if (!s.Run() || !tx.Commit()) return -1;
  return static_cast<int64_t>(taken);
}

std::vector<std::string> SqliteStore::Logs(const std::string& client) {
  std::vector<std::string> out;
  // Lines come back in insertion order, across all batches.
  Stmt s(db_, "SELECT line FROM logs WHERE client = ?1 ORDER BY seq");
  s.Bind(1, client);
  while (s.Step() == SQLITE_ROW) out.push_back(s.Text(0));
  return out;
}

}  // namespace qb7serv
