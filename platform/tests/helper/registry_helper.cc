// Child commands of the registry tests. The registry file is found through the environment
// (XDG_CONFIG_HOME) that the test passes down.
#include <iostream>
#include <string>

#include "helper.h"
#include "platform/registry.h"

namespace {

// registry-set-values KEY PREFIX COUNT: after a line on standard input sets the DWORD values
// PREFIX<i> = i for i < COUNT. Exit 0 when every write worked.
int SetValues(const std::vector<std::string>& args) {
  if (args.size() != 3) return 2;
  std::string go;
  std::getline(std::cin, go);
  int count = std::stoi(args[2]);
  for (int i = 0; i < count; ++i) {
    platform::RegistryValue value;
    value.type = platform::RegistryType::kDword;
    value.data.assign(4, '\0');
    value.data[0] = static_cast<char>(i);
    if (!platform::RegistrySetValue(args[0], args[1] + std::to_string(i), value)) return 1;
  }
  return 0;
}
PLATFORM_HELPER_COMMAND("registry-set-values", SetValues);

}  // namespace
