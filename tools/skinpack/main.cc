// skinpack: packs files into a skin package ("default.dll"), each stored under its own file
// name, in the order given.
//   skinpack OUTPUT FILE...
#include <cstdio>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/path.h"
#include "skinpack/skin_package.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: skinpack OUTPUT FILE...\n");
    return 2;
  }
  std::vector<ovalin::SkinPackageEntry> entries;
  for (int i = 2; i < argc; ++i) {
    ovalin::SkinPackageEntry entry;
    entry.name = platform::FileNameOf(argv[i]);
    if (!platform::ReadWholeFile(argv[i], &entry.data)) {
      std::fprintf(stderr, "skinpack: cannot read %s\n", argv[i]);
      return 1;
    }
    entries.push_back(std::move(entry));
  }
  std::string package;
  if (!ovalin::BuildSkinPackage(entries, &package)) {
    std::fprintf(stderr, "skinpack: a file name cannot be stored (too long or a duplicate)\n");
    return 1;
  }
  if (!platform::WriteFileAtomically(argv[1], package)) {
    std::fprintf(stderr, "skinpack: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
