// Two connections of this piece talking to each other over a loopback socket pair, each step
// driven by hand, so that would-block, peek, the closing alert and a cut socket can be seen.
#include "tls/socket_tls.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::SocketHandle;

// A connected pair of non-blocking sockets on 127.0.0.1.
struct SocketPair {
  SocketPair() {
    SocketHandle listener = platform::kInvalidSocket;
    platform::SocketAddress address{0x7F000001, 0};
    if (platform::OpenSocket(platform::kAfInet, platform::kSockStream, 0, &listener) != 0) return;
    if (platform::BindSocket(listener, address) == 0 && platform::ListenSocket(listener, 1) == 0 &&
        platform::GetLocalAddress(listener, &address) == 0 &&
        platform::OpenSocket(platform::kAfInet, platform::kSockStream, 0, &client) == 0) {
      const int32_t rc = platform::ConnectSocket(client, address);
      platform::PollItem item{listener, platform::kPollReadable, 0};
      size_t ready = 0;
      bool woken = false;
      if ((rc == 0 || rc == platform::kWsaeWouldBlock) &&
          platform::PollSockets(&item, 1, nullptr, 5000, &ready, &woken) == 0 && ready == 1) {
        platform::AcceptSocket(listener, &server, nullptr);
      }
    }
    platform::CloseSocket(listener);
  }
  ~SocketPair() {
    for (SocketHandle socket : {client, server}) {
      if (socket != platform::kInvalidSocket) platform::CloseSocket(socket);
    }
  }
  bool ok() const { return client != platform::kInvalidSocket && server != platform::kInvalidSocket; }

  SocketHandle client = platform::kInvalidSocket;
  SocketHandle server = platform::kInvalidSocket;
};

// A server context with a fresh self-signed certificate, and a client context that does not
// verify (verification is the owner's business, not this piece's).
struct Contexts {
  Contexts() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    if (key != nullptr && certificate != nullptr) {
      ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
      X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
      X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
      X509_set_pubkey(certificate, key);
      X509_NAME* name = X509_get_subject_name(certificate);
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
      X509_set_issuer_name(certificate, name);
      if (X509_sign(certificate, key, EVP_sha256()) > 0) {
        server = SSL_CTX_new(TLS_server_method());
        client = SSL_CTX_new(TLS_client_method());
        if (server != nullptr && (SSL_CTX_use_certificate(server, certificate) != 1 ||
                                  SSL_CTX_use_PrivateKey(server, key) != 1)) {
          SSL_CTX_free(server);
          server = nullptr;
        }
        if (client != nullptr) SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);
      }
    }
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
  ~Contexts() {
    SSL_CTX_free(server);
    SSL_CTX_free(client);
  }
  bool ok() const { return server != nullptr && client != nullptr; }

  SSL_CTX* server = nullptr;
  SSL_CTX* client = nullptr;
};

// Waits (briefly) until `socket` can do what a step asked for.
void WaitForStep(SocketHandle socket, int kind) {
  platform::PollItem item{socket,
                          kind == tls::kWantWrite ? platform::kPollWritable : platform::kPollReadable,
                          0};
  size_t ready = 0;
  bool woken = false;
  platform::PollSockets(&item, 1, nullptr, 100, &ready, &woken);
}

class SocketTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tls::StartLibrary());
    ASSERT_TRUE(pair_.ok());
    ASSERT_TRUE(contexts_.ok());
    ASSERT_TRUE(client_.Create(contexts_.client, tls::Role::kClient));
    ASSERT_TRUE(server_.Create(contexts_.server, tls::Role::kServer));
    ASSERT_TRUE(client_.Attach(&client_io_));
    ASSERT_TRUE(server_.Attach(&server_io_));
  }

  // Steps both handshakes until both are done; false on a failure kind or after 200 rounds.
  bool Handshake() {
    int client_kind = tls::kWantRead, server_kind = tls::kWantRead;
    for (int round = 0; round < 200; ++round) {
      if (client_kind != tls::kOk) client_kind = client_.Handshake();
      if (server_kind != tls::kOk) server_kind = server_.Handshake();
      if (client_kind == tls::kOk && server_kind == tls::kOk) return true;
      for (int kind : {client_kind, server_kind}) {
        if (kind != tls::kOk && kind != tls::kWantRead && kind != tls::kWantWrite) return false;
      }
      if (server_kind != tls::kOk) WaitForStep(pair_.server, server_kind);
    }
    return false;
  }

  // Reads on the server until bytes come (or a failure other than would-block).
  int ServerRead(char* buffer, int length, int* kind) {
    for (int round = 0; round < 50; ++round) {
      const int n = server_.Read(buffer, length, kind);
      if (n >= 0 || (*kind != tls::kWantRead && *kind != tls::kWantWrite)) return n;
      WaitForStep(pair_.server, *kind);
    }
    return -1;
  }

  SocketPair pair_;
  Contexts contexts_;
  tls::PlatformSocketIo client_io_{pair_.client};
  tls::PlatformSocketIo server_io_{pair_.server};
  tls::Connection client_;
  tls::Connection server_;
};

TEST_F(SocketTlsTest, BytesCrossBothWaysAndAPeekLeavesThemForTheRead) {
  ASSERT_TRUE(Handshake());
  char buffer[64] = {};
  int kind = -1;
  // Nothing sent yet: the read would block, and says so.
  EXPECT_EQ(server_.Read(buffer, sizeof buffer, &kind), -1);
  EXPECT_EQ(kind, tls::kWantRead);
  EXPECT_EQ(server_.socket_error(), platform::kWsaeWouldBlock);

  ASSERT_EQ(client_.Write("hello", 5, &kind), 5);
  EXPECT_EQ(kind, tls::kOk);
  int n = -1;
  for (int round = 0; round < 50 && n < 0; ++round) {
    n = server_.Peek(buffer, sizeof buffer, &kind);
    if (n < 0) WaitForStep(pair_.server, kind);
  }
  ASSERT_EQ(n, 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  ASSERT_EQ(server_.Read(buffer, sizeof buffer, &kind), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");

  ASSERT_EQ(server_.Write("back", 4, &kind), 4);
  n = -1;
  for (int round = 0; round < 50 && n < 0; ++round) {
    n = client_.Read(buffer, sizeof buffer, &kind);
    if (n < 0) WaitForStep(pair_.client, kind);
  }
  ASSERT_EQ(n, 4);
  EXPECT_EQ(std::string(buffer, 4), "back");
}

TEST_F(SocketTlsTest, ClosingSendsTheAlertThatEndsThePeersData) {
  ASSERT_TRUE(Handshake());
  char buffer[16];
  int kind = -1;
  // A closed connection says goodbye: the peer reads the end as kClosed.
  client_.Close();
  EXPECT_FALSE(client_.created());
  EXPECT_EQ(ServerRead(buffer, sizeof buffer, &kind), 0);
  EXPECT_EQ(kind, tls::kClosed);
}

TEST_F(SocketTlsTest, ASocketCutWithoutTheAlertFailsTheRead) {
  ASSERT_TRUE(Handshake());
  // The client's side ends without the alert (a FIN, no reset).
  ASSERT_EQ(platform::ShutdownSocket(pair_.client, platform::ShutdownHow::kSend), 0);
  char buffer[16];
  int kind = -1;
  EXPECT_EQ(ServerRead(buffer, sizeof buffer, &kind), -1);
  EXPECT_NE(kind, tls::kOk);
  EXPECT_NE(kind, tls::kClosed);
  EXPECT_TRUE(server_.peer_closed());
}

TEST(SocketTlsConnection, StepsNeedACreatedAndAttachedConnection) {
  ASSERT_TRUE(tls::StartLibrary());
  Contexts contexts;
  ASSERT_TRUE(contexts.ok());
  tls::PlatformSocketIo io(platform::kInvalidSocket);
  tls::Connection connection;
  connection.Close();  // nothing to do
  EXPECT_FALSE(connection.Attach(&io));
  EXPECT_FALSE(connection.Create(nullptr, tls::Role::kClient));
  ASSERT_TRUE(connection.Create(contexts.client, tls::Role::kClient));
  EXPECT_FALSE(connection.Create(contexts.client, tls::Role::kClient));
  EXPECT_NE(connection.native(), nullptr);
  char byte = 0;
  int kind = -1;
  EXPECT_EQ(connection.Handshake(), tls::kProtocolError);
  EXPECT_EQ(connection.Read(&byte, 1, &kind), -1);
  EXPECT_EQ(kind, tls::kProtocolError);
  EXPECT_FALSE(connection.Attach(nullptr));
  ASSERT_TRUE(connection.Attach(&io));
  EXPECT_FALSE(connection.Attach(&io));
  EXPECT_TRUE(connection.attached());
  // The socket is no socket: the step fails with that socket's error, not a wait.
  const int step = connection.Handshake();
  EXPECT_NE(step, tls::kOk);
  EXPECT_NE(step, tls::kWantRead);
  EXPECT_NE(step, tls::kWantWrite);
  EXPECT_NE(connection.socket_error(), 0);
  connection.Close();
  EXPECT_FALSE(connection.attached());
  EXPECT_EQ(connection.native(), nullptr);
}

}  // namespace
