// ovalinctl item: download a URL into a download cache by hand and show what the entry became.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cache/qb7_cache.h"
#include "command.h"
#include "online/qb7_download.h"
#include "platform/settings_file.h"
#include "platform/text.h"
#include "plugin/qb7_plugin.h"
#include "store/item_data.h"
#include "store/qb7_data.h"

namespace ovalinctl {
namespace {

// One form only; --mode and --out may stand anywhere after the subcommand.
constexpr char kUsage[] = "  ovalinctl item download ROOT URL [--mode N] [--out FILE]\n";

constexpr uint32_t kLockTimeoutMs = 30000;

int UsageError(const std::string& message) {
  std::fprintf(stderr, "ovalinctl item: %s\nusage:\n%s", message.c_str(), kUsage);
  return kExitUsage;
}

std::string Utf8(const std::string& text) { return platform::Cp932ToUtf8Lossy(text.c_str()); }

int Download(const std::string& root, const std::string& url, int mode, const std::string& out) {
  if (!QB7Initialize()) {
    std::fprintf(stderr, "ovalinctl item: the plug-in core did not start\n");
    return kExitFailed;
  }
  // code stays kExitFailed unless a download runs and returns 1; the inner block ends the cache
  // and data objects before QB7Uninitialize, which runs in both branches.
  int code = kExitFailed;
  {
    CQB7Cache cache;
    if (!cache.Init(root.c_str(), nullptr, kLockTimeoutMs)) {
      std::fprintf(stderr, "ovalinctl item: %s: not a cache root\n", root.c_str());
    } else {
      const std::string settings = platform::SettingsFilePath(kQB7SettingsFileName);
      CQB7Data data;
      QB7DownloadRequest request;
      request.url = url.c_str();
      // An empty --out passes nullptr as the destination, leaving that case to QB7Download.
      request.destination = out.empty() ? nullptr : out.c_str();
      // RunItem has already held mode to 0..255, so the narrowing cast keeps its value.
      request.mode = static_cast<uint8_t>(mode);
      request.item_data = &data;
      request.settings_file = settings.c_str();
      const uint32_t result = QB7Download(&cache, request);
      uint32_t references = 0;
      const bool cached = cache.IsCacheFile(url.c_str(), &references, nullptr, nullptr,
                                            kLockTimeoutMs) != 0;
      // references is 0 whenever the URL is not in the cache.
      nlohmann::json json = {{"result", result},
                             {"references", cached ? references : 0},
                             {"item_data", data.IsLoad() != 0},
                             {"title", nullptr}};
      qb7data::QB7ItemData item;
      // The title stays null unless item data was loaded and opens as an item.
      if (data.IsLoad() &&
          item.Open(reinterpret_cast<const uint8_t*>(data.GetQB7Data()), data.GetLength()))
        json["title"] = Utf8(item.Title());
      std::printf("%s\n", json.dump(2).c_str());
      // Only a result of 1 counts as success; any other value still prints the JSON but exits 1.
      code = result == 1 ? kExitOk : kExitFailed;
    }
  }
  QB7Uninitialize();
  return code;
}

int RunItem(const std::vector<std::string>& words) {
  if (words.empty() || words[0] != "download") return UsageError("unknown or missing subcommand");
  std::vector<std::string> args;
  int mode = 0;
  std::string out;
  for (size_t i = 1; i < words.size(); ++i) {
    // An option with no word after it is kept as a positional argument, so the argument count
    // check reports it.
    if ((words[i] == "--mode" || words[i] == "--out") && i + 1 < words.size()) {
      if (words[i] == "--mode") {
        char* end = nullptr;
        const long value = std::strtol(words[i + 1].c_str(), &end, 10);
        // strtol must use up the whole word, so "12x" is refused, and values outside 0..255 are
        // refused before the cast.
        if (*end != '\0' || value < 0 || value > 255) return UsageError("--mode takes 0 to 255");
        mode = static_cast<int>(value);
      } else {
        out = words[i + 1];
      }
      ++i;
    } else {
      args.push_back(words[i]);
    }
  }
  // Exactly ROOT and URL must remain after the options are taken out.
  if (args.size() != 2) return UsageError("download takes ROOT URL");
  return Download(args[0], args[1], mode, out);
}

const OvalinctlCommand kItem({"item", kUsage, RunItem});

}  // namespace
}  // namespace ovalinctl
