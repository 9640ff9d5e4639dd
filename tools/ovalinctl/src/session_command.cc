// "ovalinctl session ...": the online session of a program folder (OVALIN_HOME) with the
// settings of its qb7win.ini, one process per command. Every command but "register" begins the
// session and logs in, which uploads the logs and polls the servers once, as the program does.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "command.h"
#include "online/net_settings.h"
#include "online/qb7_dialup.h"
#include "online/qb7_online.h"
#include "online/usage_log.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/profile.h"
#include "platform/settings_file.h"
#include "platform/work_folder.h"

namespace ovalinctl {
namespace {

constexpr char kUsage[] =
    "  ovalinctl session register [--user TEXT] [--again ID] [--key FILE]\n"
    "  ovalinctl session login|logout|send-logs|poll --id ID [--key FILE] [--logs DIR]\n"
    "                    [--timeout MS]\n";

// g_mutex guards g_callbacks and g_pushes, which the online callbacks fill and Print and
// RunSession read.
std::mutex g_mutex;
std::vector<std::pair<int32_t, int32_t>> g_callbacks;
nlohmann::json g_pushes = nlohmann::json::array();

// Keeps each status callback as a [value, argument] pair in arrival order; the third argument is
// dropped.
void RecordCallback(enumQB7Online value, int32_t argument, int32_t) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_callbacks.emplace_back(value, argument);
}

// Pushed items are listed, not filed: a pushed picture's working file stays for the caller.
int32_t RecordPush(const char*, const char*, const char*, const char*, const char* link,
                   const char* page) {
  // Only the link and the page of a push are kept; the first four texts are ignored.
  std::lock_guard<std::mutex> lock(g_mutex);
  g_pushes.push_back({{"link", link}, {"page", page}});
  return 1;
}

// The defaults hold unless overridden: the user name is used only by register, and timeout_ms
// bounds login, each round and logout.
struct Options {
  std::string command;
  std::string id;
  std::string again;
  std::string user = "ovalinctl";
  std::string key;
  std::string logs;
  uint32_t timeout_ms = 30000;
};

// After the command word the arguments must come in name-value pairs: "login --id 7 --timeout"
// fails at the unpaired name. register must not have --id, the other four commands must have it,
// and any other command fails.
bool Parse(const std::vector<std::string>& args, Options* options) {
  if (args.empty()) return false;
  options->command = args[0];
  for (size_t n = 1; n < args.size(); n += 2) {
    if (n + 1 >= args.size()) return false;
    const std::string& name = args[n];
    const std::string& value = args[n + 1];
    if (name == "--id") {
      options->id = value;
    } else if (name == "--again") {
      options->again = value;
    } else if (name == "--user") {
      options->user = value;
    } else if (name == "--key") {
      options->key = value;
    } else if (name == "--logs") {
      options->logs = value;
    } else if (name == "--timeout") {
      options->timeout_ms = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else {
      return false;
    }
  }
  const std::string& c = options->command;
  if (c == "register") return options->id.empty();
  return (c == "login" || c == "logout" || c == "send-logs" || c == "poll") &&
         !options->id.empty();
}

// Without --key the key file is "client-<id>.pem" appended to ProgramFolder(), so id 42 gives
// ProgramFolder() + "client-42.pem".
std::string KeyFileOf(const Options& options, const std::string& id) {
  return options.key.empty() ? platform::ProgramFolder() + "client-" + id + ".pem" : options.key;
}

// Adds the result and every callback recorded so far, prints the JSON compactly on one line, and
// exits 0 only for result 0.
int Print(nlohmann::json out, int32_t result) {
  out["result"] = result;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    nlohmann::json callbacks = nlohmann::json::array();
    for (const auto& [value, argument] : g_callbacks) callbacks.push_back({value, argument});
    out["callbacks"] = callbacks;
  }
  std::printf("%s\n", out.dump().c_str());
  return result == 0 ? kExitOk : kExitFailed;
}

// The key material holds the client's private key: a file only the user may read, made under a
// random name beside its place and renamed there in one step.
bool WritePrivateFile(const std::string& path, const std::string& bytes) {
  platform::File file;
  std::string temporary;
  const std::string folder = platform::FolderOf(path);
  // The temporary file is made in the target's own folder ("./" for a bare file name) so the
  // rename stays within one folder.
  if (!platform::CreateWorkFile(folder.empty() ? "./" : folder, "tmp", platform::kModeReadWrite,
                                &file, &temporary)) {
    return false;
  }
  const bool written = file.Write(bytes.data(), static_cast<uint32_t>(bytes.size())) &&
                       file.Flush();
  file.Close();
  // The file is closed before the rename; if the write, the flush or the rename fails, the
  // temporary is removed and nothing is left at the target.
  if (written && platform::RenameFile(temporary, path)) return true;
  platform::RemoveFile(temporary);
  return false;
}

int Register(const Options& options) {
  // RegisterClient writes the client id into this 64-byte buffer; with --again the old id is
  // copied in first, cut to 63 characters by snprintf.
  char id[64] = {};
  const bool again = !options.again.empty();
  if (again) {
    std::snprintf(id, sizeof id, "%s", options.again.c_str());
    const std::string key = KeyFileOf(options, options.again);
    // Registering again uses the old id's key when its file exists.
    if (platform::FileExists(key)) CQB7DialUp::SetSSLKeyFile(key.c_str());
  }
  QB7Malloc* material = nullptr;
  const int32_t result = CQB7Online::RegisterClient(options.user.c_str(), again, id, sizeof id,
                                                    &material, nullptr, 0);
  nlohmann::json out = {{"command", "register"}, {"client_id", id}};
  // The key is written only when registration succeeds and returns material, under a name made
  // from the id RegisterClient returned; if the write fails nothing goes to standard output and
  // the exit code is 1.
  if (result == 0 && material != nullptr) {
    const std::string key = KeyFileOf(options, id);
    const std::string bytes(static_cast<const char*>(material->GetData()), material->GetSize());
    if (!WritePrivateFile(key, bytes)) {
      material->Destroy();
      std::fprintf(stderr, "ovalinctl: cannot write %s\n", key.c_str());
      return kExitFailed;
    }
    out["key_file"] = key;
  }
  // This Destroy covers every path where material was returned, apart from the failed write, which
  // destroys it before returning.
  if (material != nullptr) material->Destroy();
  return Print(out, result);
}

int RunSession(const Options& options) {
  // The key and the log folder are set before OnlineBegine; logs go to --logs or to the program
  // folder.
  const std::string key = KeyFileOf(options, options.id);
  if (platform::FileExists(key)) CQB7DialUp::SetSSLKeyFile(key.c_str());
  SetLogFilePath(options.logs.empty() ? platform::ProgramFolder().c_str() : options.logs.c_str());
  // Pushes go to RecordPush instead of a tab database, and the placeholder names give them a
  // destination.
  CQB7Online::SetAddFileToDB(RecordPush);
  // Pushed items need a tab to go to; the tool names placeholders and lists what came.
  CQB7Online::SetDefultPushDB("ovalinctl", "", "ovalinctl");
  nlohmann::json out = {{"command", options.command}, {"client_id", options.id}};
  if (CQB7Online::OnlineBegine(options.id.c_str(), RecordCallback, 0) != 1) {
    std::fprintf(stderr, "ovalinctl: the session does not start (no service URL?)\n");
    // Any start result other than 1 ends the command with result -1, still printed with the
    // callbacks recorded so far.
    return Print(out, -1);
  }
  int32_t result = static_cast<int32_t>(
      CQB7Online::OnlineLogin(0, nullptr, options.timeout_ms, 0, nullptr, 0));
  // The round runs only after a successful login; for send-logs and poll its result becomes the
  // command's result, for login and logout it is ignored, and logout then takes the logout's
  // result.
  if (result == 0) {
    // offset is the Log section's offset value in the settings file, read after the login has run.
    out["offset"] = platform::GetProfileInt(platform::SettingsFilePath(kQB7SettingsFileName),
                                            "Log", "offset", 0);
    // The round that follows the login has run once this one is through.
    if (options.command == "send-logs" || options.command == "poll") {
      result = static_cast<int32_t>(CQB7Online::OnlineRunRound(options.timeout_ms));
    } else {
      CQB7Online::OnlineRunRound(options.timeout_ms);
    }
    if (options.command == "logout") {
      result = static_cast<int32_t>(
          CQB7Online::OnlineLogout(0, nullptr, options.timeout_ms, 0, nullptr, 0));
    }
  }
  // The counts are taken before OnlineExit and are reported even when the login failed.
  const QB7OnlineCounts counts = CQB7Online::Counts();
  CQB7Online::OnlineExit();
  out["lines_sent"] = counts.lines_sent;
  out["lines_taken"] = counts.lines_taken;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The pushes are copied under the lock, as RecordPush may still be adding to them.
    out["pushes"] = g_pushes;
  }
  return Print(out, result);
}

int Run(const std::vector<std::string>& args) {
  Options options;
  if (!Parse(args, &options)) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  // register needs no session; every other command goes through RunSession.
  return options.command == "register" ? Register(options) : RunSession(options);
}

const OvalinctlCommand kSession({"session", kUsage, Run});

}  // namespace
}  // namespace ovalinctl
