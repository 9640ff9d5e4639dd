// The files named on the command line: "f:<path>" a tab file, "s:<path>" a skin file. Start-up
// keeps them but opens neither.
#ifndef OVALIN_APP_STARTUP_START_ARGUMENTS_H_
#define OVALIN_APP_STARTUP_START_ARGUMENTS_H_

#include <string>
#include <vector>

namespace ovalin {

struct StartArguments {
  std::string tab_file;
  std::string skin_file;
};

// Arguments without either prefix, or with nothing after it, are passed over; when a prefix
// comes twice the later path counts.
StartArguments ParseStartArguments(const std::vector<std::string>& arguments);

}  // namespace ovalin

#endif  // OVALIN_APP_STARTUP_START_ARGUMENTS_H_
