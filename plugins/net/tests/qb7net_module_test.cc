// The staged qb7net.so as the plug-in core sees it: loaded with dlopen, reached only through its
// two exports and the interface tables; and found by interface name through the core.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "net_test_support.h"
#include "platform/kernel_objects.h"
#include "plugin/qb7_interfaces.h"
#include "plugin/qb7_objects.h"
#include "plugin/qb7_plugin.h"
#include "test_support/staged_module.h"

namespace {

using net_test::LoopbackPeer;

constexpr char kModuleFile[] = "qb7net.so";

// The fixture takes its create_ and can_unload_ from the StagedModuleTest base over the staged
// qb7net.so, so every call in these tests goes through the module's exports.
class Qb7netModuleTest : public test_support::StagedModuleTest<kModuleFile> {};

TEST_F(Qb7netModuleTest, CreatesItsClassesByExactNameAndCountsThemAlive) {
  for (const char* name : {"QB7Http", "QB7Ftp"}) {
    // base starts as a non-null pointer that is not an object, so a successful create_ must
    // overwrite it; the same start below shows that a refused name sets it to null.
    QB7Base* base = reinterpret_cast<QB7Base*>(this);
    ASSERT_EQ(create_(name, &base), 0) << name;
    ASSERT_NE(base, nullptr);
    // While any object of the module lives, can_unload_ stays false: the last-error sub-object
    // keeps it false after its own Destroy, and only the Destroy of base lets it turn true.
    EXPECT_FALSE(can_unload_());
    QB7Base* again = nullptr;
    ASSERT_TRUE(base->QueryInterface("QB7LastError", &again));
    EXPECT_NE(again, base);  // a sub-object of its own
    again->Destroy();
    EXPECT_FALSE(can_unload_());
    base->Destroy();
    EXPECT_TRUE(can_unload_()) << name;
  }
  {
    // The dial-up class has no last-error object of its own.
    QB7Base* base = nullptr;
    ASSERT_EQ(create_("QB7Ras", &base), 0);
    ASSERT_NE(base, nullptr);
    EXPECT_FALSE(can_unload_());
    base->Destroy();
    EXPECT_TRUE(can_unload_());
  }
  // Names must match exactly: a different case, a trailing space, the empty name, and interface
  // names that are not creatable classes each give -2 and a null out pointer.
  for (const char* name :
       {"qb7http", "QB7HTTP", "QB7Ftp ", "QB7Base", "QB7LastError", "", "QB7ras"}) {
    QB7Base* base = reinterpret_cast<QB7Base*>(this);
    EXPECT_EQ(create_(name, &base), -2) << name;
    EXPECT_EQ(base, nullptr) << name;
  }
  EXPECT_TRUE(can_unload_());
}

TEST_F(Qb7netModuleTest, TheLastSlotEndsTheObjectWhateverItsCount) {
  QB7Base* base = nullptr;
  ASSERT_EQ(create_("QB7Http", &base), 0);
  QB7Base* second = nullptr;
  ASSERT_TRUE(base->QueryInterface("QB7Http", &second));  // count 2
  // QueryInterface on its own name raised the count to 2, yet DeleteObject ends the object at
  // once, so can_unload_ turns true without second ever being released.
  static_cast<QB7Http*>(base)->DeleteObject();
  EXPECT_TRUE(can_unload_());
  ASSERT_EQ(create_("QB7Ftp", &base), 0);
  static_cast<QB7Ftp*>(base)->DeleteObject();
  EXPECT_TRUE(can_unload_());
}

TEST_F(Qb7netModuleTest, AnExchangeThroughTheInterfaceTable) {
  LoopbackPeer peer;
  ASSERT_TRUE(peer.Listen());
  QB7Base* base = nullptr;
  ASSERT_EQ(create_("QB7Http", &base), 0);
  QB7Ptr<QB7Http> http(static_cast<QB7Http*>(base));
  // The abort event is manual-reset and created unsignalled, so none of the calls that take it is
  // cut short.
  platform::ScopedHandle abort(platform::CreateEvent(nullptr, true, false));
  bool done = false;
  ASSERT_TRUE(
      http->Connect("127.0.0.1", peer.port(), "127.0.0.1", 0, abort.get(), nullptr, &done, 5000));
  const platform::SocketHandle server = peer.Accept();
  ASSERT_NE(server, platform::kInvalidSocket);
  // The whole reply is sent before the request is even made; as HTTP/1.0 without a length, its
  // body ends only where the peer closes the connection.
  ASSERT_TRUE(LoopbackPeer::SendAll(server, "HTTP/1.0 200 OK\r\nX: y\r\n\r\nbody bytes"));
  peer.CloseAccepted(server);  // ends the connection after the body

  CQB7Malloc head(qb7::Lifetime::kUncounted), body(qb7::Lifetime::kUncounted);
  ASSERT_TRUE(http->SendRequest("GET / HTTP/1.0", &head, abort.get(), nullptr, &done, 5000));
  // head holds the status line and headers up to the blank line, with a terminator after them; the
  // body bytes are left for ReceiveToMemory.
  EXPECT_STREQ(static_cast<const char*>(head.GetData()), "HTTP/1.0 200 OK\r\nX: y\r\n\r\n");
  ASSERT_TRUE(http->ReceiveToMemory(&body, 0, abort.get(), nullptr, &done, 5000));
  EXPECT_EQ(std::string(static_cast<const char*>(body.GetData()), body.GetSize()), "body bytes");

  QB7Base* error_base = nullptr;
  ASSERT_TRUE(http->QueryInterface("QB7LastError", &error_base));
  QB7Ptr<QB7LastError> error(static_cast<QB7LastError*>(error_base));
  EXPECT_EQ(error->GetLastError(), 0);
  http->Disconnect();
  // After Disconnect there is no connection, so the same request fails, and the last-error
  // sub-object taken earlier now reports a nonzero code instead of 0.
  EXPECT_FALSE(http->SendRequest("GET / HTTP/1.0", &head, abort.get(), nullptr, &done, 5000));
  EXPECT_EQ(error->GetLastError(), 10038);
}

// Goes through the core's own initialisation and class lookup instead of the module's exports;
// each transport is found by its interface name and destroyed before QB7Uninitialize.
TEST(Qb7netCoreTest, TheCoreFindsTheTransportsByInterfaceName) {
  ASSERT_TRUE(QB7Initialize());
  for (const char* name : {"QB7Http", "QB7Ftp", "QB7Ras"}) {
    void* out = nullptr;
    ASSERT_EQ(QB7CreateClassObject(nullptr, name, &out), QB7_OK) << name;
    ASSERT_NE(out, nullptr);
    static_cast<QB7Base*>(out)->Destroy();
  }
  QB7Uninitialize();
}

}  // namespace
