/*
 * Stores clients, items, queued pushes, log lines and one shared certificate authority in
 * PostgreSQL through libpq, sending every parameter and reading every result in binary form. Most
 * calls go through Impl's single connection via Run, which resets that connection when it is found
 * broken. A claimed push instead borrows its own connection from a pool of at most 16 idle ones
 * and keeps its transaction open until Confirm or destruction. Open connects and then Migrate
 * applies the missing schema steps in one transaction under an advisory lock; work of several
 * statements uses Impl::Transaction, which rolls back unless committed.
 */
#include "postgres_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <utility>

namespace qb7serv {
namespace {

// Type OIDs of the parameters we send (pg_type.h is a server header).
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kByteaArray = 1001;

// Lets a unique_ptr free a result with PQclear, so every early return releases it.
struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

// Appends the low `bytes` bytes of value, most significant first; e.g. value 258 with bytes 4
// gives 00 00 01 02.
void PutBigEndian(std::string* out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Parameters in binary form, so that bytes go as they are (log lines and user data are CP932 or
// EUC-JP, not the database's encoding).
class Params {
 public:
  Params& Add(const std::string& bytes) { return Push(kBytea, bytes); }
  // A negative value passes through the unsigned cast as two's complement, so -1 goes out as eight
  // 0xFF bytes.
  Params& Add(int64_t value) {
    std::string v;
    PutBigEndian(&v, static_cast<uint64_t>(value), 8);
    return Push(kInt8, std::move(v));
  }
  Params& Add(bool value) { return Push(kBool, std::string(1, value ? '\1' : '\0')); }
  // A one-dimensional bytea[] without nulls, in the binary array format.
  Params& AddArray(const std::vector<std::string>& items, size_t count) {
    std::string v;
    PutBigEndian(&v, 1, 4);       // dimensions
    PutBigEndian(&v, 0, 4);       // no nulls
    PutBigEndian(&v, kBytea, 4);  // element type
    // Only the first `count` items are written, so count must not exceed items.size().
    PutBigEndian(&v, count, 4);   // length
    PutBigEndian(&v, 1, 4);       // lower bound
    for (size_t i = 0; i < count; ++i) {
      // Each element is its 4-byte length followed by its bytes; none may be null, matching the
      // flag above.
      PutBigEndian(&v, items[i].size(), 4);
      v += items[i];
    }
    return Push(kByteaArray, std::move(v));
  }

  int size() const { return static_cast<int>(values_.size()); }
  const Oid* types() const { return types_.data(); }
  // Rebuilt on each call because values_ may move its strings when it grows; the array stays valid
  // only until the next Add.
  const char* const* values() {
    pointers_.clear();
    for (const std::string& v : values_) pointers_.push_back(v.data());
    return pointers_.data();
  }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  // Keeps the four arrays parallel, one entry per parameter, each marked binary (format 1).
  Params& Push(Oid type, std::string value) {
    types_.push_back(type);
    lengths_.push_back(static_cast<int>(value.size()));
    formats_.push_back(1);
    values_.push_back(std::move(value));
    return *this;
  }
  std::vector<Oid> types_;
  std::vector<std::string> values_;
  std::vector<const char*> pointers_;
  std::vector<int> lengths_, formats_;
};

// Columns of a binary result.
std::string Bytes(const PGresult* r, int row, int col) {
  // A null column gives an empty string, so null and an empty bytea read the same.
  if (PQgetisnull(r, row, col)) return {};
  return std::string(PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col)));
}

// Reads a big-endian integer of up to 8 bytes; e.g. FF FF FF FF with n 4 builds 0xFFFFFFFF, which
// the cast below turns into -1.
int64_t Int(const PGresult* r, int row, int col) {
  const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, col));
  const int n = PQgetlength(r, row, col);
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  // A 4-byte integer is sign-extended.
  if (n == 4) return static_cast<int32_t>(v);
  return static_cast<int64_t>(v);
}

// A null or empty column reads false.
bool Bool(const PGresult* r, int row, int col) {
  return PQgetlength(r, row, col) == 1 && PQgetvalue(r, row, col)[0] != 0;
}

// The schema, one step per version, applied in order under an advisory lock.
constexpr const char* kMigrations[] = {
    // 1: the tables.
    "CREATE TABLE clients(id bytea PRIMARY KEY, userinfo bytea NOT NULL,"
    " client_key bytea NOT NULL, refusal bytea NOT NULL DEFAULT '',"
    " logged_in boolean NOT NULL DEFAULT false, log_limit bigint NOT NULL DEFAULT -1);"
    "CREATE TABLE items(path bytea PRIMARY KEY, kind bigint NOT NULL, data bytea NOT NULL,"
    " expired boolean NOT NULL DEFAULT false, version bigint NOT NULL DEFAULT 1);"
    "CREATE TABLE pushes(seq bigserial PRIMARY KEY, client bytea NOT NULL,"
    " is_picture boolean NOT NULL, data bytea NOT NULL);"
    "CREATE TABLE logs(seq bigserial PRIMARY KEY, client bytea NOT NULL, line bytea NOT NULL);"
    "CREATE TABLE log_batches(client bytea PRIMARY KEY, digest bytea NOT NULL,"
    " count bigint NOT NULL);",
    // 2: a poll and a client's log read one client's rows, not the whole table.
    "CREATE INDEX pushes_by_client ON pushes(client, seq);"
    "CREATE INDEX logs_by_client ON logs(client, seq);",
    // 3: the certificate authority, shared by every service on the database.
    "CREATE TABLE authority(id integer PRIMARY KEY CHECK (id = 1), certificate bytea NOT NULL,"
    " key bytea NOT NULL);",
};

// Any number; it names the lock that serializes schema upgrades of one database.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7093547261)";

// The column order here is the index order ReadClient reads by; the two must change together.
constexpr const char* kClientColumns =
    "SELECT id, userinfo, client_key, refusal, logged_in, log_limit FROM clients";

Client ReadClient(const PGresult* r, int row) {
  Client c;
  c.id = Bytes(r, row, 0);
  c.userinfo = Bytes(r, row, 1);
  c.client_key = Bytes(r, row, 2);
  c.refusal = Bytes(r, row, 3);
  c.logged_in = Bool(r, row, 4);
  c.log_limit = Int(r, row, 5);
  return c;
}

}  // namespace

// conn serves Run, Plain and Transaction; idle holds claim connections handed back by Return,
// guarded by pool_mutex.
struct PostgresStore::Impl {
  std::string conninfo;
  PGconn* conn = nullptr;
  // Connections of claims: one each while its push waits for the answer to be written.
  std::mutex pool_mutex;
  std::vector<PGconn*> idle;

  // A Claim still alive would return its connection into a destroyed pool, so every claim must end
  // before this.
  ~Impl() {
    if (conn) PQfinish(conn);
    for (PGconn* c : idle) PQfinish(c);
  }

  PGconn* Connect() {
    PGconn* c = PQconnectdb(conninfo.c_str());
    // "already exists, skipping" and the like are no news to the operator.
    if (c) PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    return c;
  }

  // Reuses the most recently returned connection, else connects outside the lock; null when it
  // cannot connect. A pooled connection that broke while idle fails its BEGIN and is closed when
  // the claim returns it.
  PGconn* Borrow() {
    {
      std::lock_guard<std::mutex> lock(pool_mutex);
      if (!idle.empty()) {
        PGconn* c = idle.back();
        idle.pop_back();
        return c;
      }
    }
    PGconn* c = Connect();
    if (PQstatus(c) == CONNECTION_OK) return c;
    PQfinish(c);
    return nullptr;
  }

  // Keeps a connection only when it is healthy and outside any transaction, and only up to 16
  // idle; any other is closed.
  void Return(PGconn* c) {
    if (PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) == PQTRANS_IDLE) {
      std::lock_guard<std::mutex> lock(pool_mutex);
      if (idle.size() < 16) {
        idle.push_back(c);
        return;
      }
    }
    PQfinish(c);
  }

  // One statement with binary parameters and results; null unless it succeeded.
  static Result RunOn(PGconn* c, const char* sql, Params params = {}) {
    // The final 1 asks for binary results, which Bytes, Int and Bool decode; params is taken by
    // value so that values() can rebuild its pointers.
    Result r(PQexecParams(c, sql, params.size(), params.types(), params.values(),
                          params.lengths(), params.formats(), 1));
    // A null result counts as a fatal error, like any failing status.
    const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return r;
    return nullptr;
  }

  Result Run(const char* sql, Params params = {}) {
    Result r = RunOn(conn, sql, std::move(params));
    // A lost connection (the database restarted) is made again for the next request; this one
    // fails, since we cannot know whether it was carried out.
    if (!r && PQstatus(conn) == CONNECTION_BAD) PQreset(conn);
    return r;
  }

  // The rows a statement changed, or -1 when it failed.
  int64_t Changed(const char* sql, Params params) {
    Result r = Run(sql, std::move(params));
    // PQcmdTuples gives the count as text, e.g. "1" after one inserted row, or "0" when ON
    // CONFLICT DO NOTHING skipped the row.
    return r ? std::atoll(PQcmdTuples(r.get())) : -1;
  }

  // No parameters, and PQexec accepts several statements in one string, which the migrations need;
  // unlike Run it does not reset a broken connection.
  bool Plain(const char* sql) {
    Result r(PQexec(conn, sql));
    return r && PQresultStatus(r.get()) == PGRES_COMMAND_OK;
  }

  // BEGIN on construction; ROLLBACK unless Commit() succeeded.
  class Transaction {
   public:
    // When BEGIN fails, began_ stays false and the destructor sends no ROLLBACK.
    explicit Transaction(Impl* db) : db_(db) { began_ = db_->Plain("BEGIN"); }
    ~Transaction() {
      if (began_ && !done_) db_->Plain("ROLLBACK");
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    bool began() const { return began_; }
    // A failed COMMIT leaves done_ false, so the destructor still sends ROLLBACK.
    bool Commit() {
      done_ = db_->Plain("COMMIT");
      return done_;
    }

   private:
    Impl* db_;
    bool began_ = false;
    bool done_ = false;
  };
};

PostgresStore::PostgresStore() : impl_(std::make_unique<Impl>()) {}
PostgresStore::~PostgresStore() = default;

// One version per entry of kMigrations; with three entries the latest is 3, and step v runs
// kMigrations[v-1].
int PostgresStore::LatestVersion() { return static_cast<int>(std::size(kMigrations)); }

bool PostgresStore::Open(const std::string& conninfo, std::string* error) {
  impl_->conninfo = conninfo;
  impl_->conn = impl_->Connect();
  if (PQstatus(impl_->conn) != CONNECTION_OK) {
    if (error) *error = std::string("cannot connect to the database: ") +
                        PQerrorMessage(impl_->conn);
    return false;
  }
  return Migrate(error);
}

int PostgresStore::SchemaVersion() {
  Result r = impl_->Run("SELECT coalesce(max(version), 0)::bigint FROM schema_migrations");
  return r && PQntuples(r.get()) == 1 ? static_cast<int>(Int(r.get(), 0, 0)) : -1;
}

bool PostgresStore::Migrate(std::string* error) {
  // Always returns false, so callers can return it directly; appends libpq's last message for the
  // main connection.
  auto fail = [&](const std::string& what) {
    if (error) *error = what + ": " + PQerrorMessage(impl_->conn);
    return false;
  };
  Impl::Transaction tx(impl_.get());
  // The advisory lock is transaction-scoped, so it holds until commit or rollback; two services
  // upgrading one database run one after the other, and the second sees the steps already
  // recorded.
  if (!tx.began() || !impl_->Run(kMigrationLock) ||
      !impl_->Plain("CREATE TABLE IF NOT EXISTS schema_migrations(version integer PRIMARY KEY,"
                    " applied timestamptz NOT NULL DEFAULT now())"))
    return fail("cannot read the schema version");
  // Read under the lock, so no other upgrade can move it before the steps below run.
  const int version = SchemaVersion();
  if (version < 0) return fail("cannot read the schema version");
  if (version > LatestVersion()) {
    if (error)
      *error = "the database has schema version " + std::to_string(version) +
               ", newer than this qb7serv knows (" + std::to_string(LatestVersion()) + ")";
    return false;
  }
  // E.g. version 1 runs kMigrations[1] and records 2, then kMigrations[2] and records 3; any
  // failure returns and the Transaction destructor rolls every step back.
  for (int v = version; v < LatestVersion(); ++v) {
    if (!impl_->Plain(kMigrations[v]) ||
        !impl_->Run("INSERT INTO schema_migrations(version) VALUES($1::bigint)",
                    Params().Add(int64_t{v + 1})))
      return fail("schema step " + std::to_string(v + 1) + " failed");
  }
  return tx.Commit() || fail("cannot upgrade the schema");
}

std::optional<Client> PostgresStore::FindClient(const std::string& id) {
  // The primary key allows at most one row, so zero rows means no such client, and a failed query
  // reads the same.
  Result r = impl_->Run((std::string(kClientColumns) + " WHERE id = $1").c_str(),
                        Params().Add(id));
  if (!r || PQntuples(r.get()) != 1) return std::nullopt;
  return ReadClient(r.get(), 0);
}

std::vector<Client> PostgresStore::ListClients() {
  std::vector<Client> out;
  Result r = impl_->Run((std::string(kClientColumns) + " ORDER BY id").c_str());
  for (int i = 0; r && i < PQntuples(r.get()); ++i) out.push_back(ReadClient(r.get(), i));
  return out;
}

bool PostgresStore::AddClient(const Client& c) {
  // ON CONFLICT DO NOTHING makes a duplicate id change 0 rows, so it returns false instead of
  // failing the statement.
  return impl_->Changed(
             "INSERT INTO clients(id, userinfo, client_key, refusal, logged_in, log_limit)"
             " VALUES($1, $2, $3, $4, $5, $6) ON CONFLICT (id) DO NOTHING",
             Params().Add(c.id).Add(c.userinfo).Add(c.client_key).Add(c.refusal)
                 .Add(c.logged_in).Add(c.log_limit)) == 1;
}

bool PostgresStore::UpdateClient(const Client& c) {
  return impl_->Changed(
             "UPDATE clients SET userinfo = $2, client_key = $3, refusal = $4, logged_in = $5,"
             " log_limit = $6 WHERE id = $1",
             Params().Add(c.id).Add(c.userinfo).Add(c.client_key).Add(c.refusal)
                 .Add(c.logged_in).Add(c.log_limit)) == 1;
}

bool PostgresStore::SetLoggedIn(const std::string& id, bool logged_in) {
  return impl_->Changed("UPDATE clients SET logged_in = $2 WHERE id = $1",
                        Params().Add(id).Add(logged_in)) == 1;
}

bool PostgresStore::SetRefusal(const std::string& id, const std::string& refusal) {
  return impl_->Changed("UPDATE clients SET refusal = $2 WHERE id = $1",
                        Params().Add(id).Add(refusal)) == 1;
}

bool PostgresStore::SetLogLimit(const std::string& id, int64_t limit) {
  return impl_->Changed("UPDATE clients SET log_limit = $2 WHERE id = $1",
                        Params().Add(id).Add(limit)) == 1;
}

bool PostgresStore::PutItem(const Item& item) {
  // An existing path is overwritten, un-expired and its version raised by one, while a new path
  // starts at the column default 1; either way one row is reported.
  return impl_->Changed(
             "INSERT INTO items(path, kind, data) VALUES($1, $2, $3) ON CONFLICT (path) DO"
             " UPDATE SET kind = EXCLUDED.kind, data = EXCLUDED.data, expired = false,"
             " version = items.version + 1",
             Params().Add(item.path).Add(static_cast<int64_t>(item.kind)).Add(item.data)) == 1;
}

std::optional<Item> PostgresStore::FindItem(const std::string& path, int64_t known_version) {
  // When known_version equals the stored version the data comes back null, which Bytes makes
  // empty, so an unchanged item is not sent again; e.g. known 3, stored 3 gives empty data and
  // version 3.
  Result r = impl_->Run(
      "SELECT path, kind, CASE WHEN version = $2 THEN NULL ELSE data END, expired, version"
      " FROM items WHERE path = $1",
      Params().Add(path).Add(known_version));
  if (!r || PQntuples(r.get()) != 1) return std::nullopt;
  Item item;
  item.path = Bytes(r.get(), 0, 0);
  const int64_t kind = Int(r.get(), 0, 1);
  // Stored kind 1 maps to kImage, 2 to kProperty, and any other value to kJpeg.
  item.kind = kind == 1 ? ItemKind::kImage : kind == 2 ? ItemKind::kProperty : ItemKind::kJpeg;
  item.data = Bytes(r.get(), 0, 2);
  item.expired = Bool(r.get(), 0, 3);
  item.version = Int(r.get(), 0, 4);
  return item;
}

bool PostgresStore::ExpireItem(const std::string& path) {
  return impl_->Changed("UPDATE items SET expired = true WHERE path = $1", Params().Add(path)) ==
         1;
}

bool PostgresStore::QueuePush(const std::string& client, bool is_picture,
                              const std::string& data) {
  // TakePush and ClaimPush take one client's pushes in ascending seq, which the bigserial assigns
  // at insert.
  return impl_->Changed("INSERT INTO pushes(client, is_picture, data) VALUES($1, $2, $3)",
                        Params().Add(client).Add(is_picture).Add(data)) == 1;
}

// The oldest push that no other service is taking at this moment; deleted in the same
// statement, so it is taken once. A service that dies before the commit leaves it queued.
std::optional<Push> PostgresStore::TakePush(const std::string& client) {
  // SKIP LOCKED passes over a row another transaction holds, such as an open claim, instead of
  // waiting; under autocommit the delete is committed by this statement alone.
  Result r = impl_->Run(
      "DELETE FROM pushes WHERE seq = (SELECT seq FROM pushes WHERE client = $1"
      " ORDER BY seq LIMIT 1 FOR UPDATE SKIP LOCKED) RETURNING seq, is_picture, data",
      Params().Add(client));
  if (!r || PQntuples(r.get()) != 1) return std::nullopt;
  Push push;
  push.seq = Int(r.get(), 0, 0);
  push.is_picture = Bool(r.get(), 0, 1);
  push.data = Bytes(r.get(), 0, 2);
  return push;
}

// Owns a borrowed connection whose open transaction deleted its push: Confirm commits the delete,
// while destruction without Confirm rolls it back so the push stays queued; either way the
// connection goes back through Return.
class PostgresStore::Claim : public PushClaim {
 public:
  Claim(Impl* impl, PGconn* conn) : impl_(impl), conn_(conn) {}
  ~Claim() override {
    // Whatever ROLLBACK yields, Return decides from the connection's state whether to pool or
    // close it.
    if (!done_) PQclear(PQexec(conn_, "ROLLBACK"));
    impl_->Return(conn_);
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

  void Confirm() override {
    if (done_) return;
    // done_ is set whatever COMMIT yields, so a second Confirm and the destructor send nothing
    // more.
    PQclear(PQexec(conn_, "COMMIT"));
    done_ = true;
  }

 private:
  Impl* impl_;
  PGconn* conn_;
  bool done_ = false;
};

std::optional<ClaimedPush> PostgresStore::ClaimPush(const std::string& client) {
  PGconn* conn = impl_->Borrow();
  if (!conn) return std::nullopt;
  Result begun(PQexec(conn, "BEGIN"));
  // Made before BEGIN is checked, so on every early return below its destructor ends the
  // transaction and returns the connection.
  auto claim = std::make_unique<Claim>(impl_.get(), conn);
  if (!begun || PQresultStatus(begun.get()) != PGRES_COMMAND_OK) return std::nullopt;
  Result r = Impl::RunOn(
      conn,
      "DELETE FROM pushes WHERE seq = (SELECT seq FROM pushes WHERE client = $1"
      " ORDER BY seq LIMIT 1 FOR UPDATE SKIP LOCKED) RETURNING seq, is_picture, data",
      Params().Add(client));
  // An empty queue, pushes all claimed elsewhere, and an error all give nullopt here.
  if (!r || PQntuples(r.get()) != 1) return std::nullopt;
  ClaimedPush out;
  out.push.seq = Int(r.get(), 0, 0);
  out.push.is_picture = Bool(r.get(), 0, 1);
  out.push.data = Bytes(r.get(), 0, 2);
  out.claim = std::move(claim);
  return out;
}

// Returns how many leading lines of the batch are now stored, or -1 on any failure, all in one
// transaction.
int64_t PostgresStore::TakeLogBatch(const std::string& client,
                                    const std::vector<std::string>& lines, int64_t limit) {
  Impl::Transaction tx(impl_.get());
  if (!tx.began()) return -1;
  // Uploads of one client wait for each other on its row: a resend that comes to another
  // service while the first is still being stored sees that batch, and the lines keep their
  // order.
  if (!impl_->Run("SELECT 1 FROM clients WHERE id = $1 FOR UPDATE", Params().Add(client)))
    return -1;
  size_t already = 0;
  {
    Result r = impl_->Run("SELECT digest, count FROM log_batches WHERE client = $1",
                          Params().Add(client));
    if (!r) return -1;
    // A resend of the same batch, or a longer one starting with it, matches the stored digest over
    // its first count lines, which are then skipped; e.g. 5 stored, 8 sent with the same first 5
    // gives already 5.
    if (PQntuples(r.get()) == 1) {
      const std::string digest = Bytes(r.get(), 0, 0);
      const int64_t count = Int(r.get(), 0, 1);
      if (count > 0 && static_cast<size_t>(count) <= lines.size() &&
          LogBatchDigest(lines, static_cast<size_t>(count)) == digest)
        already = static_cast<size_t>(count);
    }
  }
  // A negative limit means no limit; the result never drops below what is already stored, e.g.
  // limit 3 with already 5 gives taken 5 and no insert.
  size_t taken = limit >= 0 && static_cast<size_t>(limit) < lines.size()
                     ? static_cast<size_t>(limit)
                     : lines.size();
  taken = std::max(taken, already);
  if (taken > already) {
    std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(already),
                                   lines.begin() + static_cast<std::ptrdiff_t>(taken));
    // The sequence numbers follow the order of the array.
    if (!impl_->Run("INSERT INTO logs(client, line) SELECT $1, t.line"
                    " FROM unnest($2::bytea[]) WITH ORDINALITY AS t(line, n) ORDER BY t.n",
                    Params().Add(client).AddArray(fresh, fresh.size())))
      return -1;
  }
  const std::string digest = LogBatchDigest(lines, taken);
  // An empty digest counts as failure, and the transaction rolls back the inserted lines.
  if (digest.empty()) return -1;
  // The digest and count now cover every taken line, so the next resend skips them.
  if (!impl_->Run("INSERT INTO log_batches(client, digest, count) VALUES($1, $2, $3)"
                  " ON CONFLICT (client) DO UPDATE SET digest = EXCLUDED.digest,"
                  " count = EXCLUDED.count",
                  Params().Add(client).Add(digest).Add(static_cast<int64_t>(taken))) ||
      !tx.Commit())
    return -1;
  return static_cast<int64_t>(taken);
}

// Lines come back in seq order; a failed query gives an empty list.
std::vector<std::string> PostgresStore::Logs(const std::string& client) {
  std::vector<std::string> out;
  Result r = impl_->Run("SELECT line FROM logs WHERE client = $1 ORDER BY seq",
                        Params().Add(client));
  for (int i = 0; r && i < PQntuples(r.get()); ++i) out.push_back(Bytes(r.get(), i, 0));
  return out;
}

bool PostgresStore::LoadAuthority(std::string* certificate_pem, std::string* key_pem) {
  Result r = impl_->Run("SELECT certificate, key FROM authority WHERE id = 1");
  // Missing row or failed query gives false with both outputs untouched.
  if (!r || PQntuples(r.get()) != 1) return false;
  *certificate_pem = Bytes(r.get(), 0, 0);
  *key_pem = Bytes(r.get(), 0, 1);
  return true;
}

bool PostgresStore::OfferAuthority(const std::string& certificate_pem,
                                   const std::string& key_pem) {
  // True when stored or when another service stored one first (0 rows); only a failed statement
  // gives false, and LoadAuthority then reads whichever offer won.
  return impl_->Changed(
             "INSERT INTO authority(id, certificate, key) VALUES(1, $1, $2)"
             " ON CONFLICT (id) DO NOTHING",
             Params().Add(certificate_pem).Add(key_pem)) >= 0;
}

}  // namespace qb7serv
