// TLS over a transport's non-blocking socket, on OpenSSL: the system's context (cipher list,
// certificate files, verification) here, the connection over the socket from libs/tls. The
// transport sees a small state machine whose steps answer "done", "needs to read" or "needs to
// write", and waits for the socket itself.
//
// The peer's certificate is verified: against the trusted-certificates file given to SetUp
// (with the system's default locations), or against the system's store when that name is
// empty; a client also checks that the certificate names the host it asked for. A failed
// verification fails the handshake, and certificate_error() tells why. For each certificate of
// the chain the subject and the verification result are written to standard error.
#ifndef OVALIN_PLUGINS_NET_TLS_SESSION_H_
#define OVALIN_PLUGINS_NET_TLS_SESSION_H_

#include <cstdint>
#include <string>

#include "tls/socket_tls.h"

struct ssl_ctx_st;

namespace qb7net {

class QB7Socket;

class TlsSession {
 public:
  // Kinds of a step's result (the library's error kinds); 0 is success.
  static constexpr int kOk = tls::kOk;
  static constexpr int kProtocolError = tls::kProtocolError;
  static constexpr int kWantRead = tls::kWantRead;
  static constexpr int kWantWrite = tls::kWantWrite;
  static constexpr int kX509Lookup = tls::kX509Lookup;
  static constexpr int kSyscall = tls::kSyscall;
  static constexpr int kClosed = tls::kClosed;

  enum class Role { kClient, kServer };

  TlsSession();
  ~TlsSession();  // tears down
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Makes the context and the connection. `trusted_file` (system text) must not be null; empty
  // means the system's store. `cert_key_file` (null or empty for none) holds a PEM certificate
  // and its private key. Fails, leaving nothing behind, when already set up or a file is
  // missing or unreadable.
  bool SetUp(const char* trusted_file, const char* cert_key_file, Role role);
  // Shuts the connection down (without waiting), frees it and the context, forgets the socket.
  void TearDown();
  bool set_up() const { return connection_.created(); }
  bool active() const { return connection_.attached(); }

  // Runs the connection over `socket`. A client checks the certificate against `host` (a name or
  // dotted address; null or empty skips the check). False when attached already or not set up.
  bool Attach(QB7Socket* socket, const char* host);

  // One handshake step: kOk, kWantRead / kWantWrite (the socket would block), or a failure kind.
  int Handshake();
  // Bytes moved (> 0), 0 when the peer closed the connection, or -1 with the kind in *kind.
  int Read(void* buffer, int length, int* kind);
  int Peek(void* buffer, int length, int* kind);
  int Write(const void* data, int length, int* kind);

  // The socket error of the last failing socket call (10035 when it would block), 0 if none.
  int32_t socket_error() const { return connection_.socket_error(); }
  // The code of a refused certificate (socket_errors.h), 0 when none was refused.
  int32_t certificate_error() const { return certificate_error_; }

  // Writes the line of a failure kind to standard error (nothing for success or for a step that
  // only has to wait) and answers the kind.
  static int Classify(int kind);

  // Internal: called by the verification callback.
  void NoteCertificateError(int x509_error);

 private:
  // The connection's bytes go through the transport's socket object, so that a would-block
  // lands in the socket layer and readiness is watched again.
  class SocketObjectIo final : public tls::SocketIo {
   public:
    int Send(const void* data, size_t length, int32_t* error) override;
    int Receive(void* buffer, size_t length, int32_t* error) override;
    QB7Socket* socket = nullptr;
  };

  ssl_ctx_st* ctx_ = nullptr;
  SocketObjectIo io_;  // before the connection, which may still write through it when it ends
  tls::Connection connection_;
  Role role_ = Role::kClient;
  int32_t certificate_error_ = 0;
};

}  // namespace qb7net

#endif  // OVALIN_PLUGINS_NET_TLS_SESSION_H_
