/*
 * Runs the service over HTTP and HTTPS. Start opens the store, loads or creates the certificate
 * authority and builds the HTTP server whose handler routes into Impl. It then wires
 * PublishedItems to that server's memory budget and Protocol to all three. Impl::Handle sends
 * "/qb7serv" to the command protocol and every other path to the published items, both under one
 * mutex, since PublishedItems requires the caller's lock on the store. TLS listeners share one
 * context that asks for client certificates and checks them against the authority.
 */
#include "server.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "authority.h"
#include "http_server.h"
#include "protocol.h"
#include "published_items.h"
#include "store.h"

namespace qb7serv {
namespace {

// Header names are upper-cased so Protocol can look them up by fixed upper-case names, whatever
// case the client used. The unsigned char cast keeps toupper defined for bytes above 0x7F.
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

struct SslContextFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
using SslContext = std::unique_ptr<SSL_CTX, SslContextFree>;

SslContext MakeTlsContext(const std::string& cert, const std::string& key,
                          const std::string& ca_file) {
  // Any failing step returns null: loading the chain file, loading the key, checking that the key
  // matches the certificate, and loading the authority's certificate to verify client
  // certificates.
  SslContext context(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = context.get();
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1 ||
      SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1)
    return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The authority's names are sent to clients as the acceptable issuers. When they cannot be read,
  // verification still uses the locations loaded above.
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca_file.c_str());
  if (names) SSL_CTX_set_client_CA_list(ctx, names);
  // A client certificate is asked for but optional (registration comes before it); one that
  // the authority did not issue ends the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return context;
}

}  // namespace

struct Server::Impl {
  std::unique_ptr<Store> store;
  Authority authority;
  std::unique_ptr<HttpServer> http;  // before what answers hold of its memory budget
  std::unique_ptr<PublishedItems> published;
  std::unique_ptr<Protocol> protocol;
  std::mutex mutex;  // one request changes the state at a time
  std::vector<int> ports;

  void Handle(const HttpRequest& req, HttpResponse* res) {
    const bool service = req.head.path == "/qb7serv";
    const std::string& method = req.head.method;
    // A command can take something out of a queue, so only GET runs one: a HEAD would lose
    // the body that carries what was taken.
    if (method != "GET" && (service || method != "HEAD")) {
      // Anything else gets 405, with Allow naming exactly the methods that path accepts.
      res->status = 405;
      res->headers.emplace_back("Allow", service ? "GET" : "GET, HEAD");
      return;
    }
    if (service)
      Serve(req, res);
    else
      Resource(req, res);
  }

  void Serve(const HttpRequest& req, HttpResponse* res) {
    Request request;
    // Repeated headers become several values under one name, in arrival order, which is how One()
    // detects a repetition.
    for (const auto& [name, value] : req.head.headers) request.headers[Upper(name)].push_back(value);
    request.certificate_presented = req.certificate_presented;
    request.certificate_name = req.certificate_name;
    Answer answer;
    {
      // The lock covers only the protocol call; building the response afterwards touches no shared
      // state.
      std::lock_guard<std::mutex> lock(mutex);
      answer = protocol->Handle(request);
    }
    res->status = answer.http_status;
    res->headers.emplace_back("Content-Type", answer.content_type);
    // STATUS goes out only when the answer set one.
    if (!answer.status.empty()) res->headers.emplace_back("STATUS", answer.status);
    for (auto& header : answer.headers) res->headers.push_back(std::move(header));
    res->body = std::move(answer.body);
    // A shared body keeps the published buffer, or a poll's claim holder, alive until the HTTP
    // server releases it.
    res->shared_body = std::move(answer.shared_body);
  }

  void Resource(const HttpRequest& req, HttpResponse* res) {
    std::optional<PublishedItems::Found> item;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The request path is used directly as the item path.
      item = published->Find(req.head.path);
    }
    if (!item || !item->data) {
      // An item found without data means the memory budget had no room, so the answer is 503, not
      // 404.
      res->status = item ? 503 : 404;
      res->headers.emplace_back("Content-Type", "text/plain");
      res->body = item ? "busy\n" : "not found\n";
      return;
    }
    res->headers.emplace_back(
        "Content-Type", item->kind == ItemKind::kJpeg ? "image/jpeg" : "application/octet-stream");
    res->shared_body = std::move(item->data);
  }
};

Server::Server() : impl_(std::make_unique<Impl>()) {}
Server::~Server() { Stop(); }

std::vector<int> Server::ports() const { return impl_->ports; }

const MemoryBudget* Server::memory() const {
  return impl_->http ? &impl_->http->memory() : nullptr;
}

bool Server::Start(const ServerConfig& config, std::string* error) {
  Impl& m = *impl_;
  // An empty database setting opens the SQLite file in the data folder.
  m.store = OpenStore(
      config.database.empty() ? config.data_folder + "/qb7serv.db" : config.database, error);
  if (!m.store) return false;
  // A store that keeps the authority shares it with every service using that store; otherwise the
  // authority lives in the data folder.
  if (m.store->KeepsAuthority() ? !m.authority.LoadOrCreateShared(m.store.get(),
                                                                  config.data_folder, error)
                                : !m.authority.LoadOrCreate(config.data_folder, error))
    return false;
  Impl* impl = impl_.get();
  // The handler captures the raw Impl pointer, which lives as long as the Server. The HTTP server
  // must exist before PublishedItems, which counts against its memory budget.
  m.http = std::make_unique<HttpServer>(
      [impl](const HttpRequest& req, HttpResponse* res) { impl->Handle(req, res); },
      config.limits);
  m.published = std::make_unique<PublishedItems>(m.store.get(), &m.http->memory());
  m.protocol = std::make_unique<Protocol>(m.store.get(), &m.authority, m.published.get());

  std::string cert = config.certificate_file, key = config.key_file;
  // This runs only when no certificate was configured. The first TLS listener's host names the
  // certificate. It is reused from the data folder when both files read back, and otherwise issued
  // and written as leaf then authority certificate, forming a chain. Later listeners are not
  // looked at.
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

  SslContext tls;
  std::vector<HttpEndpoint> endpoints;
  for (const Listener& l : config.listeners) {
    HttpEndpoint e{l.host, l.port, nullptr};
    if (l.tls) {
      // One context serves every TLS listener; it is built for the first one that needs it.
      if (!tls) tls = MakeTlsContext(cert, key, m.authority.certificate_file());
      if (!tls) {
        *error = "cannot set up TLS with " + cert + " and " + key;
        return false;
      }
      e.tls = tls.get();
    }
    endpoints.push_back(e);
  }
  if (!m.http->Start(endpoints, &m.ports, error)) {
    // Dropping the HTTP server on failure makes memory() report null again.
    m.http.reset();
    return false;
  }
  return true;
}

void Server::Stop() {
  // Does nothing before Start or after a failed one, since http is then null; the destructor calls
  // it too.
  if (impl_->http) impl_->http->Stop();
}

}  // namespace qb7serv
