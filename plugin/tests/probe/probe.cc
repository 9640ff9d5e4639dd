/*
 * Keeps every probe tally in one process-wide map keyed by module and counter name, guarded by a
 * single mutex. A counter that was never touched reads 0.
 */
#include "probe.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace {

std::mutex g_mutex;
std::map<std::pair<std::string, std::string>, int> g_counts;

}  // namespace

void ProbeCount(const char* module, const char* what, int delta) {
  std::lock_guard hold(g_mutex);
  g_counts[{module, what}] += delta;
}

int ProbeRead(const char* module, const char* what) {
  std::lock_guard hold(g_mutex);
  auto found = g_counts.find({module, what});
  return found == g_counts.end() ? 0 : found->second;
}

void ProbeResetEvents() {
  std::lock_guard hold(g_mutex);
  for (auto entry = g_counts.begin(); entry != g_counts.end();) {
    // erase returns the next iterator, so the loop advances the same way whether or not the entry
    // stays.
    entry = entry->first.second == "loaded" ? std::next(entry) : g_counts.erase(entry);
  }
}
