// Child commands of the profile tests.
#include <signal.h>
#include <sys/resource.h>

#include <iostream>
#include <string>

#include "helper.h"
#include "platform/profile.h"

namespace {

// profile-write-keys PATH SECTION PREFIX COUNT: after a line on standard input (so that all
// writers start together) writes PREFIX<i> = <i> for i < COUNT. Exit 0 when every write worked.
int WriteKeys(const std::vector<std::string>& args) {
  if (args.size() != 4) return 2;
  std::string go;
  std::getline(std::cin, go);
  int count = std::stoi(args[3]);
  for (int i = 0; i < count; ++i) {
    if (!platform::WriteProfileString(args[0], args[1], args[2] + std::to_string(i), std::to_string(i))) {
      return 1;
    }
  }
  return 0;
}
PLATFORM_HELPER_COMMAND("profile-write-keys", WriteKeys);

// profile-write-limited PATH SECTION KEY VALUE_BYTES FILE_LIMIT: writes a value longer than the
// process may write to any file. Exit 0 when the write was refused, 1 when it claimed success.
int WriteLimited(const std::vector<std::string>& args) {
  if (args.size() != 5) return 2;
  ::signal(SIGXFSZ, SIG_IGN);  // an oversized write then fails with EFBIG instead of killing us
  struct rlimit limit;
  limit.rlim_cur = limit.rlim_max = std::stoul(args[4]);
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
  std::string value(std::stoul(args[3]), 'x');
  return platform::WriteProfileString(args[0], args[1], args[2], value) ? 1 : 0;
}
PLATFORM_HELPER_COMMAND("profile-write-limited", WriteLimited);

}  // namespace
