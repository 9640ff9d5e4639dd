// The dial-up manager against a QB7Ras double that the plug-in core serves from a module
// folder of the test's own.
#include <gtest/gtest.h>

#include <string>

#include "fake_ras_state.h"
#include "online/qb7_dialup.h"
#include "platform/kernel_objects.h"
#include "plugin/qb7_plugin.h"

namespace {

using platform::Handle;
using platform::ScopedHandle;

// The all-ones value RasDialToPPP and RasHang answer on failure.
constexpr uint32_t kFailure = 0xFFFFFFFF;
// A timeout in milliseconds long enough that a successful dial never hits it.
constexpr uint32_t kLongWait = 10000;
using Mode = FakeRasState::DialMode;

// Each test starts from a reset fake dialer state; the fake's fields are read and set under its
// mutex, because the manager's worker also touches them.
class DialUpTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeRas()->Reset(); }
  void SetMode(Mode mode) {
    std::lock_guard<std::mutex> lock(FakeRas()->mutex);
    FakeRas()->mode = mode;
  }
  // Takes a pointer to an int member of FakeRasState so one helper can read dials, hang-ups or
  // cancelled dials.
  int Read(int FakeRasState::*field) {
    std::lock_guard<std::mutex> lock(FakeRas()->mutex);
    return FakeRas()->*field;
  }
  uint32_t Dial(uint32_t timeout_ms = kLongWait, uint32_t abort_count = 0,
                const Handle* aborts = nullptr) {
    // The name buffer is cleared first so a name left from an earlier dial cannot pass for a new
    // one.
    name_[0] = '\0';
    return manager_.RasDialToPPP(abort_count, aborts, timeout_ms, 0, nullptr, 0, name_,
                                 sizeof name_);
  }

  CQB7DialUp manager_;
  char name_[64] = {};
};

TEST_F(DialUpTest, TheDoubleComesFromTheTestsOwnCore) {
  char path[4096] = {};
  ASSERT_TRUE(QB7Initialize());
  ASSERT_GT(QB7GetInterfaceIni(path, sizeof path), 0);
  QB7Uninitialize();
  // The interface file must come from DIALUP_MODULES_DIR, which shows the fake dialer module is
  // the one loaded.
  EXPECT_EQ(std::string(path), std::string(DIALUP_MODULES_DIR) + "/interface.ini");
}

TEST_F(DialUpTest, EnabledOnlyWithAWorkerAndAnEntry) {
  EXPECT_FALSE(manager_.IsRasEnable());
  EXPECT_EQ(Dial(), kFailure);  // no worker
  // Before RasBegine there is no worker, so both dialing and hanging up fail.
  EXPECT_EQ(manager_.RasHang(0, nullptr, kLongWait, 0, nullptr, 0), kFailure);

  // An empty entry name still starts a worker, but dialing is not enabled.
  ASSERT_EQ(manager_.RasBegine("", "user", "secret"), 1u);
  EXPECT_FALSE(manager_.IsRasEnable());
  EXPECT_EQ(manager_.RasBegine("office", "user", "secret"), 0u);  // a worker runs already
  EXPECT_EQ(manager_.RasExit(), 1u);

  ASSERT_EQ(manager_.RasBegine("office", "user", "secret"), 1u);
  EXPECT_TRUE(manager_.IsRasEnable());
  EXPECT_EQ(manager_.RasExit(), 1u);
  EXPECT_FALSE(manager_.IsRasEnable());
}

TEST_F(DialUpTest, AnExistingConnectionAnswersAtOnceWithoutDialling) {
  {
    std::lock_guard<std::mutex> lock(FakeRas()->mutex);
    // The fake reports a connection for "office" that this manager did not make.
    FakeRas()->outside_entry = "office";
  }
  ASSERT_EQ(manager_.RasBegine("office", "user", "secret"), 1u);
  EXPECT_EQ(Dial(), 0u);
  EXPECT_STREQ(name_, "office");
  // The existing connection answers with its name and no dial is made.
  EXPECT_EQ(Read(&FakeRasState::dials), 0);
  // Nothing was dialled here, so there is nothing to hang up.
  EXPECT_EQ(manager_.RasHang(0, nullptr, kLongWait, 0, nullptr, 0), 0u);
  EXPECT_EQ(Read(&FakeRasState::hang_ups), 0);
}

TEST_F(DialUpTest, DialsThenAnswersFromItsOwnConnectionThenHangsUp) {
  ASSERT_EQ(manager_.RasBegine("office", "user", "secret"), 1u);
  // Hanging up before any dial answers 0 without calling the dialer.
  EXPECT_EQ(manager_.RasHang(0, nullptr, kLongWait, 0, nullptr, 0), 0u);  // nothing dialled
  EXPECT_EQ(Dial(), 0u);
  EXPECT_STREQ(name_, "office");
  EXPECT_EQ(Read(&FakeRasState::dials), 1);
  EXPECT_EQ(Dial(), 0u);  // connected: no second dial
  EXPECT_EQ(Read(&FakeRasState::dials), 1);

  // Only the connection this manager dialled is hung up, and only once; the second call finds
  // nothing left.
  EXPECT_EQ(manager_.RasHang(0, nullptr, kLongWait, 0, nullptr, 0), 0u);
  EXPECT_EQ(Read(&FakeRasState::hang_ups), 1);
  EXPECT_EQ(manager_.RasHang(0, nullptr, kLongWait, 0, nullptr, 0), 0u);
  EXPECT_EQ(Read(&FakeRasState::hang_ups), 1);
}

TEST_F(DialUpTest, AFailedDialAnswersFailure) {
  SetMode(Mode::kFail);
  ASSERT_EQ(manager_.RasBegine("office", "user", "secret"), 1u);
  // The one failed attempt is not retried.
  EXPECT_EQ(Dial(), kFailure);
  EXPECT_EQ(Read(&FakeRasState::dials), 1);
}

TEST_F(DialUpTest, AnAbortHandleAnswersItsPositionAndExitCancelsTheDial) {
  SetMode(Mode::kHangUntilCancelled);
  ASSERT_EQ(manager_.RasBegine("office", "user", "secret"), 1u);
  ScopedHandle events[3] = {ScopedHandle(platform::CreateEvent(nullptr, true, false)),
                            ScopedHandle(platform::CreateEvent(nullptr, true, false)),
                            ScopedHandle(platform::CreateEvent(nullptr, true, false))};
  const Handle aborts[3] = {events[0].get(), events[1].get(), events[2].get()};
  // With the second of the three abort events set, Dial answers 2.
  platform::SetEvent(aborts[1]);
  EXPECT_EQ(Dial(kLongWait, 3, aborts), 2u);
  platform::ResetEvent(aborts[1]);
  // The request stays posted: a short wait runs out while the worker still dials.
  EXPECT_EQ(Dial(20, 3, aborts), platform::kWaitTimeout);
  // Ending the worker cancels its dial and waits for it.
  EXPECT_EQ(manager_.RasExit(), 1u);
  EXPECT_EQ(Read(&FakeRasState::cancelled_dials), 1);
}

TEST_F(DialUpTest, AHangUpRequestCancelsARunningDial) {
  SetMode(Mode::kHangUntilCancelled);
  ASSERT_EQ(manager_.RasBegine("office", "user", "secret"), 1u);
  // A 20 ms wait runs out while the fake dial hangs, and the dial stays in progress.
  EXPECT_EQ(Dial(20), platform::kWaitTimeout);
  // The dial holds its connection while it runs, so there is something to hang up.
  EXPECT_EQ(manager_.RasHang(0, nullptr, kLongWait, 0, nullptr, 0), 0u);
  EXPECT_EQ(Read(&FakeRasState::cancelled_dials), 1);
}

TEST(DialUpKeyFile, StoresOneProcessWideText) {
  // The key file path is static, shared by all managers; null clears it.
  EXPECT_EQ(CQB7DialUp::SetSSLKeyFile("/keys/client.pem"), 1);
  EXPECT_EQ(CQB7DialUp::SSLKeyFile(), "/keys/client.pem");
  EXPECT_EQ(CQB7DialUp::SetSSLKeyFile(nullptr), 1);
  EXPECT_EQ(CQB7DialUp::SSLKeyFile(), "");
}

}  // namespace
