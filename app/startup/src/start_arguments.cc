/*
 * Scans the arguments in order for "f:" and "s:". Only the first two characters are checked, so a
 * colon later in a path stays part of it.
 */
#include "startup/start_arguments.h"

namespace ovalin {

StartArguments ParseStartArguments(const std::vector<std::string>& arguments) {
  StartArguments parsed;
  for (const std::string& argument : arguments) {
    if (argument.size() <= 2 || argument[1] != ':') continue;
    if (argument[0] == 'f') parsed.tab_file = argument.substr(2);
    if (argument[0] == 's') parsed.skin_file = argument.substr(2);
  }
  return parsed;
}

}  // namespace ovalin
