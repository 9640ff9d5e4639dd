// A second and third process for the session tests, in the program folder named by OVALIN_HOME
// with its log folder "logs":
//   session_helper append URL PREFIX COUNT   appends COUNT lines "PREFIX-<n>,..." to URL's log
//   session_helper session ID KEY_FILE       a session, driven by lines on standard input:
//                                             "login" answers the login's result, "round" the
//                                             round's result and the lines sent and taken
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "online/qb7_dialup.h"
#include "online/qb7_online.h"
#include "online/usage_log.h"
#include "platform/path.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  SetLogFilePath((platform::ProgramFolder() + "logs").c_str());
  if (mode == "append" && argc == 5) {
    const int count = std::atoi(argv[4]);
    for (int n = 0; n < count; ++n) {
      // Long enough that a torn line would show.
      const std::string line = std::string(argv[3]) + "-" + std::to_string(n) + "," +
                               std::string(40, static_cast<char>('a' + n % 26));
      if (OutPutLog(argv[2], line.c_str()) != 1) return 1;
    }
    return 0;
  }
  if (mode == "session" && argc == 4) {
    CQB7DialUp::SetSSLKeyFile(argv[3]);
    if (CQB7Online::OnlineBegine(argv[2], nullptr, 0) != 1) return 1;
    std::string command;
    while (std::getline(std::cin, command)) {
      if (command == "login") {
        std::cout << CQB7Online::OnlineLogin(0, nullptr, 20000, 0, nullptr, 0) << std::endl;
      } else if (command == "round") {
        const uint32_t result = CQB7Online::OnlineRunRound(20000);
        const QB7OnlineCounts counts = CQB7Online::Counts();
        std::cout << result << " " << counts.lines_sent << " " << counts.lines_taken
                  << std::endl;
      }
    }
    CQB7Online::OnlineExit();
    return 0;
  }
  return 2;
}
