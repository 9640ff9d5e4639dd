#include "tls_session.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/file.h"
#include "platform/last_error.h"
#include "platform/socket.h"
#include "qb7_socket.h"
#include "socket_errors.h"

namespace qb7net {
namespace {

// Kept as the system has always asked for it; the library ignores the names it no longer knows.
constexpr char kCipherList[] = "ALL:!RC4:!RC5:!IDEA:+SSLv2:@STRENGTH";

// Once per process: the library and its error strings.
bool StartLibrary() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    started = OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                               nullptr) == 1;
  });
  return started;
}

// The adapter that moves the connection's bytes through the transport's socket object, so that
// a would-block lands in the socket layer and readiness is watched again.
int BioWrite(BIO* bio, const char* data, int length) {
  auto* session = static_cast<TlsSession*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  bool retry = false;
  int n = session->SocketWrite(data, length, &retry);
  if (retry) BIO_set_retry_write(bio);
  return n;
}

int BioRead(BIO* bio, char* buffer, int length) {
  auto* session = static_cast<TlsSession*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  bool retry = false;
  int n = session->SocketRead(buffer, length, &retry);
  if (retry) BIO_set_retry_read(bio);
  return n;
}

long BioCtrl(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
  switch (command) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF:  // tells a peer that closed from one that has not sent yet
      return static_cast<TlsSession*>(BIO_get_data(bio))->peer_closed() ? 1 : 0;
    default: return 0;
  }
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

struct SocketBioMethod {
  BIO_METHOD* method = nullptr;
  SocketBioMethod() {
    method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qb7net socket");
    if (method == nullptr) return;
    BIO_meth_set_write(method, BioWrite);
    BIO_meth_set_read(method, BioRead);
    BIO_meth_set_ctrl(method, BioCtrl);
    BIO_meth_set_create(method, BioCreate);
  }
  ~SocketBioMethod() { BIO_meth_free(method); }
};

BIO_METHOD* SocketMethod() {
  static SocketBioMethod method;
  return method.method;
}

int VerifyCallback(int preverify_ok, X509_STORE_CTX* store) {
  X509* certificate = X509_STORE_CTX_get_current_cert(store);
  char subject[512] = "";
  if (certificate != nullptr) {
    X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof(subject));
  }
  const int error = X509_STORE_CTX_get_error(store);
  std::fprintf(stderr, "###Verifying %s\n", subject);
  std::fprintf(stderr, "Status: number:%d : %s\n", error, X509_verify_cert_error_string(error));
  if (!preverify_ok) {
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl != nullptr) {
      auto* session = static_cast<TlsSession*>(SSL_get_app_data(ssl));
      if (session != nullptr) session->NoteCertificateError(error);
    }
  }
  return preverify_ok;
}

int32_t CertificateErrorCode(int x509_error) {
  switch (x509_error) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH: return kCertErrorNameMismatch;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return kCertErrorExpired;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED: return kCertErrorUntrustedRoot;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return kCertErrorChaining;
    default: return kCertErrorOther;
  }
}

// A whole file read through the platform (the path is system text).
bool ReadPem(const char* path, std::string* contents) {
  return platform::ReadWholeFile(path, contents) && !contents->empty();
}

bool LoadCertificateAndKey(SSL_CTX* ctx, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  bool ok = false;
  if (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ok = SSL_CTX_use_certificate(ctx, certificate) == 1;
    X509_free(certificate);
  }
  if (ok) {
    // The key may come before or after the certificate.
    BIO_free(bio);
    bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key =
        bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    ok = key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
         SSL_CTX_check_private_key(ctx) == 1;
    EVP_PKEY_free(key);
  }
  BIO_free(bio);
  return ok;
}

bool LoadTrusted(SSL_CTX* ctx, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos == nullptr) return false;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  bool ok = true;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr) {
      if (X509_STORE_add_cert(store, info->x509) == 1) {
        ++added;
      } else {
        ok = false;
      }
    }
    if (info->crl != nullptr && X509_STORE_add_crl(store, info->crl) != 1) ok = false;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return ok && added > 0;
}

}  // namespace

TlsSession::TlsSession() = default;

TlsSession::~TlsSession() { TearDown(); }

bool TlsSession::SetUp(const char* trusted_file, const char* cert_key_file, Role role) {
  if (ctx_ != nullptr || trusted_file == nullptr) return false;
  if (!StartLibrary()) return false;
  certificate_error_ = 0;
  socket_error_ = 0;
  SSL_CTX* ctx = SSL_CTX_new(role == Role::kClient ? TLS_client_method() : TLS_server_method());
  if (ctx == nullptr) return false;
  auto fail = [&] {
    SSL_CTX_free(ctx);
    return false;
  };
  // The library's own set of work-arounds for peers with known faults; a peer that closes
  // without a close-notify message ends the data like a closed socket does.
  SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (SSL_CTX_set_cipher_list(ctx, kCipherList) != 1) return fail();
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyCallback);

  if (cert_key_file != nullptr && cert_key_file[0] != '\0') {
    std::string pem;
    if (!ReadPem(cert_key_file, &pem) || !LoadCertificateAndKey(ctx, pem)) return fail();
  }
  if (trusted_file[0] != '\0') {
    std::string pem;
    if (!ReadPem(trusted_file, &pem) || !LoadTrusted(ctx, pem)) return fail();
  }
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) return fail();

  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return fail();
  SSL_set_app_data(ssl, this);
  if (role == Role::kClient) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  ERR_clear_error();
  ctx_ = ctx;
  ssl_ = ssl;
  role_ = role;
  return true;
}

void TlsSession::TearDown() {
  if (ssl_ != nullptr) {
    // Says goodbye when it can without waiting; the socket goes away right after.
    if (socket_ != nullptr && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (ctx_ != nullptr) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  socket_ = nullptr;
  peer_closed_ = false;
  ERR_clear_error();
}

bool TlsSession::Attach(QB7Socket* socket, const char* host) {
  if (ssl_ == nullptr || socket_ != nullptr || socket == nullptr) return false;
  BIO_METHOD* method = SocketMethod();
  if (method == nullptr) return false;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return false;
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  if (role_ == Role::kClient && host != nullptr && host[0] != '\0') {
    bool ok = true;
    if (platform::ParseIpv4(host, nullptr)) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host) == 1;
    } else {
      ok = SSL_set_tlsext_host_name(ssl_, host) == 1 && SSL_set1_host(ssl_, host) == 1;
    }
    if (!ok) return false;
  }
  socket_ = socket;
  return true;
}

int TlsSession::Handshake() {
  if (!active()) return kProtocolError;
  ERR_clear_error();
  socket_error_ = 0;
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    // Verification must have run on a certificate: a cipher without one is refused too.
    if (SSL_get_verify_result(ssl_) != X509_V_OK || SSL_get0_peer_certificate(ssl_) == nullptr) {
      if (role_ == Role::kClient) {
        if (certificate_error_ == 0) certificate_error_ = kCertErrorUntrustedRoot;
        return kProtocolError;
      }
    }
    return kOk;
  }
  return SSL_get_error(ssl_, result);
}

int TlsSession::Finish(int result, int* kind) {
  if (result > 0) {
    *kind = kOk;
    return result;
  }
  const int error = SSL_get_error(ssl_, result);
  if (error == SSL_ERROR_ZERO_RETURN) {
    *kind = kClosed;
    return 0;
  }
  *kind = error;
  return -1;
}

int TlsSession::Read(void* buffer, int length, int* kind) {
  if (!active()) {
    *kind = kProtocolError;
    return -1;
  }
  ERR_clear_error();
  socket_error_ = 0;
  return Finish(SSL_read(ssl_, buffer, length), kind);
}

int TlsSession::Peek(void* buffer, int length, int* kind) {
  if (!active()) {
    *kind = kProtocolError;
    return -1;
  }
  ERR_clear_error();
  socket_error_ = 0;
  return Finish(SSL_peek(ssl_, buffer, length), kind);
}

int TlsSession::Write(const void* data, int length, int* kind) {
  if (!active()) {
    *kind = kProtocolError;
    return -1;
  }
  ERR_clear_error();
  socket_error_ = 0;
  return Finish(SSL_write(ssl_, data, length), kind);
}

int TlsSession::SocketRead(void* buffer, int length, bool* retry) {
  *retry = false;
  if (socket_ == nullptr) return -1;
  int n = socket_->Receive(buffer, static_cast<size_t>(length));
  if (n == 0) peer_closed_ = true;
  if (n >= 0) return n;
  socket_error_ = static_cast<int32_t>(platform::GetLastError());
  *retry = socket_error_ == platform::kWsaeWouldBlock;
  return -1;
}

int TlsSession::SocketWrite(const void* data, int length, bool* retry) {
  *retry = false;
  if (socket_ == nullptr) return -1;
  int n = socket_->Send(data, static_cast<size_t>(length));
  if (n >= 0) return n;
  socket_error_ = static_cast<int32_t>(platform::GetLastError());
  *retry = socket_error_ == platform::kWsaeWouldBlock;
  return -1;
}

void TlsSession::NoteCertificateError(int x509_error) {
  if (certificate_error_ == 0) certificate_error_ = CertificateErrorCode(x509_error);
}

int TlsSession::Classify(int kind) {
  const char* line = nullptr;
  switch (kind) {
    case kProtocolError: line = "ERR: SSL protocol error"; break;
    // A non-blocking step that has to wait is no failure worth a line: it happens all the time.
    case kWantRead:
    case kWantWrite: break;
    case kX509Lookup: line = "ERR: X509 lookup"; break;
    case kSyscall: line = "ERR: System call error"; break;
    case kClosed: line = "ERR: Connection is closed"; break;
    default: break;
  }
  if (line != nullptr) std::fprintf(stderr, "%s\n", line);
  return kind;
}

}  // namespace qb7net
