// The command groups of ovalinctl ("tab", "cache", "session", ...). Each group lives in a source
// file of its own and registers itself with a static OvalinctlCommand, so that adding a group
// touches nothing else.
#ifndef OVALIN_TOOLS_OVALINCTL_SRC_COMMAND_H_
#define OVALIN_TOOLS_OVALINCTL_SRC_COMMAND_H_

#include <string>
#include <vector>

namespace ovalinctl {

// Runs a group with the words after its name; answers the process's exit code. Results go to
// standard output as JSON (texts in UTF-8), errors to standard error with a non-zero code.
using CommandRun = int (*)(const std::vector<std::string>& args);

struct Command {
  const char* name;
  // Lines of "ovalinctl <name> ..." forms, for the usage text.
  const char* usage;
  CommandRun run;
};

// Registers `command` for the life of the process.
class OvalinctlCommand {
 public:
  explicit OvalinctlCommand(const Command& command);
};

const std::vector<Command>& Commands();

// Exit codes shared by every group.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

}  // namespace ovalinctl

#endif  // OVALIN_TOOLS_OVALINCTL_SRC_COMMAND_H_
