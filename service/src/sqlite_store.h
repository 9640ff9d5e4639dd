// The store in one SQLite file: WAL journal and synchronous commits, so a killed service loses
// no answered change; the service and the operator's commands share the file.
#ifndef OVALIN_SERVICE_SQLITE_STORE_H_
#define OVALIN_SERVICE_SQLITE_STORE_H_

#include "store.h"

struct sqlite3;

namespace qb7serv {

class SqliteStore : public Store {
 public:
  SqliteStore() = default;
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  // The schema versions this build knows; a file at a later version is refused.
  static int LatestVersion();

  // Opens (creating when missing) the database file and brings its schema to the latest
  // version; false with `error` set on failure.
  bool Open(const std::string& file, std::string* error);

  std::optional<Client> FindClient(const std::string& id) override;
  std::vector<Client> ListClients() override;
  bool AddClient(const Client& client) override;
  bool UpdateClient(const Client& client) override;
  bool SetLoggedIn(const std::string& id, bool logged_in) override;
  bool SetRefusal(const std::string& id, const std::string& refusal) override;
  bool SetLogLimit(const std::string& id, int64_t limit) override;
  bool PutItem(const Item& item) override;
  std::optional<Item> FindItem(const std::string& path, int64_t known_version = -1) override;
  bool ExpireItem(const std::string& path) override;
  bool QueuePush(const std::string& client, bool is_picture, const std::string& data) override;
  std::optional<Push> TakePush(const std::string& client) override;
  int64_t TakeLogBatch(const std::string& client, const std::vector<std::string>& lines,
                       int64_t limit) override;
  std::vector<std::string> Logs(const std::string& client) override;
  // The authority stays in the data folder beside the file.
  bool LoadAuthority(std::string*, std::string*) override { return false; }
  bool OfferAuthority(const std::string&, const std::string&) override { return false; }
  bool KeepsAuthority() const override { return false; }
  int SchemaVersion() override;

 private:
  bool Exec(const char* sql);
  bool Migrate(std::string* error);
  sqlite3* db_ = nullptr;
};

}  // namespace qb7serv

#endif  // OVALIN_SERVICE_SQLITE_STORE_H_
