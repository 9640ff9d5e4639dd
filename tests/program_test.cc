// The staged program starts, finds its plug-ins and ends cleanly.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Runs the staged ovalin with --check from the root folder, with standard error merged into the
// output. If popen fails, status keeps the caller's value. Otherwise it holds pclose's wait
// status, which is 0 only when the program exited normally with code 0.
std::string RunProgram(int* status) {
  std::string command = std::string("cd / && ") + OVALIN_STAGE + "/ovalin --check 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  if (!pipe) return out;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  *status = pclose(pipe);
  return out;
}

TEST(ProgramTest, StartsThePluginCoreAndTheCipher) {
  int status = -1;
  std::string out = RunProgram(&status);
  EXPECT_EQ(status, 0) << out;
  // Each failing expectation prints the whole output, so the program's own messages show what it
  // found instead.
  EXPECT_NE(out.find(std::string("plug-in registry: ") + OVALIN_STAGE + "/interface.ini"), std::string::npos) << out;
  EXPECT_NE(out.find("and back to \"Ovalin Folder\""), std::string::npos) << out;
  EXPECT_NE(out.find("read back intact"), std::string::npos) << out;
  // The staged registry serves every plug-in interface.
  for (const char* name : {"QB7Picture", "QB7Http", "QB7Ftp", "QB7Ras"})
    EXPECT_NE(out.find(std::string(name) + ": available"), std::string::npos) << out;
}

}  // namespace
