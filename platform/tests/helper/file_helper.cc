// Helper commands of the file tests.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "helper.h"
#include "platform/file.h"

namespace {

// file-open PATH MODE: opens PATH with MODE (any C integer form), prints the file error number
// of the open and holds the file until its standard input closes.
int OpenAndHold(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: file-open PATH MODE\n");
    return 2;
  }
  platform::File file;
  file.Open(args[0], static_cast<uint32_t>(std::strtoul(args[1].c_str(), nullptr, 0)));
  std::printf("%d\n", static_cast<int>(file.LastError()));
  std::fflush(stdout);
  char buffer[64];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}

}  // namespace

PLATFORM_HELPER_COMMAND("file-open", OpenAndHold);
