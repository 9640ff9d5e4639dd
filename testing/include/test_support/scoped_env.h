// An environment variable set (or removed) for the life of the object, and restored after.
#ifndef OVALIN_TESTING_TEST_SUPPORT_SCOPED_ENV_H_
#define OVALIN_TESTING_TEST_SUPPORT_SCOPED_ENV_H_

#include <cstdlib>
#include <string>

namespace test_support {

// With a null value the variable is removed.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_old_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_old_ = false;
};

}  // namespace test_support

#endif  // OVALIN_TESTING_TEST_SUPPORT_SCOPED_ENV_H_
