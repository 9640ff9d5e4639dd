// The service's state: one SQLite database in the data folder. Every change is one
// transaction, and the journal is synchronous, so a killed service loses no answered change.
#ifndef OVALIN_SERVICE_STORE_H_
#define OVALIN_SERVICE_STORE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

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

class Store {
 public:
  Store() = default;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens (creating when missing) the database file; false with `error` set on failure.
  bool Open(const std::string& file, std::string* error);

  std::optional<Client> FindClient(const std::string& id);
  std::vector<Client> ListClients();
  bool AddClient(const Client& client);            // false when the id exists
  bool UpdateClient(const Client& client);         // false when the id is unknown
  bool SetLoggedIn(const std::string& id, bool logged_in);
  bool SetRefusal(const std::string& id, const std::string& refusal);
  bool SetLogLimit(const std::string& id, int64_t limit);

  bool PutItem(const Item& item);                  // publishes or replaces
  // With `known_version`, the data is left empty when the item still has that version.
  std::optional<Item> FindItem(const std::string& path, int64_t known_version = -1);
  bool ExpireItem(const std::string& path);        // false when unknown

  bool QueuePush(const std::string& client, bool is_picture, const std::string& data);
  // Takes the oldest queued push of the client out of the queue (in one transaction).
  std::optional<Push> TakePush(const std::string& client);

  bool AppendLog(const std::string& client, const std::vector<std::string>& lines);
  // Takes an upload of `lines` from `client`, at most `limit` of them (-1: all), in one
  // transaction. An upload that begins with the lines taken from the client last is that batch
  // sent again (our answer was lost): those lines are not stored twice and count as taken.
  // Answers how many of `lines` are taken, or -1 on failure.
  int64_t TakeLogBatch(const std::string& client, const std::vector<std::string>& lines,
                       int64_t limit);
  std::vector<std::string> Logs(const std::string& client);

 private:
  bool Exec(const char* sql);
  sqlite3* db_ = nullptr;
};

const char* ItemKindName(ItemKind kind);
std::optional<ItemKind> ParseItemKind(const std::string& name);

}  // namespace qb7serv

#endif  // OVALIN_SERVICE_STORE_H_
