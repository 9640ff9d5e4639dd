// The child process of the cross-process tests. Each test file that needs one registers its
// commands here; the test starts `platform_test_helper <command> <args...>` and talks to it
// through its standard input and output.
#ifndef OVALIN_PLATFORM_TESTS_HELPER_HELPER_H_
#define OVALIN_PLATFORM_TESTS_HELPER_HELPER_H_

#include <string>
#include <vector>

namespace platform_test {

using HelperCommand = int (*)(const std::vector<std::string>& args);

// Registers `name` at static-initialisation time; answers true so it can initialise a static.
bool RegisterHelperCommand(const char* name, HelperCommand command);

}  // namespace platform_test

#define PLATFORM_HELPER_COMMAND(name, fn) \
  static const bool helper_registered_##fn = ::platform_test::RegisterHelperCommand(name, fn)

#endif  // OVALIN_PLATFORM_TESTS_HELPER_HELPER_H_
