/*
 * Builds and runs TLS for the transport on OpenSSL. SetUp makes an SSL_CTX with the cipher list,
 * peer verification, an optional certificate and key and the trusted certificates, then creates
 * the connection and stores this session as its app data. Attach binds the connection to a
 * QB7Socket through SocketObjectIo and, for a client, sets the name or address to verify;
 * Handshake, Read, Peek and Write then step the connection, and TearDown closes and frees both.
 * During the handshake VerifyCallback logs each certificate to standard error and hands a failing
 * X.509 code back through the app data to NoteCertificateError. The order is SetUp, Attach,
 * Handshake: Attach refuses a connection not yet created, and Handshake reads the role_ that SetUp
 * stored.
 */
#include "tls_session.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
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

// OpenSSL calls this for each certificate it checks. It logs the subject and the result, and
// returns preverify_ok unchanged so that OpenSSL's own verdict stands. On a failure it finds the
// session through the SSL handle's app data, which SetUp set.
int VerifyCallback(int preverify_ok, X509_STORE_CTX* store) {
  X509* certificate = X509_STORE_CTX_get_current_cert(store);
  // Stays empty when there is no current certificate, so the "###Verifying " line is still
  // written, with no subject.
  char subject[512] = "";
  if (certificate != nullptr) {
    X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof(subject));
  }
  const int error = X509_STORE_CTX_get_error(store);
  std::fprintf(stderr, "###Verifying %s\n", subject);
  std::fprintf(stderr, "Status: number:%d : %s\n", error, X509_verify_cert_error_string(error));
  // Only failures are passed on, and NoteCertificateError keeps the first one, so a later error in
  // the same chain does not replace the cause that is reported.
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

// Folds OpenSSL's verification codes into the plugin's few certificate codes. For example, a lone
// self-signed leaf gives X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, which becomes
// kCertErrorUntrustedRoot. A host name mismatch and an IP address mismatch both become
// kCertErrorNameMismatch, and every code not listed becomes kCertErrorOther.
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
  // An empty file counts as unreadable, so SetUp fails on it rather than loading nothing.
  return platform::ReadWholeFile(path, contents) && !contents->empty();
}

// Reads the first certificate in the PEM text and installs it, then rereads the text from its
// start for the private key, so the key may stand before or after the certificate.
// SSL_CTX_check_private_key then requires that the key matches the installed certificate. The
// context holds its own reference, so the local certificate is freed at once.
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
    // EVP_PKEY_free accepts null, so a key that could not be read needs no separate path.
    EVP_PKEY_free(key);
  }
  BIO_free(bio);
  return ok;
}

// Adds every certificate and revocation list in the PEM text to the context's store. It succeeds
// only when no add failed and at least one certificate was added, so a file holding only CRLs, or
// no PEM blocks at all, is refused.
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

int TlsSession::SocketObjectIo::Send(const void* data, size_t length, int32_t* error) {
  const int n = socket->Send(data, length);
  if (n < 0) *error = static_cast<int32_t>(platform::GetLastError());
  return n;
}

int TlsSession::SocketObjectIo::Receive(void* buffer, size_t length, int32_t* error) {
  const int n = socket->Receive(buffer, length);
  if (n < 0) *error = static_cast<int32_t>(platform::GetLastError());
  return n;
}

// Refuses before making anything when a context exists already or trusted_file is null. Every
// later failure frees the new context through fail, so set_up() stays false and a later SetUp can
// still succeed. certificate_error_ is cleared so that a refusal from an earlier session does not
// carry over.
bool TlsSession::SetUp(const char* trusted_file, const char* cert_key_file, Role role) {
  if (ctx_ != nullptr || trusted_file == nullptr) return false;
  if (!tls::StartLibrary()) return false;
  certificate_error_ = 0;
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
  // The callback returns OpenSSL's own verdict, so with SSL_VERIFY_PEER a failed check ends the
  // handshake. The callback is there to log and to record the cause, not to decide.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyCallback);

  if (cert_key_file != nullptr && cert_key_file[0] != '\0') {
    std::string pem;
    if (!ReadPem(cert_key_file, &pem) || !LoadCertificateAndKey(ctx, pem)) return fail();
  }
  // An empty name skips the file. The default verify paths below are loaded either way, and that
  // is what "the system's store" means here.
  if (trusted_file[0] != '\0') {
    std::string pem;
    if (!ReadPem(trusted_file, &pem) || !LoadTrusted(ctx, pem)) return fail();
  }
  // Added after the file, so certificates from both the file and the system locations can complete
  // a chain.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) return fail();

  if (!connection_.Create(ctx, role == Role::kClient ? tls::Role::kClient : tls::Role::kServer)) {
    return fail();
  }
  // Lets VerifyCallback reach this session from the SSL handle. Copying is deleted, and with it
  // the implicit move, so the address stays fixed while the connection lives.
  SSL_set_app_data(connection_.native(), this);
  ctx_ = ctx;
  role_ = role;
  return true;
}

// Also run by the destructor, and does nothing on a session that was never set up. The socket
// pointer is cleared last because Close may still write through io_.
void TlsSession::TearDown() {
  connection_.Close();  // says goodbye when it can without waiting; the socket goes right after
  if (ctx_ != nullptr) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  io_.socket = nullptr;
}

// Host checking is configured before the connection is attached. A dotted IPv4 address is checked
// against the certificate's IP entries. A name is sent as SNI and checked as a host name. A server
// ignores host. If the attach fails, io_.socket is reset so the session holds no socket it is not
// using.
bool TlsSession::Attach(QB7Socket* socket, const char* host) {
  if (!connection_.created() || connection_.attached() || socket == nullptr) return false;
  SSL* ssl = connection_.native();
  if (role_ == Role::kClient && host != nullptr && host[0] != '\0') {
    bool ok = true;
    if (platform::ParseIpv4(host, nullptr)) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
    } else {
      ok = SSL_set_tlsext_host_name(ssl, host) == 1 && SSL_set1_host(ssl, host) == 1;
    }
    if (!ok) return false;
  }
  io_.socket = socket;
  if (!connection_.Attach(&io_)) {
    io_.socket = nullptr;
    return false;
  }
  return true;
}

// A step that reports success is checked once more for a client. Without a peer certificate, or
// with a verify result other than X509_V_OK, it becomes kProtocolError. kCertErrorUntrustedRoot is
// then recorded as the cause when the callback recorded none, for example with a cipher suite that
// carries no certificate, where the callback never runs.
int TlsSession::Handshake() {
  const int kind = connection_.Handshake();
  if (kind != kOk) return kind;
  // Verification must have run on a certificate: a cipher without one is refused too.
  SSL* ssl = connection_.native();
  if (role_ == Role::kClient &&
      (SSL_get_verify_result(ssl) != X509_V_OK || SSL_get0_peer_certificate(ssl) == nullptr)) {
    if (certificate_error_ == 0) certificate_error_ = kCertErrorUntrustedRoot;
    return kProtocolError;
  }
  return kOk;
}

int TlsSession::Read(void* buffer, int length, int* kind) {
  return connection_.Read(buffer, length, kind);
}

int TlsSession::Peek(void* buffer, int length, int* kind) {
  return connection_.Peek(buffer, length, kind);
}

int TlsSession::Write(const void* data, int length, int* kind) {
  return connection_.Write(data, length, kind);
}

// Keeps only the first refusal of the session; SetUp resets the value to 0.
void TlsSession::NoteCertificateError(int x509_error) {
  if (certificate_error_ == 0) certificate_error_ = CertificateErrorCode(x509_error);
}

// Returns kind unchanged so that callers can log and pass it on in one call. kOk and kinds not
// listed print nothing.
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
