// A process that works on a download cache for the multi-process and crash tests.
//   cache_child ROOT churn ROUNDS   per round and URL: add, add, delete (a net of one
//                                   reference each); prints "done" at the end
//   cache_child ROOT crash SEED     random operations without end, after printing "ready"
// Entries of the crash mode are made by PutFile only, with cache_child::Body(url) as their body, so
// that a reader can tell a whole body from a cut-off one.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cache/qb7_cache.h"
#include "cache_child_body.h"
#include "platform/file.h"
#include "plugin/qb7_plugin.h"

namespace {

constexpr uint32_t kCreate = platform::kModeReadWrite | platform::kModeCreate |
                             platform::kModeNoTruncate | platform::kShareDenyNone;
constexpr uint32_t kTimeout = 20000;

bool AddReference(CQB7Cache* cache, const std::string& url, uint32_t mode = kCreate) {
  CQB7CacheFile file;
  return cache->CreateFileA(url.c_str(), &file, mode, 1, nullptr, kTimeout, nullptr) != 0;
}

int Churn(CQB7Cache* cache, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    for (const std::string& url : cache_child::Urls()) {
      if (!AddReference(cache, url) || !AddReference(cache, url) ||
          !cache->DeleteFileA(url.c_str(), nullptr, kTimeout, nullptr)) {
        std::printf("failed %s\n", url.c_str());
        return 1;
      }
    }
  }
  std::printf("done\n");
  return 0;
}

int Crash(CQB7Cache* cache, const std::string& work, uint32_t seed) {
  std::mt19937 random(seed);
  const std::vector<std::string> urls = cache_child::Urls();
  // One source file per URL, written before the first operation.
  std::vector<std::string> sources;
  for (size_t i = 0; i < urls.size(); ++i) {
    sources.push_back(work + "/source-" + std::to_string(seed) + "-" + std::to_string(i));
    const std::string body = cache_child::Body(urls[i]);
    if (!platform::WriteFileAtomically(sources.back(), body)) return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    const size_t i = random() % urls.size();
    switch (random() % 4) {
      case 0:
        // Only entries that PutFile made gain references here: every entry has a body then.
        AddReference(cache, urls[i], platform::kModeReadWrite | platform::kShareDenyNone);
        break;
      case 1:
        cache->DeleteFileA(urls[i].c_str(), nullptr, kTimeout, nullptr);
        break;
      case 2:
        cache->PutFile(urls[i].c_str(), sources[i].c_str(), kCreate, 1, nullptr, kTimeout);
        break;
      default: {
        const std::vector<uint8_t> data(200 + random() % 500, static_cast<uint8_t>(i));
        cache->SetQB7Data(urls[i].c_str(), &data, nullptr, kTimeout);
        break;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  if (!QB7Initialize()) return 3;
  int rc = 0;
  {
    CQB7Cache cache;
    if (!cache.Init(argv[1], nullptr, kTimeout)) return 4;
    const std::string mode = argv[2];
    if (mode == "churn") {
      rc = Churn(&cache, std::atoi(argv[3]));
    } else if (mode == "crash") {
      rc = Crash(&cache, std::string(argv[1]) + "/..",
                 static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
    } else {
      rc = 2;
    }
  }
  QB7Uninitialize();
  return rc;
}
