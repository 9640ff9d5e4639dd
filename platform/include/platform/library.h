// Loaded shared modules (plug-ins). A module is loaded with every symbol bound at once and its
// symbols kept to itself, so two plug-ins may export the same names.
#ifndef OVALIN_PLATFORM_LIBRARY_H_
#define OVALIN_PLATFORM_LIBRARY_H_

#include <string>
#include <string_view>

namespace platform {

// One loaded module; unloaded when the object is destroyed. Move-only.
// REQUIRES: external synchronisation when one object is shared among threads.
class Library {
 public:
  Library() = default;
  ~Library();
  Library(Library&& other) noexcept;
  Library& operator=(Library&& other) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Loads the module at `path` (system text; give a full path). A module loaded before by this
  // object is unloaded first. False when it cannot be loaded; LastError() tells why.
  bool Load(std::string_view path);
  // Gives up this object's hold on the module; the system unloads it when nobody else holds it.
  void Unload();
  bool IsLoaded() const { return handle_ != nullptr; }

  // The address of the exported symbol `name`, or null (LastError() tells why).
  void* Symbol(const char* name);

  // The loader's text for the last failure of Load or Symbol; empty after success.
  const std::string& LastError() const { return last_error_; }

 private:
  void* handle_ = nullptr;
  std::string last_error_;
};

}  // namespace platform

#endif  // OVALIN_PLATFORM_LIBRARY_H_
