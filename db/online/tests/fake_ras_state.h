// The state of the QB7Ras double, shared by the test module that serves it and the tests that
// set it up and read what happened.
#ifndef OVALIN_DB_CACHE_TESTS_NET_FAKE_RAS_STATE_H_
#define OVALIN_DB_CACHE_TESTS_NET_FAKE_RAS_STATE_H_

#include <mutex>
#include <string>

struct FakeRasState {
  enum class DialMode { kConnect, kFail, kHangUntilCancelled };

  std::mutex mutex;
  bool has_connection = false;  // a connection made by the double's object
  bool up = false;              // that connection is up
  std::string entry;            // its entry name
  std::string outside_entry;    // an active connection that someone else made
  DialMode mode = DialMode::kConnect;
  int dials = 0;
  int hang_ups = 0;
  int cancelled_dials = 0;

  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    has_connection = up = false;
    entry.clear();
    outside_entry.clear();
    mode = DialMode::kConnect;
    dials = hang_ups = cancelled_dials = 0;
  }
};

extern "C" __attribute__((visibility("default"))) FakeRasState* FakeRas();

#endif  // OVALIN_DB_CACHE_TESTS_NET_FAKE_RAS_STATE_H_
