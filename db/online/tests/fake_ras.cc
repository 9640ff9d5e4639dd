// A plug-in module that serves QB7Ras as a double: it dials, hangs up and reports by the
// shared FakeRasState instead of a network.
#include <cstring>
#include <thread>

#include "fake_ras_state.h"
#include "platform/kernel_objects.h"
#include "plugin/qb7_interfaces.h"
#include "plugin/qb7_objects.h"

namespace {

// Every FakeRasObject registers with this tracker through its base constructor, and
// qb7_can_unloadnow answers from it.
qb7::LiveObjects g_live;

class FakeRasObject final : public qb7::Object<QB7Ras> {
 public:
  explicit FakeRasObject(qb7::Lifetime lifetime) : Object(lifetime, &g_live) {}
  // Joins the thread that a hanging dial started, so that thread never runs on after the object
  // owning dial_ is gone; the join returns only once that dial's abort event was set.
  ~FakeRasObject() override {
    if (dial_.joinable()) dial_.join();
  }

  bool QueryInterface(const char* name, QB7Base** out) override {
    return Answer(name, out, {{"QB7Ras", this}, {"QB7Base", this}});
  }
  // The entry is copied into current_ under the lock, so the returned pointer stays readable after
  // the lock is released, until the next call or the object's end; with no own connection the
  // answer is nullptr.
  const char* CurrentEntry() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->has_connection) return nullptr;
    current_ = state_->entry;
    return current_.c_str();
  }
  bool HasConnection() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->has_connection;
  }
  bool Dial(const char* entry, const char*, const char*, void* abort_event,
            void* completion_event) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Every call is counted, including one refused because a connection is already held.
    ++state_->dials;
    if (state_->has_connection) return false;
    platform::ResetEvent(completion_event);
    switch (state_->mode) {
      case FakeRasState::DialMode::kConnect:
        // Only kConnect sets up, so IsConnected is true after this mode and false during a hanging
        // dial, which holds has_connection alone.
        state_->has_connection = state_->up = true;
        state_->entry = entry;
        platform::SetEvent(completion_event);
        return true;
      case FakeRasState::DialMode::kFail:
        platform::SetEvent(completion_event);
        return false;
      case FakeRasState::DialMode::kHangUntilCancelled:
        // As a dial that holds its connection handle from the start.
        state_->has_connection = true;
        state_->entry = entry;
        if (dial_.joinable()) dial_.join();
        // The thread waits without limit for the caller's abort event, counts the cancel under the
        // shared lock, then signals completion; Dial itself returns true at once.
        dial_ = std::thread([this, abort_event, completion_event] {
          platform::WaitForSingleObject(abort_event, platform::kInfinite);
          {
            std::lock_guard<std::mutex> inner(state_->mutex);
            ++state_->cancelled_dials;
          }
          platform::SetEvent(completion_event);
        });
        return true;
    }
    return false;
  }
  bool IsConnected() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->has_connection && state_->up;
  }
  uint32_t IpAddress(char* buffer, uint32_t size) override {
    return EntryIpAddress(nullptr, buffer, size);
  }
  // Counts a hang-up only when the double's own connection exists, clears it either way and always
  // reports success; the thread of a hanging dial keeps waiting for its abort event.
  bool HangUp() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->has_connection) ++state_->hang_ups;
    state_->has_connection = state_->up = false;
    state_->entry.clear();
    return true;
  }
  // Matches only outside_entry, never the double's own entry; a null name or an empty
  // outside_entry never matches.
  bool FindConnection(const char* entry) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return entry != nullptr && !state_->outside_entry.empty() && state_->outside_entry == entry;
  }
  // The entry name is ignored. A null buffer asks for a size and gets 16; a buffer under 10 bytes
  // gets 0; otherwise the 9 characters and their terminator are copied and 9 is returned.
  uint32_t EntryIpAddress(const char*, char* buffer, uint32_t size) override {
    if (buffer == nullptr) return 16;
    if (size < 10) return 0;
    std::memcpy(buffer, "127.0.0.1", 10);
    return 9;
  }
  void DeleteObject() override { delete this; }
  uint32_t EntryNames(char*, uint32_t) override { return 0; }  // the dial-up manager never lists

 private:
  // Every object of this class reads and writes the same process-wide state from FakeRas.
  FakeRasState* const state_ = FakeRas();
  std::string current_;
  std::thread dial_;
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int qb7_create_object(const char* class_name,
                                                             QB7Base** out) {
  // Any other class name clears *out when one is given and returns -2.
  if (qb7::NameIs(class_name, "QB7Ras")) return qb7::CreateObject<FakeRasObject>(class_name, out);
  if (out != nullptr) *out = nullptr;
  return -2;
}

__attribute__((visibility("default"))) bool qb7_can_unloadnow() { return g_live.CanUnloadNow(); }

}  // extern "C"
