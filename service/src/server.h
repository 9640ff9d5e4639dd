// The HTTP and HTTPS front of the service: "/qb7serv" answers the client's commands, every
// other path serves the published item pictures and files as plain resources.
#ifndef OVALIN_SERVICE_SERVER_H_
#define OVALIN_SERVICE_SERVER_H_

#include <memory>
#include <string>
#include <vector>

#include "http_server.h"

namespace qb7serv {

struct Listener {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 = an ephemeral port, chosen by the system
  bool tls = false;
};

struct ServerConfig {
  // Certificates, and the SQLite database unless `database` names another store.
  std::string data_folder;
  // A PostgreSQL connection string; empty = "qb7serv.db" in the data folder.
  std::string database;
  std::vector<Listener> listeners;
  // The service's TLS certificate and key; empty = one issued by the service's own authority
  // for the first TLS listener's host, kept in the data folder.
  std::string certificate_file;
  std::string key_file;
  // Connections, deadlines, sizes and the memory budget of the HTTP server.
  HttpLimits limits;
};

class Server {
 public:
  Server();
  ~Server();  // stops every listener
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the state, binds every listener and starts serving; false with `error` on failure.
  bool Start(const ServerConfig& config, std::string* error);
  // The port each listener got, in the order given.
  std::vector<int> ports() const;
  void Stop();
  // What the server holds for its peers (heads being read, answers being written); null before
  // Start.
  const MemoryBudget* memory() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb7serv

#endif  // OVALIN_SERVICE_SERVER_H_
