// Child commands for the path tests.
#include <cstdio>

#include "helper.h"
#include "platform/path.h"

namespace {

// Prints the program folder as this process finds it.
int PrintProgramFolder(const std::vector<std::string>&) {
  std::fputs(platform::ProgramFolder().c_str(), stdout);
  return 0;
}

}  // namespace

PLATFORM_HELPER_COMMAND("program-folder", PrintProgramFolder);
