/*
 * Entry point of the test helper child process: command files register name-to-function pairs
 * during static initialisation, and main runs the one named by argv[1] with the remaining
 * arguments.
 */
#include <cstdio>
#include <map>
#include <string>

#include "helper.h"

namespace platform_test {
namespace {
// A function-local static exists before any other file's static initialiser registers into it.
std::map<std::string, HelperCommand>& Commands() {
  static std::map<std::string, HelperCommand> commands;
  return commands;
}
}  // namespace

bool RegisterHelperCommand(const char* name, HelperCommand command) {
  Commands()[name] = command;
  return true;
}

}  // namespace platform_test

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s command [args...]\n", argv[0]);
    return 2;
  }
  auto& commands = platform_test::Commands();
  auto it = commands.find(argv[1]);
  if (it == commands.end()) {
    std::fprintf(stderr, "unknown command %s\n", argv[1]);
    return 2;
  }
  return it->second(std::vector<std::string>(argv + 2, argv + argc));
}
