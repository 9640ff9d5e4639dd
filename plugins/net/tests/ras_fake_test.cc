// QB7Ras against a stand-in for NetworkManager's client library (fake_nm.cc): dialling a
// profile, holding, reporting and hanging up its connection, and giving back every object.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/kernel_objects.h"
#include "platform/library.h"
#include "plugin/qb7_objects.h"
#include "qb7_ras.h"

namespace qb7net {
namespace {

using platform::ScopedHandle;

// The state the fake reports for a profile whose activation is up; after a hang-up or a failed
// dial it reads 0.
constexpr int kActivated = 2;

// The fake's control calls, from the same loaded module that QB7Ras uses.
class FakeNetworkManager {
 public:
  // Loads the same library file that MakeRas gives CQB7Ras, so the counters read through these
  // functions are the ones of the module QB7Ras uses.
  FakeNetworkManager() {
    EXPECT_TRUE(library_.Load(FAKE_NM_LIBRARY)) << library_.LastError();
    Bind("fake_nm_reset", &reset_);
    Bind("fake_nm_live_objects", &live_objects_);
    Bind("fake_nm_activations", &activations_);
    Bind("fake_nm_deactivations", &deactivations_);
    Bind("fake_nm_state_of", &state_of_);
  }
  // Each test loop calls this before dialling, and every case then expects exactly one or zero
  // activations, so Reset must also clear the fake's counters.
  void Reset(const char* profiles, int iterations_to_activate, bool fails) {
    reset_(profiles, iterations_to_activate, fails ? 1 : 0);
  }
  int LiveObjects() { return live_objects_(); }
  int Activations() { return activations_(); }
  int Deactivations() { return deactivations_(); }
  int StateOf(const char* id) { return state_of_(id); }

 private:
  // ASSERT_NE can only return from a function returning void, which is why Bind returns nothing;
  // on a missing symbol it returns early with the pointer left null.
  template <class F>
  void Bind(const char* name, F* function) {
    *function = reinterpret_cast<F>(library_.Symbol(name));
    ASSERT_NE(*function, nullptr) << name;
  }

  platform::Library library_;
  void (*reset_)(const char*, int, int) = nullptr;
  int (*live_objects_)() = nullptr;
  int (*activations_)() = nullptr;
  int (*deactivations_)() = nullptr;
  int (*state_of_)(const char*) = nullptr;
};

// Passes the fake library's path to CQB7Ras; EXPECT is used instead of ASSERT because this
// function returns a value.
QB7Ptr<QB7Ras> MakeRas() {
  QB7Base* base = nullptr;
  EXPECT_EQ(qb7::CreateObject<CQB7Ras>("QB7Ras", &base, FAKE_NM_LIBRARY), 0);
  EXPECT_TRUE(static_cast<CQB7Ras*>(static_cast<QB7Ras*>(base))->LibraryReady());
  return QB7Ptr<QB7Ras>(static_cast<QB7Ras*>(base));
}

TEST(RasFakeTest, DialsHoldsAndHangsUp) {
  FakeNetworkManager nm;
  const struct {
    const char* label;
    int iterations_to_activate;
    bool async;
  } cases[] = {
      {"at once", 0, false},
      {"after a few steps", 3, false},
      {"with a completion event", 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    nm.Reset("home,office", c.iterations_to_activate, false);
    {
      QB7Ptr<QB7Ras> ras = MakeRas();
      ScopedHandle abort(platform::CreateEvent(nullptr, true, false));
      ScopedHandle completion(platform::CreateEvent(nullptr, true, true));
      ASSERT_TRUE(abort && completion);
      EXPECT_FALSE(ras->FindConnection("office"));
      EXPECT_TRUE(ras->Dial("office", "user", "secret", abort.get(),
                            c.async ? completion.get() : nullptr));
      if (c.async) {
        ASSERT_EQ(platform::WaitForSingleObject(completion.get(), 5000), platform::kWaitObject0);
      }
      EXPECT_TRUE(ras->HasConnection());
      EXPECT_TRUE(ras->IsConnected());
      ASSERT_NE(ras->CurrentEntry(), nullptr);
      EXPECT_STREQ(ras->CurrentEntry(), "office");
      EXPECT_TRUE(ras->FindConnection("office"));
      EXPECT_FALSE(ras->FindConnection("home"));
      EXPECT_EQ(nm.StateOf("office"), kActivated);

      char address[32] = {};
      EXPECT_EQ(ras->IpAddress(nullptr, 0), 16u);
      EXPECT_EQ(ras->IpAddress(address, sizeof address), 9u);
      EXPECT_STREQ(address, "127.0.0.9");
      // Four bytes hold three characters and the terminator, so the answer is 3 and the text
      // "127".
      EXPECT_EQ(ras->EntryIpAddress("office", address, 4), 3u);  // cut to the buffer
      EXPECT_STREQ(address, "127");
      EXPECT_EQ(ras->EntryIpAddress("home", address, sizeof address), 0u);

      // Dialling while connected fails at once, without a second activation.
      EXPECT_FALSE(ras->Dial("home", "user", "secret", abort.get(), nullptr));
      // One activation for the whole case shows that the refused second Dial never reached the
      // fake.
      EXPECT_EQ(nm.Activations(), 1);

      EXPECT_TRUE(ras->HangUp());
      EXPECT_EQ(nm.Deactivations(), 1);
      EXPECT_EQ(nm.StateOf("office"), 0);
      EXPECT_FALSE(ras->HasConnection());
      EXPECT_FALSE(ras->IsConnected());
      EXPECT_EQ(ras->CurrentEntry(), nullptr);
      // Nothing held any more: a second hang-up has nothing to do.
      EXPECT_TRUE(ras->HangUp());
      EXPECT_EQ(nm.Deactivations(), 1);
    }
    // Checked after ras has left its scope: the fake must count no live objects once the QB7Ras is
    // released.
    EXPECT_EQ(nm.LiveObjects(), 0);
  }
}

// A dial that does not come up leaves nothing behind: the activation is taken down again.
TEST(RasFakeTest, ListsTheProfilesAsWholeNames) {
  FakeNetworkManager nm;
  nm.Reset("home,office", 0, false);
  {
    QB7Ptr<QB7Ras> ras = MakeRas();
    // The list is the names each followed by a zero, "home\0office\0", 5 + 7 = 12 bytes; that size
    // is answered with or without a buffer.
    EXPECT_EQ(ras->EntryNames(nullptr, 0), 12u);
    char names[32];
    std::memset(names, 'x', sizeof names);
    ASSERT_EQ(ras->EntryNames(names, sizeof names), 12u);
    EXPECT_EQ(std::string(names, 12), std::string("home\0office\0", 12));
    // A buffer too short for the second name holds the first one only.
    std::memset(names, 'x', sizeof names);
    // In 8 bytes "home\0" (5) fits but "office\0" (7) would not, so only the first name is
    // written, the 'x' after it stays, and the answer is still the full 12.
    EXPECT_EQ(ras->EntryNames(names, 8), 12u);
    EXPECT_EQ(std::string(names, 6), std::string("home\0x", 6));
  }
  EXPECT_EQ(nm.LiveObjects(), 0);
}

TEST(RasFakeTest, WithoutTheLibraryThereAreNoEntries) {
  QB7Base* base = nullptr;
  // A path that cannot be loaded still creates the object; it only has no profiles to list.
  ASSERT_EQ(qb7::CreateObject<CQB7Ras>("QB7Ras", &base, "/nonexistent/libnm.so.0"), 0);
  QB7Ptr<QB7Ras> ras(static_cast<QB7Ras*>(base));
  char names[16] = {};
  EXPECT_EQ(ras->EntryNames(names, sizeof names), 0u);
  EXPECT_EQ(names[0], 0);
}

TEST(RasFakeTest, DialThatDoesNotComeUpLeavesNoConnection) {
  FakeNetworkManager nm;
  const struct {
    const char* label;
    const char* entry;
    int iterations_to_activate;
    bool fails;
    bool abort_set;
    bool async;
    int activations;
  } cases[] = {
      {"unknown profile", "elsewhere", 0, false, false, false, 0},
      {"unknown profile, completion event", "elsewhere", 0, false, false, true, 0},
      {"goes down instead", "office", 2, true, false, false, 1},
      {"aborted while it never comes up", "office", -1, false, true, false, 1},
      {"aborted, completion event", "office", -1, false, true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Only office exists here, so elsewhere is never activated; -1 steps gives a dial that never
    // comes up, which the case ends by setting abort before the dial starts.
    nm.Reset("office", c.iterations_to_activate, c.fails);
    {
      QB7Ptr<QB7Ras> ras = MakeRas();
      ScopedHandle abort(platform::CreateEvent(nullptr, true, c.abort_set));
      ScopedHandle completion(platform::CreateEvent(nullptr, true, false));
      ASSERT_TRUE(abort && completion);
      const bool started =
          ras->Dial(c.entry, "user", "secret", abort.get(), c.async ? completion.get() : nullptr);
      // Asynchronously, a dial that found its profile has started; its end tells the rest.
      EXPECT_EQ(started, c.async && c.activations > 0);
      if (c.async) {
        ASSERT_EQ(platform::WaitForSingleObject(completion.get(), 5000), platform::kWaitObject0);
      }
      EXPECT_FALSE(ras->HasConnection());
      EXPECT_FALSE(ras->IsConnected());
      EXPECT_EQ(nm.Activations(), c.activations);
      // Gone down or aborted, the profile ends inactive: the activation that was made is taken
      // down again.
      EXPECT_EQ(nm.StateOf("office"), 0);
    }
    EXPECT_EQ(nm.LiveObjects(), 0);
  }
}

}  // namespace
}  // namespace qb7net
