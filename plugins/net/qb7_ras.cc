/*
 * Dials, watches and hangs up named NetworkManager connection profiles through the client library
 * loaded at run time, with its GLib and client functions resolved into Api. A private GLib main
 * context carries all client activity. Each client call runs under a ContextScope, and Refresh
 * dispatches pending events so the client's cached profiles, active connections and states catch
 * up. mutex_ guards the client, the context, the held connection active_ and entry_. A dial runs
 * either on the caller's thread or on dial_thread_, polling until the activation settles, is
 * aborted or is stopped.
 */
#include "qb7_ras.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/kernel_objects.h"
#include "transport.h"

namespace qb7net {
namespace {

// The few GLib shapes that the client library hands out.
struct PtrArray {
  void** pdata;
  unsigned len;
};
// Only ever released through error_free; its fields are not read here.
struct Error {
  uint32_t domain;
  int code;
  char* message;
};
using AsyncReady = void (*)(void* source, void* result, void* user_data);

// NetworkManager's states of an active connection.
constexpr int kStateActivated = 2;
// RunDial treats every state from this value up as a dial that has failed.
constexpr int kStateDeactivating = 3;

// The size that IpAddress and EntryIpAddress report for a null buffer: the longest dotted IPv4
// text, 15 characters, plus its NUL.
constexpr uint32_t kAddressBufferSize = 16;
// The period of RunDial's polling, used as the abort-event wait or as a plain sleep.
constexpr uint32_t kPollMs = 50;

}  // namespace

// api_ready_ is true only when every one of these pointers resolved.
struct CQB7Ras::Api {
  void* (*main_context_new)();
  void (*main_context_unref)(void*);
  void (*main_context_push_thread_default)(void*);
  void (*main_context_pop_thread_default)(void*);
  int (*main_context_iteration)(void*, int);
  void (*object_unref)(void*);
  void (*error_free)(Error*);
  void* (*client_new)(void* cancellable, Error** error);
  const PtrArray* (*client_get_connections)(void* client);
  const PtrArray* (*client_get_active_connections)(void* client);
  const char* (*connection_get_id)(void* connection);
  const char* (*active_connection_get_id)(void* active);
  int (*active_connection_get_state)(void* active);
  void* (*active_connection_get_ip4_config)(void* active);
  const PtrArray* (*ip_config_get_addresses)(void* config);
  const char* (*ip_address_get_address)(void* address);
  void (*client_activate_connection_async)(void* client, void* connection, void* device,
                                           const char* specific_object, void* cancellable,
                                           AsyncReady callback, void* user_data);
  void* (*client_activate_connection_finish)(void* client, void* result, Error** error);
  int (*client_deactivate_connection)(void* client, void* active, void* cancellable,
                                      Error** error);
};

namespace {

// Resolves one symbol into the typed pointer and reports whether it was found; the cast assumes
// the symbol has exactly that signature.
template <class F>
bool Find(platform::Library& library, const char* name, F* function) {
  *function = reinterpret_cast<F>(library.Symbol(name));
  return *function != nullptr;
}

// The thread-default context of the calling thread for one step of the client.
class ContextScope {
 public:
  // While the scope lives, context_ is the thread's default context. Async calls started inside it
  // deliver their callbacks to context_, and those run only when context_ is iterated.
  ContextScope(const CQB7Ras::Api* api, void* context) : api_(api), context_(context) {
    api_->main_context_push_thread_default(context_);
  }
  ~ContextScope() { api_->main_context_pop_thread_default(context_); }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  const CQB7Ras::Api* api_;
  void* context_;
};

// Lives on RunDial's stack and is written by OnActivated. finished is set last, after active holds
// the finish result, which is null on failure.
struct ActivateResult {
  bool finished = false;
  void* active = nullptr;
  const CQB7Ras::Api* api = nullptr;
};

void OnActivated(void* source, void* result, void* user_data) {
  auto* outcome = static_cast<ActivateResult*>(user_data);
  Error* error = nullptr;
  outcome->active = outcome->api->client_activate_connection_finish(source, result, &error);
  if (error != nullptr) outcome->api->error_free(error);
  outcome->finished = true;
}

}  // namespace

CQB7Ras::CQB7Ras(qb7::Lifetime lifetime, const char* library)
    : Object(lifetime, &NetLiveObjects()) {
  // Without a library path or a loadable library no Api is made, and EnsureClient then always
  // fails.
  if (library == nullptr || !library_.Load(library)) return;
  api_ = new Api();
  Api& a = *api_;
  // The && chain stops at the first missing symbol and leaves api_ready_ false.
  api_ready_ =
      Find(library_, "g_main_context_new", &a.main_context_new) &&
      Find(library_, "g_main_context_unref", &a.main_context_unref) &&
      Find(library_, "g_main_context_push_thread_default", &a.main_context_push_thread_default) &&
      Find(library_, "g_main_context_pop_thread_default", &a.main_context_pop_thread_default) &&
      Find(library_, "g_main_context_iteration", &a.main_context_iteration) &&
      Find(library_, "g_object_unref", &a.object_unref) &&
      Find(library_, "g_error_free", &a.error_free) &&
      Find(library_, "nm_client_new", &a.client_new) &&
      Find(library_, "nm_client_get_connections", &a.client_get_connections) &&
      Find(library_, "nm_client_get_active_connections", &a.client_get_active_connections) &&
      Find(library_, "nm_connection_get_id", &a.connection_get_id) &&
      Find(library_, "nm_active_connection_get_id", &a.active_connection_get_id) &&
      Find(library_, "nm_active_connection_get_state", &a.active_connection_get_state) &&
      Find(library_, "nm_active_connection_get_ip4_config", &a.active_connection_get_ip4_config) &&
      Find(library_, "nm_ip_config_get_addresses", &a.ip_config_get_addresses) &&
      Find(library_, "nm_ip_address_get_address", &a.ip_address_get_address) &&
      Find(library_, "nm_client_activate_connection_async", &a.client_activate_connection_async) &&
      Find(library_, "nm_client_activate_connection_finish",
           &a.client_activate_connection_finish) &&
      Find(library_, "nm_client_deactivate_connection", &a.client_deactivate_connection);
}

CQB7Ras::~CQB7Ras() {
  // HangUp needs the client to deactivate the held connection, so it runs before the client is
  // released.
  HangUp();
  if (api_ready_) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (client_ != nullptr) {
      ContextScope scope(api_, context_);
      // The client is released inside its own context, and the context is then drained without
      // blocking before it is unreferenced.
      api_->object_unref(client_);
      while (api_->main_context_iteration(context_, 0)) {
      }
    }
    if (context_ != nullptr) api_->main_context_unref(context_);
  }
  delete api_;
}

bool CQB7Ras::QueryInterface(const char* name, QB7Base** out) {
  return Answer(name, out, {{"QB7Ras", this}, {"QB7Base", this}});
}

bool CQB7Ras::EnsureClient() {
  if (!api_ready_) return false;
  if (client_ != nullptr) return true;
  // The context is made once and kept even if the client fails, so a retry reuses it. The client
  // is created under the scope, so it is bound to context_.
  if (context_ == nullptr) context_ = api_->main_context_new();
  if (context_ == nullptr) return false;
  ContextScope scope(api_, context_);
  Error* error = nullptr;
  client_ = api_->client_new(nullptr, &error);
  if (error != nullptr) api_->error_free(error);
  return client_ != nullptr;
}

void CQB7Ras::Refresh() {
  if (client_ == nullptr) return;
  ContextScope scope(api_, context_);
  // Runs non-blocking iterations until nothing is pending. This is how the client's caches are
  // brought up to date here, and it also runs OnActivated once the activation answers.
  while (api_->main_context_iteration(context_, 0)) {
  }
}

// No reference is taken on the answer; callers hold mutex_.
void* CQB7Ras::ActiveOf(const char* entry) {
  if (entry == nullptr || !EnsureClient()) return nullptr;
  Refresh();
  const PtrArray* actives = api_->client_get_active_connections(client_);
  for (unsigned i = 0; actives != nullptr && i < actives->len; ++i) {
    void* active = actives->pdata[i];
    const char* id = api_->active_connection_get_id(active);
    if (id != nullptr && std::strcmp(id, entry) == 0 &&
        api_->active_connection_get_state(active) == kStateActivated) {
      return active;
    }
  }
  return nullptr;
}

const char* CQB7Ras::CurrentEntry() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The pointer is into entry_, which the next Dial or HangUp changes.
  return active_ != nullptr ? entry_.c_str() : nullptr;
}

bool CQB7Ras::HasConnection() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return active_ != nullptr;
}

bool CQB7Ras::IsConnected() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!api_ready_ || active_ == nullptr) return false;
  Refresh();
  // Unlike HasConnection, this refreshes and reads the live state, so a connection that dropped
  // since dialling reads false.
  return api_->active_connection_get_state(active_) == kStateActivated;
}

bool CQB7Ras::Dial(const char* entry, const char* /*user*/, const char* /*password*/,
                   void* abort_event, void* completion_event) {
  if (completion_event != nullptr) platform::ResetEvent(completion_event);
  void* profile = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // One connection at a time: a held connection or a dial in progress refuses the call. A
    // previous dial thread is joined here before it is replaced.
    if (active_ != nullptr || dialling_) return false;
    if (dial_thread_.joinable()) dial_thread_.join();
    if (entry != nullptr && EnsureClient()) {
      Refresh();
      const PtrArray* profiles = api_->client_get_connections(client_);
      for (unsigned i = 0; profiles != nullptr && i < profiles->len; ++i) {
        const char* id = api_->connection_get_id(profiles->pdata[i]);
        // There is no break, so when several profiles share the id the last one is dialled.
        if (id != nullptr && std::strcmp(id, entry) == 0) profile = profiles->pdata[i];
      }
    }
    if (profile == nullptr) {
      if (completion_event != nullptr) platform::SetEvent(completion_event);
      return false;
    }
    entry_ = entry;
  }
  // Without a completion event the dial runs on the calling thread and its result is returned.
  // With one, true only means the dial started.
  if (completion_event == nullptr) return RunDial(profile, abort_event);
  stop_dial_ = false;
  dialling_ = true;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The thread clears dialling_ before it sets the event, so a waiter woken by the event may dial
  // again.
  dial_thread_ = std::thread([this, profile, abort_event, completion_event] {
    RunDial(profile, abort_event);
    dialling_ = false;
    platform::SetEvent(completion_event);
  });
  return true;
}

bool CQB7Ras::RunDial(void* profile, void* abort_event) {
  ActivateResult outcome;
  outcome.api = api_;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ContextScope scope(api_, context_);
    // Started under the scope, so OnActivated is dispatched on context_ by Refresh in the loop
    // below.
    api_->client_activate_connection_async(client_, profile, nullptr, nullptr, nullptr,
                                           OnActivated, &outcome);
  }
  bool connected = false;
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      Refresh();
      if (outcome.finished) {
        if (outcome.active == nullptr) break;
        // The answer is adopted as active_, owning the reference that DeactivateHeld later drops.
        if (active_ == nullptr) active_ = outcome.active;
        const int state = api_->active_connection_get_state(active_);
        if (state == kStateActivated) {
          connected = true;
          break;
        }
        if (state >= kStateDeactivating) break;
      }
    }
    // Each round checks stop_dial_, then waits kPollMs on the abort event, or sleeps kPollMs when
    // there is none.
    if (stop_dial_) break;
    if (abort_event != nullptr &&
        platform::WaitForSingleObject(abort_event, kPollMs) == platform::kWaitObject0) {
      break;
    }
    if (abort_event == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  if (!outcome.finished) {
    // The activation answers in any case; wait for it so that its callback never outlives us.
    while (!outcome.finished) {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      ContextScope scope(api_, context_);
      api_->main_context_iteration(context_, 1);
    }
    // Adopts an answer that arrived after the loop ended, so the deactivation below covers it too.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (active_ == nullptr) active_ = outcome.active;
  }
  // A failed, aborted or stopped dial deactivates and drops whatever it adopted, leaving active_
  // null.
  if (!connected) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    DeactivateHeld();
  }
  return connected;
}

// The caller holds mutex_. The deactivation is synchronous and its error is freed unread; the
// reference is dropped whether or not it succeeded.
void CQB7Ras::DeactivateHeld() {
  if (active_ == nullptr) return;
  ContextScope scope(api_, context_);
  Error* error = nullptr;
  api_->client_deactivate_connection(client_, active_, nullptr, &error);
  if (error != nullptr) api_->error_free(error);
  api_->object_unref(active_);
  active_ = nullptr;
}

// Takes no lock: the dial thread locks mutex_ each round, so joining while holding it would never
// return.
void CQB7Ras::StopDialThread() {
  if (!dial_thread_.joinable()) return;
  stop_dial_ = true;
  dial_thread_.join();
}

uint32_t CQB7Ras::CopyAddress(void* active, char* buffer, uint32_t size) {
  if (active == nullptr) return 0;
  void* config = api_->active_connection_get_ip4_config(active);
  const PtrArray* addresses = config != nullptr ? api_->ip_config_get_addresses(config) : nullptr;
  if (addresses == nullptr || addresses->len == 0) return 0;
  const char* text = api_->ip_address_get_address(addresses->pdata[0]);
  if (text == nullptr || size == 0) return 0;
  const uint32_t length = std::min<uint32_t>(static_cast<uint32_t>(std::strlen(text)), size - 1);
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  return length;
}

uint32_t CQB7Ras::IpAddress(char* buffer, uint32_t size) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!api_ready_) return 0;
  // A null buffer is a size query, answered without asking the client.
  if (buffer == nullptr) return kAddressBufferSize;
  Refresh();
  return CopyAddress(active_, buffer, size);
}

uint32_t CQB7Ras::EntryIpAddress(const char* entry, char* buffer, uint32_t size) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!api_ready_) return 0;
  if (buffer == nullptr) return kAddressBufferSize;
  // Unlike IpAddress, this looks up any activated connection of the named profile, not only the
  // one this object dialled.
  return CopyAddress(ActiveOf(entry), buffer, size);
}

bool CQB7Ras::FindConnection(const char* entry) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return ActiveOf(entry) != nullptr;
}

// Always answers true; entry_ is cleared only when a connection was held.
bool CQB7Ras::HangUp() {
  StopDialThread();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (active_ == nullptr) return true;
  DeactivateHeld();
  entry_.clear();
  return true;
}

void CQB7Ras::DeleteObject() { delete this; }

// Writes the NUL-ended ids back to back and answers the bytes all of them need, with no extra
// terminator after the last. Empty ids are skipped.
uint32_t CQB7Ras::EntryNames(char* buffer, uint32_t size) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!EnsureClient()) return 0;
  Refresh();
  const PtrArray* profiles = api_->client_get_connections(client_);
  uint32_t needed = 0;
  uint32_t written = 0;
  for (unsigned i = 0; profiles != nullptr && i < profiles->len; ++i) {
    const char* id = api_->connection_get_id(profiles->pdata[i]);
    if (id == nullptr || *id == '\0') continue;
    const uint32_t length = static_cast<uint32_t>(std::strlen(id)) + 1;
    needed += length;
    // Whole names only, so a short buffer never ends in half a name.
    if (buffer != nullptr && written == needed - length && written + length <= size) {
      std::memcpy(buffer + written, id, length);
      written += length;
    }
  }
  return needed;
}

}  // namespace qb7net
