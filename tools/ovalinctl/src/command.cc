/*
 * Keeps the process-wide list that each command group's static OvalinctlCommand adds itself to;
 * the list is a function-local static, so it is built on first use even when another file's static
 * registers first.
 */
#include "command.h"

namespace ovalinctl {
namespace {

std::vector<Command>& Registry() {
  static std::vector<Command> commands;
  return commands;
}

}  // namespace

OvalinctlCommand::OvalinctlCommand(const Command& command) { Registry().push_back(command); }

const std::vector<Command>& Commands() { return Registry(); }

}  // namespace ovalinctl
