/*
 * Owns one module handle from dlopen and closes it on Unload, reload, move-assignment or
 * destruction. Load and Symbol each clear last_error_ first and set it on failure, so it describes
 * only the latest call. A move hands over the handle and leaves the source null, so its destructor
 * closes nothing.
 */
#include <dlfcn.h>

#include <utility>

#include "native_path.h"
#include "platform/library.h"

namespace platform {
namespace {

// dlerror returns null when the loader recorded no failure, so the fallback text is reported then.
std::string TakeLoaderError(const char* fallback) {
  const char* text = dlerror();
  return text ? text : fallback;
}

}  // namespace

Library::~Library() { Unload(); }

Library::Library(Library&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), last_error_(std::move(other.last_error_)) {}

Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    // Without the self-check above, this would close the handle and then take back a null one.
    Unload();
    handle_ = std::exchange(other.handle_, nullptr);
    last_error_ = std::move(other.last_error_);
  }
  return *this;
}

bool Library::Load(std::string_view path) {
  Unload();
  last_error_.clear();
  if (path.empty()) {
    last_error_ = "empty module path";
    return false;
  }
  const std::string fs_path = internal::ToFsPath(path);
  // RTLD_NOW makes unresolved symbols fail here instead of at first call; RTLD_LOCAL keeps this
  // module's symbols out of later lookups.
  handle_ = dlopen(fs_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    last_error_ = TakeLoaderError("the module cannot be loaded");
    return false;
  }
  return true;
}

void Library::Unload() {
  if (!handle_) return;
  // dlclose only drops our reference; a failure leaves nothing for us to do.
  dlclose(std::exchange(handle_, nullptr));
}

void* Library::Symbol(const char* name) {
  last_error_.clear();
  if (!handle_ || !name) {
    last_error_ = handle_ ? "no symbol name" : "no module loaded";
    return nullptr;
  }
  dlerror();  // clears an older failure so that ours is the one reported
  void* address = dlsym(handle_, name);
  if (!address) {
    last_error_ = TakeLoaderError("the symbol resolves to null");
    return nullptr;
  }
  return address;
}

}  // namespace platform
