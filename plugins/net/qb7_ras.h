// Dial-up connections on Linux: a remote-access entry is a NetworkManager connection profile,
// reached through libnm loaded at run time. Dialling activates the profile of that name,
// hanging up deactivates it. Without libnm, or without a running NetworkManager, every
// operation fails (hanging up with nothing held succeeds, as there is nothing to do).
//
// The user name and password of a dial are not used: NetworkManager keeps a profile's secrets
// with the profile.
#ifndef OVALIN_PLUGINS_NET_QB7_RAS_H_
#define OVALIN_PLUGINS_NET_QB7_RAS_H_

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "platform/library.h"
#include "plugin/qb7_interfaces.h"
#include "plugin/qb7_objects.h"

namespace qb7net {

// The client library that is loaded when none is named.
inline constexpr char kNetworkManagerLibrary[] = "libnm.so.0";

class CQB7Ras final : public qb7::Object<QB7Ras> {
 public:
  explicit CQB7Ras(qb7::Lifetime lifetime, const char* library = kNetworkManagerLibrary);
  ~CQB7Ras() override;

  bool QueryInterface(const char* name, QB7Base** out) override;
  const char* CurrentEntry() override;
  bool HasConnection() override;
  bool Dial(const char* entry, const char* user, const char* password, void* abort_event,
            void* completion_event) override;
  bool IsConnected() override;
  uint32_t IpAddress(char* buffer, uint32_t size) override;
  bool HangUp() override;
  bool FindConnection(const char* entry) override;
  uint32_t EntryIpAddress(const char* entry, char* buffer, uint32_t size) override;
  void DeleteObject() override;
  uint32_t EntryNames(char* buffer, uint32_t size) override;

  // Whether the library and every function this class needs were found.
  bool LibraryReady() const { return api_ready_; }

  struct Api;

 private:
  // Makes the client on first use; false without NetworkManager. REQUIRES: mutex_ held.
  bool EnsureClient();
  // Lets the client take in NetworkManager's news. REQUIRES: mutex_ held.
  void Refresh();
  // The active connection of `entry` that is up, or null. REQUIRES: mutex_ held.
  void* ActiveOf(const char* entry);
  uint32_t CopyAddress(void* active, char* buffer, uint32_t size);
  // Runs the activation until it is up, has failed or the abort event is set.
  bool RunDial(void* profile, void* abort_event);
  void StopDialThread();
  // Takes down the connection this object holds, if any, and lets go of it.
  // REQUIRES: mutex_ held.
  void DeactivateHeld();

  platform::Library library_;
  Api* api_ = nullptr;
  bool api_ready_ = false;
  std::recursive_mutex mutex_;
  void* context_ = nullptr;   // GMainContext of the client
  void* client_ = nullptr;    // NMClient
  void* active_ = nullptr;    // NMActiveConnection held by this object
  std::string entry_;
  std::thread dial_thread_;
  std::atomic<bool> stop_dial_{false};
  std::atomic<bool> dialling_{false};
};

}  // namespace qb7net

#endif  // OVALIN_PLUGINS_NET_QB7_RAS_H_
