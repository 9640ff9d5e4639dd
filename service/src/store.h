// The service's state behind one interface, kept in SQLite (one file in the data folder, the
// default) or in PostgreSQL (shared by several services).
#ifndef OVALIN_SERVICE_STORE_H_
#define OVALIN_SERVICE_STORE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qb7serv {

struct Client {
  std::string id;
  std::string userinfo;   // EUC-JP as sent
  std::string client_key;
  std::string refusal;    // "", "YSU", "YSD" or "YAI"
  bool logged_in = false;
  int64_t log_limit = -1; // most log lines taken per upload; -1 = all
};

enum class ItemKind { kJpeg, kImage, kProperty };

struct Item {
  std::string path;
  ItemKind kind = ItemKind::kJpeg;
  std::string data;
  bool expired = false;
  int64_t version = 0;
};

struct Push {
  int64_t seq = 0;
  bool is_picture = false;  // else `data` is a blank-separated list of item URLs
  std::string data;
};

// A push taken out of its queue whose taking becomes final with Confirm() (called on any
// thread). Destroyed unconfirmed, or lost with a killed service, it leaves the push queued.
class PushClaim {
 public:
  virtual ~PushClaim() = default;
  virtual void Confirm() = 0;
};

struct ClaimedPush {
  Push push;
  std::unique_ptr<PushClaim> claim;  // null: the push is taken already
};

// What the service keeps: clients, published items, push queues and log lines. Every method is
// one transaction, committed before it returns, so a killed service loses no answered change.
// One object is used by one thread at a time.
class Store {
 public:
  virtual ~Store() = default;

  virtual std::optional<Client> FindClient(const std::string& id) = 0;
  virtual std::vector<Client> ListClients() = 0;
  virtual bool AddClient(const Client& client) = 0;     // false when the id exists
  virtual bool UpdateClient(const Client& client) = 0;  // false when the id is unknown
  virtual bool SetLoggedIn(const std::string& id, bool logged_in) = 0;
  virtual bool SetRefusal(const std::string& id, const std::string& refusal) = 0;
  virtual bool SetLogLimit(const std::string& id, int64_t limit) = 0;

  virtual bool PutItem(const Item& item) = 0;  // publishes or replaces
  // With `known_version`, the data is left empty when the item still has that version.
  virtual std::optional<Item> FindItem(const std::string& path, int64_t known_version = -1) = 0;
  virtual bool ExpireItem(const std::string& path) = 0;  // false when unknown

  virtual bool QueuePush(const std::string& client, bool is_picture, const std::string& data) = 0;
  // Takes the oldest queued push of the client out of the queue. When several services share
  // the store, each push is taken by one of them only.
  virtual std::optional<Push> TakePush(const std::string& client) = 0;
  // As TakePush, but the push stays queued (and hidden from other takers) until the claim is
  // confirmed, so that a service can confirm it once its answer is written. A store without
  // that takes the push at once.
  virtual std::optional<ClaimedPush> ClaimPush(const std::string& client) {
    std::optional<Push> push = TakePush(client);
    if (!push) return std::nullopt;
    return ClaimedPush{std::move(*push), nullptr};
  }

  // Takes an upload of `lines` from `client`, at most `limit` of them (-1: all), in one
  // transaction. An upload that begins with the lines taken from the client last is that batch
  // sent again (our answer was lost): those lines are not stored twice and count as taken.
  // Answers how many of `lines` are taken, or -1 on failure.
  virtual int64_t TakeLogBatch(const std::string& client, const std::vector<std::string>& lines,
                               int64_t limit) = 0;
  virtual std::vector<std::string> Logs(const std::string& client) = 0;

  // The service's certificate authority (PEM texts) when the store keeps it, so that several
  // services on one database issue and accept the same certificates. A store that keeps none
  // answers false to both; the authority then lives in the data folder.
  virtual bool LoadAuthority(std::string* certificate_pem, std::string* key_pem) = 0;
  // Stores the authority unless one is stored already (the first of several services wins).
  virtual bool OfferAuthority(const std::string& certificate_pem, const std::string& key_pem) = 0;
  virtual bool KeepsAuthority() const = 0;

  // The schema version the store is at after Open.
  virtual int SchemaVersion() = 0;
};

// A PostgreSQL connection string ("postgresql://…" or "postgres://…") rather than a file.
bool IsDatabaseUrl(const std::string& location);

// Opens the store at `location`: a PostgreSQL connection string, or else an SQLite database
// file (created when missing). Creates or upgrades the schema. Null with `error` on failure.
std::unique_ptr<Store> OpenStore(const std::string& location, std::string* error);

// For the implementations: the digest of the first `count` lines of an upload, by which a
// resent batch is known.
std::string LogBatchDigest(const std::vector<std::string>& lines, size_t count);

const char* ItemKindName(ItemKind kind);
std::optional<ItemKind> ParseItemKind(const std::string& name);

}  // namespace qb7serv

#endif  // OVALIN_SERVICE_STORE_H_
