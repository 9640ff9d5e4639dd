/*
 * Tests ParseStartArguments: the order of prefixes, paths with blanks and colons, repeats, bare
 * prefixes, and arguments that only look alike.
 */
#include "startup/start_arguments.h"

#include <gtest/gtest.h>

namespace ovalin {
namespace {

TEST(StartArgumentsTest, TakesTheTabAndSkinFilesAfterTheirPrefixes) {
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    const char* tab;
    const char* skin;
  };
  const Case kCases[] = {
      {"none", {}, "", ""},
      {"both", {"f:/home/u/News.qbf", "s:/home/u/blue.qbs"}, "/home/u/News.qbf", "/home/u/blue.qbs"},
      {"skin before tab", {"s:a.qbs", "f:b.qbf"}, "b.qbf", "a.qbs"},
      {"a path with blanks and a colon", {"f:/tmp/my tabs/a:b.qbf"}, "/tmp/my tabs/a:b.qbf", ""},
      {"the later of two counts", {"f:first.qbf", "f:second.qbf"}, "second.qbf", ""},
      {"a prefix alone names nothing", {"f:", "s:"}, "", ""},
      {"other arguments are passed over",
       {"--check", "x:file", "F:upper.qbf", "ff:/x", "/f:slash", "f", "-s:dash"}, "", ""},
  };
  for (const Case& c : kCases) {
    const StartArguments parsed = ParseStartArguments(c.arguments);
    EXPECT_EQ(parsed.tab_file, c.tab) << c.what;
    EXPECT_EQ(parsed.skin_file, c.skin) << c.what;
  }
}

}  // namespace
}  // namespace ovalin
