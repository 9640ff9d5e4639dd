// ovalinctl: tabs, the cache, the online session and items from the command line, with JSON
// output, for people and scripts that work with the item store without the desktop program.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command.h"

namespace {

int Usage() {
  std::fputs("usage:\n", stderr);
  for (const ovalinctl::Command& command : ovalinctl::Commands()) std::fputs(command.usage, stderr);
  return ovalinctl::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  for (const ovalinctl::Command& command : ovalinctl::Commands()) {
    if (std::strcmp(argv[1], command.name) == 0) {
      return command.run(std::vector<std::string>(argv + 2, argv + argc));
    }
  }
  std::fprintf(stderr, "ovalinctl: unknown command \"%s\"\n", argv[1]);
  return Usage();
}
