#include "server.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <thread>

#include "authority.h"
#include "protocol.h"
#include "store.h"

namespace qb7serv {
namespace {

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};

bool SetUpTls(SSL_CTX& ctx, const std::string& cert, const std::string& key,
              const std::string& ca_file) {
  if (SSL_CTX_use_certificate_chain_file(&ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(&ctx) != 1)
    return false;
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  if (SSL_CTX_load_verify_locations(&ctx, ca_file.c_str(), nullptr) != 1) return false;
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca_file.c_str());
  if (names) SSL_CTX_set_client_CA_list(&ctx, names);
  // A client certificate is asked for but optional (registration comes before it); one that
  // the authority did not issue ends the handshake.
  SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, nullptr);
  return true;
}

}  // namespace

struct Server::Impl {
  Store store;
  Authority authority;
  std::unique_ptr<Protocol> protocol;
  std::mutex mutex;  // one request changes the state at a time
  std::vector<std::unique_ptr<httplib::Server>> servers;
  std::vector<std::thread> threads;
  std::vector<int> ports;

  void Serve(const httplib::Request& req, httplib::Response& res) {
    Request request;
    for (const auto& [name, value] : req.headers) request.headers[Upper(name)].push_back(value);
    if (req.ssl) {
      std::unique_ptr<X509, X509Free> peer(SSL_get1_peer_certificate(req.ssl));
      if (peer) {
        request.certificate_presented = true;
        request.certificate_name = CommonNameOf(peer.get());
      }
    }
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(mutex);
      answer = protocol->Handle(request);
    }
    res.status = answer.http_status;
    if (!answer.status.empty()) res.set_header("STATUS", answer.status);
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    res.set_content(answer.body, answer.content_type);
  }

  void Resource(const httplib::Request& req, httplib::Response& res) {
    std::optional<Item> item;
    {
      std::lock_guard<std::mutex> lock(mutex);
      item = store.FindItem(req.path);
    }
    if (!item) {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
      return;
    }
    res.set_content(item->data,
                    item->kind == ItemKind::kJpeg ? "image/jpeg" : "application/octet-stream");
  }
};

Server::Server() : impl_(std::make_unique<Impl>()) {}
Server::~Server() { Stop(); }

std::vector<int> Server::ports() const { return impl_->ports; }

bool Server::Start(const ServerConfig& config, std::string* error) {
  Impl& m = *impl_;
  if (!m.store.Open(config.data_folder + "/qb7serv.db", error) ||
      !m.authority.LoadOrCreate(config.data_folder, error))
    return false;
  m.protocol = std::make_unique<Protocol>(&m.store, &m.authority);

  std::string cert = config.certificate_file, key = config.key_file;
  for (const Listener& l : config.listeners) {
    if (!l.tls || !cert.empty()) continue;
    cert = config.data_folder + "/server.pem";
    key = config.data_folder + "/server-key.pem";
    std::string existing;
    if (!ReadWholeFile(cert, &existing) || !ReadWholeFile(key, &existing)) {
      KeyMaterial material;
      if (!m.authority.Issue(l.host, true, &material) ||
          !WriteWholeFile(key, material.key_pem) ||
          !WriteWholeFile(cert, material.certificate_pem + m.authority.certificate_pem())) {
        *error = "cannot make the service's certificate";
        return false;
      }
    }
    break;
  }

  for (const Listener& l : config.listeners) {
    std::unique_ptr<httplib::Server> server;
    if (l.tls) {
      std::string ca = m.authority.certificate_file();
      server = std::make_unique<httplib::SSLServer>(
          [cert, key, ca](SSL_CTX& ctx) { return SetUpTls(ctx, cert, key, ca); });
    } else {
      server = std::make_unique<httplib::Server>();
    }
    if (!server->is_valid()) {
      *error = "cannot set up TLS with " + cert + " and " + key;
      Stop();
      return false;
    }
    Impl* impl = impl_.get();
    server->Get("/qb7serv", [impl](const httplib::Request& req, httplib::Response& res) {
      impl->Serve(req, res);
    });
    server->Get(".*", [impl](const httplib::Request& req, httplib::Response& res) {
      impl->Resource(req, res);
    });
    int port = l.port;
    if (port == 0) {
      port = server->bind_to_any_port(l.host);
    } else if (!server->bind_to_port(l.host, port)) {
      port = -1;
    }
    if (port <= 0) {
      *error = "cannot listen on " + l.host + ":" + std::to_string(l.port);
      Stop();
      return false;
    }
    m.ports.push_back(port);
    httplib::Server* raw = server.get();
    m.servers.push_back(std::move(server));
    auto ended = std::make_shared<std::atomic<bool>>(false);
    m.threads.emplace_back([raw, ended] {
      raw->listen_after_bind();
      ended->store(true);
    });
    // stop() only reaches a server that already runs; wait for it so that Stop never hangs.
    while (!raw->is_running() && !ended->load()) std::this_thread::yield();
  }
  return true;
}

void Server::Stop() {
  for (auto& server : impl_->servers) server->stop();
  for (auto& thread : impl_->threads)
    if (thread.joinable()) thread.join();
  impl_->threads.clear();
  impl_->servers.clear();
}

}  // namespace qb7serv
