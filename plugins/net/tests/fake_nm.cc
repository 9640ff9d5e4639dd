// A stand-in for NetworkManager's client library: the few GLib and libnm calls that QB7Ras
// makes, over a small in-memory world of connection profiles and active connections, so that
// dialling can be tested where no NetworkManager runs. Activation answers on the next main-loop
// iteration, as the real library does; a connection then comes up after a set number of
// iterations, or never. The fake_nm_* calls let a test set the world up and look at it.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// NetworkManager's states of an active connection.
constexpr int kActivating = 1;
constexpr int kActivated = 2;
constexpr int kDeactivated = 4;

struct PtrArray {
  void** pdata;
  unsigned len;
};
struct Error {
  uint32_t domain;
  int code;
  char* message;
};
using AsyncReady = void (*)(void* source, void* result, void* user_data);

// Every object handed out counts its references; the world counts the live ones.
struct Object {
  virtual ~Object() = default;
  int refs = 1;
};
struct Profile : Object {
  std::string id;
};
struct Address : Object {
  std::string text;
};
struct IpConfig : Object {
  Address address;
  void* one[1] = {&address};
  PtrArray addresses{one, 1};
};
struct Active : Object {
  std::string id;
  int state = kActivating;
  int iterations_left = 0;  // -1: never comes up
  bool fails = false;
  IpConfig config;
};

struct Pending {
  AsyncReady callback = nullptr;
  void* source = nullptr;
  Active* active = nullptr;
  void* user_data = nullptr;
};

struct World {
  std::recursive_mutex mutex;
  std::vector<std::unique_ptr<Profile>> profiles;
  std::vector<void*> profile_pointers;
  std::vector<Active*> actives;  // each holds one reference for the list
  std::vector<void*> active_pointers;
  PtrArray profile_array{nullptr, 0};
  PtrArray active_array{nullptr, 0};
  std::vector<Pending> pending;
  int iterations_to_activate = 0;
  bool activation_fails = false;
  std::string address = "127.0.0.9";
  std::atomic<int> live{0};  // objects handed out and not yet released
  std::atomic<int> activations{0};
  std::atomic<int> deactivations{0};
};

World& TheWorld() {
  static World world;
  return world;
}

void Release(Object* object) {
  World& w = TheWorld();
  if (--object->refs == 0) {
    --w.live;
    delete object;
  }
}

void RemoveActive(World& w, Active* active) {
  auto it = std::find(w.actives.begin(), w.actives.end(), active);
  if (it == w.actives.end()) return;
  w.actives.erase(it);
  Release(active);
}

}  // namespace

// ---- Control of the fake ------------------------------------------------------------------

// Profiles by name, separated by ','; how many iterations an activation takes to come up
// (-1: never); whether it goes down instead of up.
FAKE_EXPORT void fake_nm_reset(const char* profiles, int iterations_to_activate, int fails) {
  World& w = TheWorld();
  std::lock_guard<std::recursive_mutex> lock(w.mutex);
  w.profiles.clear();
  w.profile_pointers.clear();
  std::string names = profiles;
  for (size_t start = 0; start <= names.size();) {
    const size_t comma = std::min(names.find(',', start), names.size());
    if (comma > start) {
      auto profile = std::make_unique<Profile>();
      profile->id = names.substr(start, comma - start);
      w.profile_pointers.push_back(profile.get());
      w.profiles.push_back(std::move(profile));
    }
    start = comma + 1;
  }
  w.iterations_to_activate = iterations_to_activate;
  w.activation_fails = fails != 0;
  w.activations = 0;
  w.deactivations = 0;
}

FAKE_EXPORT int fake_nm_live_objects() { return TheWorld().live; }
FAKE_EXPORT int fake_nm_activations() { return TheWorld().activations; }
FAKE_EXPORT int fake_nm_deactivations() { return TheWorld().deactivations; }

// The state of the listed active connection of `id`, 0 when none is listed.
FAKE_EXPORT int fake_nm_state_of(const char* id) {
  World& w = TheWorld();
  std::lock_guard<std::recursive_mutex> lock(w.mutex);
  for (Active* active : w.actives) {
    if (active->id == id) return active->state;
  }
  return 0;
}

// ---- GLib ---------------------------------------------------------------------------------

FAKE_EXPORT void* g_main_context_new() {
  ++TheWorld().live;
  return new Object();
}
FAKE_EXPORT void g_main_context_unref(void* context) { Release(static_cast<Object*>(context)); }
FAKE_EXPORT void g_main_context_push_thread_default(void*) {}
FAKE_EXPORT void g_main_context_pop_thread_default(void*) {}

// Delivers one pending answer, else moves every activating connection one step on. True when
// anything happened.
FAKE_EXPORT int g_main_context_iteration(void*, int) {
  World& w = TheWorld();
  std::unique_lock<std::recursive_mutex> lock(w.mutex);
  if (!w.pending.empty()) {
    const Pending next = w.pending.front();
    w.pending.erase(w.pending.begin());
    lock.unlock();
    next.callback(next.source, next.active, next.user_data);
    return 1;
  }
  bool changed = false;
  for (Active* active : w.actives) {
    if (active->state != kActivating || active->iterations_left < 0) continue;
    if (active->iterations_left > 0) --active->iterations_left;
    if (active->iterations_left == 0) active->state = active->fails ? kDeactivated : kActivated;
    changed = true;
  }
  return changed;
}

FAKE_EXPORT void g_object_unref(void* object) {
  World& w = TheWorld();
  std::lock_guard<std::recursive_mutex> lock(w.mutex);
  Release(static_cast<Object*>(object));
}

FAKE_EXPORT void g_error_free(Error* error) { delete error; }

// ---- libnm --------------------------------------------------------------------------------

FAKE_EXPORT void* nm_client_new(void*, Error**) {
  ++TheWorld().live;
  return new Object();
}

FAKE_EXPORT const PtrArray* nm_client_get_connections(void*) {
  World& w = TheWorld();
  std::lock_guard<std::recursive_mutex> lock(w.mutex);
  w.profile_array = {w.profile_pointers.data(), static_cast<unsigned>(w.profile_pointers.size())};
  return &w.profile_array;
}

FAKE_EXPORT const PtrArray* nm_client_get_active_connections(void*) {
  World& w = TheWorld();
  std::lock_guard<std::recursive_mutex> lock(w.mutex);
  w.active_pointers.assign(w.actives.begin(), w.actives.end());
  w.active_array = {w.active_pointers.data(), static_cast<unsigned>(w.active_pointers.size())};
  return &w.active_array;
}

FAKE_EXPORT const char* nm_connection_get_id(void* profile) {
  return static_cast<Profile*>(profile)->id.c_str();
}

FAKE_EXPORT const char* nm_active_connection_get_id(void* active) {
  return static_cast<Active*>(active)->id.c_str();
}

FAKE_EXPORT int nm_active_connection_get_state(void* active) {
  std::lock_guard<std::recursive_mutex> lock(TheWorld().mutex);
  return static_cast<Active*>(active)->state;
}

FAKE_EXPORT void* nm_active_connection_get_ip4_config(void* active) {
  std::lock_guard<std::recursive_mutex> lock(TheWorld().mutex);
  auto* a = static_cast<Active*>(active);
  return a->state == kActivated ? &a->config : nullptr;
}

FAKE_EXPORT const PtrArray* nm_ip_config_get_addresses(void* config) {
  return &static_cast<IpConfig*>(config)->addresses;
}

FAKE_EXPORT const char* nm_ip_address_get_address(void* address) {
  return static_cast<Address*>(address)->text.c_str();
}

FAKE_EXPORT void nm_client_activate_connection_async(void* client, void* profile, void*,
                                                     const char*, void*, AsyncReady callback,
                                                     void* user_data) {
  World& w = TheWorld();
  std::lock_guard<std::recursive_mutex> lock(w.mutex);
  auto* active = new Active();
  ++w.live;
  active->id = static_cast<Profile*>(profile)->id;
  active->iterations_left = w.iterations_to_activate;
  active->fails = w.activation_fails;
  active->config.address.text = w.address;
  w.actives.push_back(active);
  ++w.activations;
  w.pending.push_back(Pending{callback, client, active, user_data});
}

// The caller's own reference to the new active connection.
FAKE_EXPORT void* nm_client_activate_connection_finish(void*, void* result, Error**) {
  std::lock_guard<std::recursive_mutex> lock(TheWorld().mutex);
  auto* active = static_cast<Active*>(result);
  ++active->refs;
  return active;
}

FAKE_EXPORT int nm_client_deactivate_connection(void*, void* active, void*, Error**) {
  World& w = TheWorld();
  std::lock_guard<std::recursive_mutex> lock(w.mutex);
  auto* a = static_cast<Active*>(active);
  a->state = kDeactivated;
  ++w.deactivations;
  RemoveActive(w, a);
  return 1;
}
