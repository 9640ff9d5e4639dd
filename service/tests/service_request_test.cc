// The service spoken to by the client's own request layer and network plug-in (the staged core),
// so that both sides of the online protocol meet on 127.0.0.1.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "authority.h"
#include "online/qb7_request.h"
#include "platform/kernel_objects.h"
#include "plugin/qb7_interfaces.h"
#include "plugin/qb7_objects.h"
#include "plugin/qb7_plugin.h"
#include "server.h"
#include "store.h"
#include "test_support/files.h"

namespace qb7serv {
namespace {

std::vector<int32_t> g_errors;
void RecordError(QB7LastError* error) { g_errors.push_back(error->GetLastError()); }

class ServiceRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QB7Initialize());
    initialized_ = true;
    ASSERT_EQ(QB7CreateClassObject("QB7Http", "QB7Http", http_.out_void()), 0);
    ASSERT_FALSE(folder_.path().empty());
    dir_ = folder_.path();
    server_ = std::make_unique<Server>();
    ServerConfig config;
    config.data_folder = dir_;
    config.listeners.push_back(Listener{"127.0.0.1", 0, false});
    config.listeners.push_back(Listener{"127.0.0.1", 0, true});
    std::string error;
    ASSERT_TRUE(server_->Start(config, &error)) << error;
    port_ = static_cast<uint16_t>(server_->ports()[0]);
    tls_port_ = static_cast<uint16_t>(server_->ports()[1]);
    g_errors.clear();
  }
  void TearDown() override {
    if (http_) http_->Disconnect();
    http_.reset();
    server_.reset();
    if (initialized_) QB7Uninitialize();
  }

  // One command to the service: the answer's status, its head in `response_` and its body in
  // `body_`. With a trusted-certificates file the request goes over TLS, presenting the client
  // certificate and key in `key_file` when one is given.
  int32_t Command(const std::string& lines, const char* trusted_file = nullptr,
                  const char* key_file = nullptr) {
    body_.clear();
    const int32_t status = QB7HttpServerRequest(
        http_.get(), trusted_file, key_file, "127.0.0.1", trusted_file ? tls_port_ : port_,
        "/qb7serv", lines.c_str(), nullptr, wait_, RecordError, &response_);
    if (status > 0) {
      CQB7Malloc body(qb7::Lifetime::kUncounted);
      bool done = false;
      platform::ScopedHandle abort(platform::CreateEvent(nullptr, true, false));
      // The request is HTTP/1.0, so the service closes after the body.
      if (http_->ReceiveToMemory(&body, 0, abort.get(), nullptr, &done, 5000) && body.GetData())
        body_.assign(static_cast<const char*>(body.GetData()), body.GetSize());
    }
    http_->Disconnect();
    return status;
  }

  int32_t Register(const std::string& id) {
    return Command("CLIENTID: " + id + "\r\nCOMMAND: REGIST\r\nUSERINFO: \xA4\xA2 user\r\n" +
                   "CLIENTKEY: 1234567887654321\r\n");
  }

  Store& OpenStore() {
    if (!store_) {
      store_ = qb7serv::OpenStore(dir_ + "/qb7serv.db", nullptr);
      EXPECT_TRUE(store_);
    }
    return *store_;
  }

  bool initialized_ = false;
  QB7Ptr<QB7Http> http_;
  // Before the store, so that the store is closed before its folder goes.
  test_support::TempFolder folder_{"qb7serv-req"};
  std::string dir_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Store> store_;
  uint16_t port_ = 0, tls_port_ = 0;
  QB7NetWait wait_;
  QB7HttpResponse response_;
  std::string body_;
};

TEST_F(ServiceRequestTest, RegistrationAnswersTheIdAndACertificateWithItsKey) {
  ASSERT_EQ(Register("client-1"), 200);
  EXPECT_EQ(response_.Field("STATUS"), "REGIST_OK client-1");
  EXPECT_EQ(response_.Field("CLIENTID"), "client-1");
  EXPECT_EQ(response_.Field("CONTENT-TYPE"), "application/x-pem-file");
  const size_t cert = body_.find("-----BEGIN CERTIFICATE-----");
  const size_t key = body_.find("PRIVATE KEY-----");
  ASSERT_NE(cert, std::string::npos) << body_;
  ASSERT_NE(key, std::string::npos) << body_;
  EXPECT_LT(cert, key);  // the certificate first, then its key
  EXPECT_TRUE(g_errors.empty());

  // The same id again is refused.
  EXPECT_EQ(Register("client-1"), 409);
}

TEST_F(ServiceRequestTest, LoginAnswersYaaWithTheDate) {
  ASSERT_EQ(Register("client-2"), 200);
  ASSERT_EQ(Command("CLIENTID: client-2\r\nCOMMAND: LOGIN\r\nCLIENTKEY: 1234567887654321\r\n"),
            200);
  EXPECT_EQ(response_.Field("STATUS"), "YAA");
  int64_t seconds = 0;
  EXPECT_TRUE(QB7ParseHttpDate(response_.Field("DATE").c_str(), &seconds))
      << response_.Field("DATE");
  EXPECT_TRUE(OpenStore().FindClient("client-2")->logged_in);
  // An unknown client is refused.
  EXPECT_EQ(Command("CLIENTID: nobody\r\nCOMMAND: LOGIN\r\nCLIENTKEY: 1\r\n"), 403);
}

TEST_F(ServiceRequestTest, APushedPictureIsReceivedOnce) {
  ASSERT_EQ(Register("client-3"), 200);
  const std::string picture("\xFF\xD8picture\0\r\n\xFF\xD9", 14);
  ASSERT_TRUE(OpenStore().QueuePush("client-3", true, picture));

  ASSERT_EQ(Command("CLIENTID: client-3\r\nCOMMAND: IAA\r\n"), 200);
  EXPECT_EQ(response_.Field("STATUS"), "YAA PUSH");
  EXPECT_EQ(response_.Field("CONTENT-TYPE"), "image/qb7jpeg");
  EXPECT_EQ(body_, picture);

  ASSERT_EQ(Command("CLIENTID: client-3\r\nCOMMAND: IAA\r\n"), 200);
  EXPECT_EQ(response_.Field("STATUS"), "NONE");
  EXPECT_TRUE(body_.empty());
}

TEST_F(ServiceRequestTest, ALogUploadIsStoredInOrder) {
  ASSERT_EQ(Register("client-4"), 200);
  const std::vector<std::string> lines = {"20261212 opened /a.qb7", "  second line ",
                                          "100% of %41"};
  size_t bytes = 0;
  std::string head = "CLIENTID: client-4\r\nCOMMAND: PUTLOG\r\n";
  for (const std::string& l : lines) bytes += l.size() + 2;
  head += "LOGNUM: " + std::to_string(lines.size()) + " " + std::to_string(bytes) + "\r\n";
  head += "LOG0: BEGIN\r\n";
  for (size_t i = 0; i < lines.size(); ++i)
    head += "LOG" + std::to_string(i + 1) + ": " + lines[i] + "\r\n";
  head += "LOG" + std::to_string(lines.size() + 1) + ": END\r\n";

  ASSERT_EQ(Command(head), 200);
  EXPECT_EQ(response_.Field("STATUS"), "LOG_DONE");
  EXPECT_EQ(OpenStore().Logs("client-4"), lines);

  // The same upload again is the batch taken last, sent again: taken, not stored twice.
  ASSERT_EQ(Command(head), 200);
  EXPECT_EQ(response_.Field("STATUS"), "LOG_DONE");
  EXPECT_EQ(OpenStore().Logs("client-4"), lines);
  // A second upload follows the first.
  const std::string next = "CLIENTID: client-4\r\nCOMMAND: PUTLOG\r\nLOGNUM: 1 3\r\n"
                           "LOG0: BEGIN\r\nLOG1: x\r\nLOG2: END\r\n";
  ASSERT_EQ(Command(next), 200);
  std::vector<std::string> more = lines;
  more.push_back("x");
  EXPECT_EQ(OpenStore().Logs("client-4"), more);
}

// The key material that registration hands out is what the client then presents over TLS: it
// gets the client in, and it cannot be used to speak for another client.
TEST_F(ServiceRequestTest, TheRegisteredCertificateSpeaksOnlyForItsClient) {
  const std::string trusted = dir_ + "/ca.pem";
  const std::string regist = "COMMAND: REGIST\r\nUSERINFO: user\r\nCLIENTKEY: 1\r\n";
  ASSERT_EQ(Command("CLIENTID: client-5\r\n" + regist, trusted.c_str()), 200);
  const std::string mine = dir_ + "/client-5.pem";
  ASSERT_TRUE(WriteWholeFile(mine, body_));
  ASSERT_EQ(Command("CLIENTID: client-6\r\n" + regist, trusted.c_str()), 200);
  const std::string other = dir_ + "/client-6.pem";
  ASSERT_TRUE(WriteWholeFile(other, body_));

  const std::string login = "CLIENTID: client-5\r\nCOMMAND: LOGIN\r\nCLIENTKEY: 1\r\n";
  ASSERT_EQ(Command(login, trusted.c_str(), mine.c_str()), 200);
  EXPECT_EQ(response_.Field("STATUS"), "YAA");
  OpenStore().SetLoggedIn("client-5", false);
  EXPECT_EQ(Command(login, trusted.c_str(), other.c_str()), 403);
  EXPECT_FALSE(OpenStore().FindClient("client-5")->logged_in);
}

TEST_F(ServiceRequestTest, AnExpiredItemAnswersExpired) {
  Item item;
  item.path = "/items/a.qb7";
  item.kind = ItemKind::kJpeg;
  item.data = "\xFF\xD8item\xFF\xD9";
  ASSERT_TRUE(OpenStore().PutItem(item));
  const std::string get = "CLIENTID: Invalid\r\nCOMMAND: GET /items/a.qb7\r\n";
  ASSERT_EQ(Command(get), 200);
  EXPECT_EQ(response_.Field("CONTENT-TYPE"), "image/qb7jpeg");
  EXPECT_EQ(body_, item.data);
  ASSERT_TRUE(OpenStore().ExpireItem("/items/a.qb7"));
  ASSERT_EQ(Command(get), 200);
  EXPECT_EQ(response_.Field("STATUS"), "EXPIRED");
  EXPECT_TRUE(body_.empty());
}

}  // namespace
}  // namespace qb7serv
