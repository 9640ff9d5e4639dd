// The store in a PostgreSQL database through libpq, shared by several services: each push is
// taken by one service only (the row is locked and skipped by the others), a client's log
// uploads are serialized on its row so its lines keep their order, and the certificate
// authority is kept in the database so that every service issues and accepts the same
// certificates.
#ifndef OVALIN_SERVICE_POSTGRES_STORE_H_
#define OVALIN_SERVICE_POSTGRES_STORE_H_

#include <memory>

#include "store.h"

namespace qb7serv {

class PostgresStore : public Store {
 public:
  PostgresStore();
  ~PostgresStore() override;
  PostgresStore(const PostgresStore&) = delete;
  PostgresStore& operator=(const PostgresStore&) = delete;

  // The schema versions this build knows; a database at a later version is refused.
  static int LatestVersion();

  // Connects with a libpq connection string and brings the schema to the latest version (one
  // service at a time, under an advisory lock); false with `error` set on failure.
  bool Open(const std::string& conninfo, std::string* error);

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
  // Holds the push in a transaction on a connection of its own until the claim is confirmed or
  // dropped; if the service dies first, the database rolls it back.
  std::optional<ClaimedPush> ClaimPush(const std::string& client) override;
  int64_t TakeLogBatch(const std::string& client, const std::vector<std::string>& lines,
                       int64_t limit) override;
  std::vector<std::string> Logs(const std::string& client) override;
  bool LoadAuthority(std::string* certificate_pem, std::string* key_pem) override;
  bool OfferAuthority(const std::string& certificate_pem, const std::string& key_pem) override;
  bool KeepsAuthority() const override { return true; }
  int SchemaVersion() override;

 private:
  struct Impl;
  class Claim;
  bool Migrate(std::string* error);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb7serv

#endif  // OVALIN_SERVICE_POSTGRES_STORE_H_
