// ovalinctl cache: list the entries of a download cache, copy a body out or in, and check that
// index and body files agree.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cache/cache_record.h"
#include "cache/qb7_cache.h"
#include "command.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/text.h"
#include "plugin/qb7_plugin.h"
#include "store/item_data.h"

namespace ovalinctl {
namespace {

// The usage lines are printed after every usage error and are also handed to the registry, where
// main's usage text prints them with the other groups' lines.
constexpr char kUsage[] =
    "  ovalinctl cache list ROOT\n"
    "  ovalinctl cache get ROOT URL OUT\n"
    "  ovalinctl cache put ROOT URL FILE\n"
    "  ovalinctl cache check ROOT [--repair]\n";

// How long a command waits for the cache's lock.
constexpr uint32_t kLockTimeoutMs = 30000;

// Runtime failures print one line on standard error and return kExitFailed (1), with nothing on
// standard output.
int Fail(const std::string& message) {
  std::fprintf(stderr, "ovalinctl cache: %s\n", message.c_str());
  return kExitFailed;
}

// Argument errors print the message and then this group's full usage, returning kExitUsage (2), so
// scripts can tell a bad call from a failed one.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "ovalinctl cache: %s\nusage:\n%s", message.c_str(), kUsage);
  return kExitUsage;
}

// The cache keeps its texts in the system encoding, while the JSON output is UTF-8, so every URL
// and title from the cache passes through here.
std::string Utf8(const std::string& text) { return platform::Cp932ToUtf8Lossy(text.c_str()); }

// The plug-in core (and so the cipher the cache makes) for as long as a command runs.
class PluginCore {
 public:
  // ok_ records whether initialization succeeded, so the destructor uninitializes only what was
  // started; RunCache checks ok() before any subcommand runs.
  PluginCore() : ok_(QB7Initialize()) {}
  ~PluginCore() {
    if (ok_) QB7Uninitialize();
  }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// Reads the index through the static ListEntries, with no Init'ed cache object, and waits up to
// kLockTimeoutMs (30 s) for the lock.
bool ListEntries(const std::string& root, std::vector<QB7CacheEntryInfo>* entries) {
  return CQB7Cache::ListEntries(root.c_str(), entries, nullptr, kLockTimeoutMs);
}

int List(const std::string& root) {
  std::vector<QB7CacheEntryInfo> entries;
  // The entries are read before a cache object is Init'ed; the object serves only to give
  // GetRootPath for finding body files, and the two failures get different messages.
  if (!ListEntries(root, &entries)) return Fail(root + ": the index cannot be read");
  CQB7Cache cache;
  if (!cache.Init(root.c_str(), nullptr, kLockTimeoutMs)) return Fail(root + ": not a cache root");
  nlohmann::json out = nlohmann::json::array();
  for (const QB7CacheEntryInfo& entry : entries) {
    // Entries whose valid flag is false are skipped, so they appear nowhere in the output.
    if (!entry.valid) continue;
    nlohmann::json row = {{"url", Utf8(entry.url)},
                          {"references", entry.references},
                          {"body", entry.body_name},
                          {"item_data", entry.has_item_data}};
    const auto path = QB7CacheBodyPath(cache.GetRootPath(), entry.body_name);
    platform::File body;
    // body_length is the body file's length when its path resolves and the file opens for reading,
    // otherwise null, so one missing body does not stop the listing; kShareDenyNone leaves the
    // file open to others using the cache.
    row["body_length"] = path && body.Open(*path, platform::kModeRead | platform::kShareDenyNone)
                             ? nlohmann::json(body.Length())
                             : nlohmann::json(nullptr);
    // title and identifiers appear only for entries with item data: both are null when the data
    // does not open, and identifiers is an empty array when there is no property record or it has
    // no identifiers.
    if (entry.has_item_data) {
      qb7data::QB7ItemData item;
      if (item.Open(entry.item_data.data(), entry.item_data.size())) {
        row["title"] = Utf8(item.Title());
        qb7data::PropertyRecord property;
        nlohmann::json ids = nlohmann::json::array();
        if (item.GetPropertyRecord(&property) && property.has_identifiers) {
          for (const std::string& id : property.identifiers) ids.push_back(Utf8(id));
        }
        row["identifiers"] = ids;
      } else {
        row["title"] = nullptr;
        row["identifiers"] = nullptr;
      }
    }
    out.push_back(row);
  }
  std::printf("%s\n", out.dump(2).c_str());
  return kExitOk;
}

int Get(const std::string& root, const std::string& url, const std::string& out) {
  CQB7Cache cache;
  if (!cache.Init(root.c_str(), nullptr, kLockTimeoutMs)) return Fail(root + ": not a cache root");
  // URLs come from the command line in UTF-8 but are looked up in system text; the UTF-8 form is
  // what gets echoed and used in messages.
  const std::string system_url = platform::Utf8ToCp932Lossy(url);
  // ConvertNew runs before any lookup, so a failure stops the command before a body is read or
  // written.
  if (!cache.ConvertNew()) return Fail(root + ": the index cannot be brought up to date");
  // GetFile gives only success or failure here, so an uncached URL and a failed copy share one
  // message.
  if (!cache.GetFile(system_url.c_str(), out.c_str(), platform::kModeRead | platform::kShareDenyNone,
                     0, nullptr, kLockTimeoutMs))
    return Fail(url + ": not cached, or the body could not be copied");
  std::printf("%s\n", nlohmann::json({{"url", url}, {"file", out}}).dump(2).c_str());
  return kExitOk;
}

int Put(const std::string& root, const std::string& url, const std::string& file) {
  CQB7Cache cache;
  if (!cache.Init(root.c_str(), nullptr, kLockTimeoutMs)) return Fail(root + ": not a cache root");
  const std::string system_url = platform::Utf8ToCp932Lossy(url);
  // The URL is checked before ConvertNew, so a refused URL leaves the index as it was.
  if (!QB7CacheUrlAccepted(system_url)) return Fail(url + ": the cache takes no such URL");
  if (!cache.ConvertNew()) return Fail(root + ": the index cannot be brought up to date");
  // A new entry gets its first reference; an existing one only a new body.
  uint32_t references = 0;
  // The lookup decides PutFile's reference argument: 1 for a new URL, 0 for an existing one, so an
  // entry with 3 references still has 3 after its body is replaced.
  const bool exists = cache.IsCacheFile(system_url.c_str(), &references, nullptr, nullptr,
                                        kLockTimeoutMs) != 0;
  // Opens the body for reading and writing, creating it when absent, without truncating on open
  // and without shutting out other users of the cache.
  const uint32_t mode = platform::kModeReadWrite | platform::kModeCreate |
                        platform::kModeNoTruncate | platform::kShareDenyNone;
  if (!cache.PutFile(system_url.c_str(), file.c_str(), mode, exists ? 0 : 1, nullptr,
                     kLockTimeoutMs))
    return Fail(url + ": " + file + " could not be stored");
  // A second lookup reads the count the index holds after the store; its return value is not
  // checked.
  cache.IsCacheFile(system_url.c_str(), &references, nullptr, nullptr, kLockTimeoutMs);
  std::printf("%s\n",
              nlohmann::json({{"url", url}, {"references", references}, {"new", !exists}})
                  .dump(2)
                  .c_str());
  return kExitOk;
}

// Undecipherable records, entries without their body, files no record names; with `repair`
// removes them and says what it did. Exit 1 when something was found and left.
int Check(const std::string& root, bool repair) {
  QB7CacheCheckReport report;
  // With repair the static Check also removes what it finds, so a false return is worded by which
  // mode ran.
  if (!CQB7Cache::Check(root.c_str(), repair, &report, nullptr, kLockTimeoutMs))
    return Fail(root + (repair ? ": the check or the repair failed" : ": the index cannot be read"));
  nlohmann::json missing = nlohmann::json::array();
  // Each missing body is reported as its UTF-8 URL with the body name the index expects.
  for (const auto& [url, body] : report.missing_bodies)
    missing.push_back({{"url", Utf8(url)}, {"body", body}});
  nlohmann::json out = {{"entries", report.entries},
                        {"undecipherable_records", report.undecipherable},
                        {"missing_bodies", missing},
                        {"orphan_files", report.orphan_files},
                        {"clean", report.clean()}};
  if (repair) out["repaired"] = report.repaired;
  std::printf("%s\n", out.dump(2).c_str());
  // || binds tighter than ?:, so this is (clean || repair) ? kExitOk : kExitFailed.
  return report.clean() || repair ? kExitOk : kExitFailed;
}

int RunCache(const std::vector<std::string>& words) {
  if (words.empty()) return UsageError("missing subcommand");
  const std::string& sub = words[0];
  std::vector<std::string> args(words.begin() + 1, words.end());
  bool repair = false;
  if (sub == "check") {
    // --repair is recognised only for check, may stand anywhere among its arguments, and is taken
    // out before the positional count; a second --repair, or one after another subcommand, is left
    // for the loop below to reject.
    auto it = std::find(args.begin(), args.end(), "--repair");
    if (it != args.end()) {
      repair = true;
      args.erase(it);
    }
  }
  // Any remaining word that starts with "--" is refused before the core starts, so ROOT, URL and
  // file names cannot start with "--".
  for (const std::string& a : args) {
    if (a.rfind("--", 0) == 0) return UsageError("unknown option " + a);
  }
  // The core starts before dispatch and stays up until RunCache returns, covering every cache call
  // of the subcommand; a wrong argument count still starts it first.
  PluginCore core;
  if (!core.ok()) return Fail("the plug-in core could not be started");
  if (sub == "list") return args.size() == 1 ? List(args[0]) : UsageError("list takes ROOT");
  if (sub == "get")
    return args.size() == 3 ? Get(args[0], args[1], args[2]) : UsageError("get takes ROOT URL OUT");
  if (sub == "put")
    return args.size() == 3 ? Put(args[0], args[1], args[2]) : UsageError("put takes ROOT URL FILE");
  if (sub == "check") return args.size() == 1 ? Check(args[0], repair) : UsageError("check takes ROOT");
  return UsageError("unknown subcommand \"" + sub + "\"");
}

// Registers the group during static initialization, so main finds "cache" in Commands().
const OvalinctlCommand kCache({"cache", kUsage, RunCache});

}  // namespace
}  // namespace ovalinctl
