#include "gui/dialup_entries.h"

#include <cstring>

#include "plugin/qb7_interfaces.h"
#include "plugin/qb7_plugin.h"

namespace ovalin {

std::vector<std::string> DialupEntries() {
  std::vector<std::string> names;
  QB7Ptr<QB7Ras> ras;
  if (QB7CreateClassObject(nullptr, "QB7Ras", ras.out_void()) != 0 || !ras) return names;
  const uint32_t needed = ras->EntryNames(nullptr, 0);
  if (needed == 0) return names;
  std::string buffer(needed, '\0');
  const uint32_t got = ras->EntryNames(buffer.data(), needed);
  // Profiles may come and go between the two calls: take the whole names that arrived.
  size_t start = 0;
  while (start < buffer.size() && start < got) {
    const size_t end = buffer.find('\0', start);
    if (end == std::string::npos || end == start) break;
    names.push_back(buffer.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

}  // namespace ovalin
