/*
 * Connects an OpenSSL connection to the owner's SocketIo through a custom BIO whose read and write
 * callbacks call back into the Connection. The connection records the socket error and any peer
 * close, and marks would-block as a retry so the library reports want-read or want-write. Create
 * makes the SSL object in client or server state, and Attach builds the BIO pointing at this
 * connection and hands it to that object. Handshake, Read, Peek and Write each clear the error
 * queue and the last socket error before one library call, and Finish turns the library's answer
 * into a count plus a kind. Close sends the closing alert only after a finished handshake, then
 * frees everything.
 */
#include "tls/socket_tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>

namespace tls {
namespace {

// The adapter that moves a connection's bytes through its SocketIo.
int BioWrite(BIO* bio, const char* data, int length) {
  auto* connection = static_cast<Connection*>(BIO_get_data(bio));
  // Clearing the flags first keeps an earlier call's retry mark from making a hard failure look
  // like would-block.
  BIO_clear_retry_flags(bio);
  bool retry = false;
  const int n = connection->SocketWrite(data, length, &retry);
  // The retry mark is what makes SSL_get_error answer kWantWrite rather than kSyscall.
  if (retry) BIO_set_retry_write(bio);
  return n;
}

int BioRead(BIO* bio, char* buffer, int length) {
  auto* connection = static_cast<Connection*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  bool retry = false;
  const int n = connection->SocketRead(buffer, length, &retry);
  if (retry) BIO_set_retry_read(bio);
  return n;
}

long BioCtrl(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
  switch (command) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF:  // tells a peer that closed from one that has not sent yet
      return static_cast<Connection*>(BIO_get_data(bio))->peer_closed() ? 1 : 0;
    default: return 0;
  }
}

int BioCreate(BIO* bio) {
  // Without init set, the library will not read or write through the BIO.
  BIO_set_init(bio, 1);
  return 1;
}

struct SocketBioMethod {
  BIO_METHOD* method = nullptr;
  SocketBioMethod() {
    method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ovalin socket");
    if (method == nullptr) return;
    BIO_meth_set_write(method, BioWrite);
    BIO_meth_set_read(method, BioRead);
    BIO_meth_set_ctrl(method, BioCtrl);
    BIO_meth_set_create(method, BioCreate);
  }
  ~SocketBioMethod() { BIO_meth_free(method); }
};

// The method table is built once, on first use, as a function-local static, and shared by every
// connection; it stays null if BIO_meth_new failed, which Attach treats as failure.
BIO_METHOD* SocketMethod() {
  static SocketBioMethod method;
  return method.method;
}

}  // namespace

int PlatformSocketIo::Send(const void* data, size_t length, int32_t* error) {
  size_t count = 0;
  const int32_t rc = platform::SendSocket(socket_, data, length, &count);
  // Zero from the platform call means success with count bytes moved; any other value is the
  // socket error.
  if (rc == 0) return static_cast<int>(count);
  *error = rc;
  return -1;
}

int PlatformSocketIo::Receive(void* buffer, size_t length, int32_t* error) {
  size_t count = 0;
  const int32_t rc = platform::ReceiveSocket(socket_, buffer, length, &count);
  if (rc == 0) return static_cast<int>(count);
  *error = rc;
  return -1;
}

bool StartLibrary() {
  static std::once_flag once;
  static bool started = false;
  // call_once makes concurrent first callers wait for the one start; a failed start stays failed
  // for the process.
  std::call_once(once, [] {
    started = OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                               nullptr) == 1;
  });
  return started;
}

Connection::~Connection() { Close(); }

bool Connection::Create(ssl_ctx_st* context, Role role) {
  if (ssl_ != nullptr || context == nullptr || !StartLibrary()) return false;
  ssl_ = SSL_new(context);
  if (ssl_ == nullptr) return false;
  if (role == Role::kClient) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  socket_error_ = 0;
  peer_closed_ = false;
  ERR_clear_error();
  return true;
}

bool Connection::Attach(SocketIo* io) {
  if (ssl_ == nullptr || io_ != nullptr || io == nullptr) return false;
  BIO_METHOD* method = SocketMethod();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return false;
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);  // the connection owns the adapter from here on
  io_ = io;
  return true;
}

void Connection::Close() {
  if (ssl_ != nullptr) {
    if (io_ != nullptr && SSL_is_init_finished(ssl_)) {
      ERR_clear_error();
      SSL_shutdown(ssl_);  // the closing alert, without waiting for the peer's
    }
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  io_ = nullptr;
  peer_closed_ = false;
  ERR_clear_error();
}

int Connection::Handshake() {
  if (!attached()) return kProtocolError;
  // SSL_get_error consults the thread's error queue, so stale entries must go first, and
  // socket_error() should describe only this step.
  ERR_clear_error();
  socket_error_ = 0;
  const int result = SSL_do_handshake(ssl_);
  // The library's error kinds share the values of the k constants (want-read 2, want-write 3,
  // zero-return 6), so they pass through unchanged.
  return result == 1 ? kOk : SSL_get_error(ssl_, result);
}

int Connection::Finish(int result, int* kind) {
  if (result > 0) {
    *kind = kOk;
    return result;
  }
  const int error = SSL_get_error(ssl_, result);
  // For example, a peer's closing alert makes SSL_read return 0 with zero-return, reported as 0
  // and kClosed; a socket cut without it returns -1 with another kind.
  if (error == SSL_ERROR_ZERO_RETURN) {
    *kind = kClosed;
    return 0;
  }
  *kind = error;
  return -1;
}

int Connection::Read(void* buffer, int length, int* kind) {
  if (!attached()) {
    *kind = kProtocolError;
    return -1;
  }
  ERR_clear_error();
  socket_error_ = 0;
  return Finish(SSL_read(ssl_, buffer, length), kind);
}

int Connection::Peek(void* buffer, int length, int* kind) {
  if (!attached()) {
    *kind = kProtocolError;
    return -1;
  }
  ERR_clear_error();
  socket_error_ = 0;
  return Finish(SSL_peek(ssl_, buffer, length), kind);
}

int Connection::Write(const void* data, int length, int* kind) {
  if (!attached()) {
    *kind = kProtocolError;
    return -1;
  }
  ERR_clear_error();
  socket_error_ = 0;
  return Finish(SSL_write(ssl_, data, length), kind);
}

int Connection::SocketRead(void* buffer, int length, bool* retry) {
  *retry = false;
  if (io_ == nullptr || length < 0) return -1;
  int32_t error = 0;
  const int n = io_->Receive(buffer, static_cast<size_t>(length), &error);
  // A zero receive marks the peer closed, which BioCtrl reports as end of file so the library can
  // tell a cut socket from one that has not sent yet; the 0 is passed on.
  if (n == 0) peer_closed_ = true;
  if (n >= 0) return n;
  socket_error_ = error;
  *retry = error == platform::kWsaeWouldBlock;
  return -1;
}

int Connection::SocketWrite(const void* data, int length, bool* retry) {
  *retry = false;
  if (io_ == nullptr || length < 0) return -1;
  int32_t error = 0;
  const int n = io_->Send(data, static_cast<size_t>(length), &error);
  if (n >= 0) return n;
  socket_error_ = error;
  *retry = error == platform::kWsaeWouldBlock;
  return -1;
}

}  // namespace tls
