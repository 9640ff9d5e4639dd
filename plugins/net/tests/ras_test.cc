// QB7Ras where NetworkManager cannot be reached: no client library, a library without its
// functions, or (with the library) no NetworkManager to answer. Every operation fails cleanly.
#include <gtest/gtest.h>

#include <string>

#include "platform/kernel_objects.h"
#include "plugin/qb7_objects.h"
#include "qb7_ras.h"

namespace qb7net {
namespace {

using platform::ScopedHandle;

void ExpectEveryOperationFails(QB7Ras* ras, const std::string& label) {
  ScopedHandle abort(platform::CreateEvent(nullptr, true, false));
  ScopedHandle completion(platform::CreateEvent(nullptr, true, false));
  ASSERT_TRUE(abort && completion);
  EXPECT_FALSE(ras->Dial("office", "user", "secret", abort.get(), nullptr)) << label;
  // A dial that cannot start still tells its end, so that a waiter is never left hanging.
  EXPECT_FALSE(ras->Dial("office", "user", "secret", abort.get(), completion.get())) << label;
  EXPECT_EQ(platform::WaitForSingleObject(completion.get(), 0), platform::kWaitObject0) << label;
  EXPECT_FALSE(ras->HasConnection()) << label;
  EXPECT_FALSE(ras->IsConnected()) << label;
  EXPECT_EQ(ras->CurrentEntry(), nullptr) << label;
  EXPECT_FALSE(ras->FindConnection("office")) << label;
  char buffer[32] = "untouched";
  EXPECT_EQ(ras->IpAddress(buffer, sizeof buffer), 0u) << label;
  EXPECT_EQ(ras->EntryIpAddress("office", buffer, sizeof buffer), 0u) << label;
  EXPECT_STREQ(buffer, "untouched") << label;
  // Nothing held: hanging up has nothing to do and succeeds.
  EXPECT_TRUE(ras->HangUp()) << label;
}

TEST(RasTest, WithoutNetworkManagerEveryOperationFails) {
  const struct {
    const char* library;
    bool ready;
  } cases[] = {
      {"libovalin-no-such-library.so", false},
      // Loads, but has none of the client's functions.
      {"libqb7platform.so", false},
      // The real client library where it is installed; this machine runs no NetworkManager.
      {kNetworkManagerLibrary, false},
  };
  for (const auto& c : cases) {
    QB7Base* base = nullptr;
    ASSERT_EQ(qb7::CreateObject<CQB7Ras>("QB7Ras", &base, c.library), 0);
    QB7Ptr<QB7Ras> ras(static_cast<QB7Ras*>(base));
    if (c.library != kNetworkManagerLibrary) {
      EXPECT_EQ(static_cast<CQB7Ras*>(ras.get())->LibraryReady(), c.ready) << c.library;
    }
    ExpectEveryOperationFails(ras.get(), c.library);
  }
}

TEST(RasTest, AnswersItsInterfaceNames) {
  QB7Base* base = nullptr;
  ASSERT_EQ(qb7::CreateObject<CQB7Ras>("QB7Ras", &base), 0);
  QB7Ptr<QB7Ras> ras(static_cast<QB7Ras*>(base));
  QB7Base* other = nullptr;
  EXPECT_TRUE(ras->QueryInterface("QB7Base", &other));
  QB7Ptr<QB7Base> second(other);
  EXPECT_FALSE(ras->QueryInterface("QB7Http", &other));
  EXPECT_EQ(other, nullptr);
}

}  // namespace
}  // namespace qb7net
