// The crash test's child: tab_crash_child FILE SEED. Opens the tab, says "ready", then makes
// random transactions for ever, printing "done N" after transaction N has committed, until it is
// killed.
#include <cstdio>
#include <cstdlib>
#include <random>

#include "../tab_crash_model.h"
#include "../tab_test_support.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  tab_test::TestCryptogram crypt;
  CQB7TabFile tab(&crypt);
  if (tab.Open(argv[1]) != kQB7TabOk) return 3;
  tab_crash::State state;
  if (!tab_crash::Read(&tab, &state)) return 4;
  std::mt19937 random(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)));
  std::printf("ready\n");
  std::fflush(stdout);
  for (int n = 1;; ++n) {
    const std::vector<tab_crash::Op> ops = tab_crash::NextTransaction(random, state);
    if (!tab_crash::Run(ops, &tab)) return 5;
    tab_crash::Apply(ops, &state);
    std::printf("done %d\n", n);
    std::fflush(stdout);
  }
}
