// ovalinctl tab: make a tab database file, show it as JSON, add an item to it.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command.h"
#include "platform/text.h"
#include "plugin/qb7_interfaces.h"
#include "plugin/qb7_plugin.h"
#include "store/qb7_tab_file.h"

namespace ovalinctl {
namespace {

constexpr char kUsage[] =
    "  ovalinctl tab create FILE [--client-id ID] [--password PW] [--size W H]\n"
    "  ovalinctl tab show FILE [--password PW]\n"
    "  ovalinctl tab add FILE URL [--title T] [--page P]\n";

// Runtime failures: one line on standard error and kExitFailed, with nothing on standard output.
int Fail(const std::string& message) {
  std::fprintf(stderr, "ovalinctl tab: %s\n", message.c_str());
  return kExitFailed;
}

// Argument errors add this group's usage and return kExitUsage, unlike Fail.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "ovalinctl tab: %s\nusage:\n%s", message.c_str(), kUsage);
  return kExitUsage;
}

// Command-line texts are UTF-8; the file keeps the system's text.
std::string System(const std::string& utf8) { return platform::Utf8ToCp932Lossy(utf8); }
// A null text gives an empty string, so callers need no check.
std::string Utf8(const char* text) { return text == nullptr ? std::string() : platform::Cp932ToUtf8Lossy(text); }
// Null becomes JSON null, so a missing field reads differently from an empty text.
nlohmann::json TextOrNull(const char* text) {
  return text == nullptr ? nlohmann::json(nullptr) : nlohmann::json(Utf8(text));
}

// Options of the form --name VALUE (--size takes two values); the rest are positional.
struct Arguments {
  // Words that are not options, in order; each subcommand checks how many it got.
  std::vector<std::string> positional;
  std::string client_id, password, title, page;
  // The has_ flags tell an option given with an empty value from one not given; width and height
  // default to 100.
  bool has_password = false, has_page = false;
  int width = 100, height = 100;
};

// Parse starts at from, which is 1 to skip the subcommand; the value lambda moves i onto the
// value, so the loop's ++i goes to the next word. Example: ["add", "f", "u", "--title", "T"] gives
// positional f and u and title T.
bool Parse(const std::vector<std::string>& args, size_t from, Arguments* out, std::string* error) {
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string* field) {
      if (i + 1 >= args.size()) {
        *error = a + " needs a value";
        return false;
      }
      *field = args[++i];
      return true;
    };
    if (a == "--client-id") {
      if (!value(&out->client_id)) return false;
    } else if (a == "--password") {
      if (!value(&out->password)) return false;
      out->has_password = true;
    } else if (a == "--title") {
      if (!value(&out->title)) return false;
    } else if (a == "--page") {
      if (!value(&out->page)) return false;
      out->has_page = true;
    } else if (a == "--size") {
      // --size needs both following words, so i + 2 must still be inside args.
      if (i + 2 >= args.size()) {
        *error = "--size needs a width and a height";
        return false;
      }
      char* end_w = nullptr;
      char* end_h = nullptr;
      out->width = static_cast<int>(std::strtol(args[i + 1].c_str(), &end_w, 10));
      out->height = static_cast<int>(std::strtol(args[i + 2].c_str(), &end_h, 10));
      // Each value must be non-empty and used up entirely by strtol: "10x" or "" fails.
      if (*end_w != '\0' || *end_h != '\0' || args[i + 1].empty() || args[i + 2].empty()) {
        *error = "--size needs two numbers";
        return false;
      }
      // Skips both values; the loop's ++i then moves past the height.
      i += 2;
    } else if (a.rfind("--", 0) == 0) {
      *error = "unknown option " + a;
      return false;
    } else {
      out->positional.push_back(a);
    }
  }
  return true;
}

// The plug-in core and its cipher for as long as a command runs.
class Cipher {
 public:
  // If initialization fails, crypt_ stays empty and get() gives null, which RunTab reports; the
  // result of QB7CreateClassObject is judged only through get().
  Cipher() {
    if (!QB7Initialize()) return;
    initialized_ = true;
    QB7CreateClassObject(nullptr, "QB7Cryptogram", crypt_.out_void());
  }
  // The cipher object is released first, while the core that created it is still initialized.
  ~Cipher() {
    crypt_.reset();
    if (initialized_) QB7Uninitialize();
  }
  QB7Cryptogram* get() const { return crypt_.get(); }

 private:
  bool initialized_ = false;
  QB7Ptr<QB7Cryptogram> crypt_;
};

// Known result codes get a fixed message; any other shows the result and tab.LastCode().
std::string Describe(const CQB7TabFile& tab, int result) {
  switch (result) {
    case kQB7TabExists: return "the file exists already";
    case kQB7TabDuplicate: return "the tab has an item with this link already";
    case kQB7TabLockFailed: return "the tab's lock could not be taken";
    default:
      return "failed (code " + std::to_string(result) + ", detail " + std::to_string(tab.LastCode()) + ")";
  }
}

int Create(const Arguments& args, QB7Cryptogram* crypt) {
  if (args.positional.size() != 1) return UsageError("create takes one FILE");
  CQB7TabFile tab(crypt);
  // The client id and password are stored in system text; when they are not given, empty strings
  // are passed.
  const int result = tab.Create(args.positional[0], System(args.client_id).c_str(),
                                System(args.password).c_str(), args.width, args.height);
  if (result != kQB7TabOk) return Fail(args.positional[0] + ": " + Describe(tab, result));
  int width = 0, height = 0;
  // The size is read back from the tab, so the output shows what the file holds.
  tab.GetThumbnailSize(&width, &height);
  nlohmann::json out = {{"file", args.positional[0]}, {"size", {width, height}}};
  std::printf("%s\n", out.dump(2).c_str());
  return kExitOk;
}

// kQB7NoTime is shown as -1, so every time field is a number.
nlohmann::json TimeValue(long time) { return time == kQB7NoTime ? nlohmann::json(-1) : nlohmann::json(time); }

int Show(const Arguments& args, QB7Cryptogram* crypt) {
  if (args.positional.size() != 1) return UsageError("show takes one FILE");
  CQB7TabFile tab(crypt);
  int result = tab.Open(args.positional[0]);
  if (result != kQB7TabOk) return Fail(args.positional[0] + ": " + Describe(tab, result));
  // No password is asked unless the tab holds both a client id and a password; the comparison is
  // made in system text.
  std::string client_id, password;
  tab.GetClientId(&client_id);
  tab.GetPassword(&password);
  // A tab made by someone else opens only with its password.
  if (!client_id.empty() && !password.empty() && password != System(args.password))
    return Fail(args.positional[0] + ": the tab's password does not match");
  uint32_t version = 0;
  nlohmann::json out;
  // version is null when GetVersion does not succeed.
  out["version"] = tab.GetVersion(&version) == kQB7TabOk ? nlohmann::json(version) : nlohmann::json(nullptr);
  out["client_id"] = Utf8(client_id.c_str());
  int width = 0, height = 0;
  tab.GetThumbnailSize(&width, &height);
  out["thumbnail_size"] = {width, height};
  std::vector<uint8_t> display;
  tab.GetDisplayData(&display);
  // Only the length of the display data is shown.
  out["display_data_length"] = display.size();

  std::vector<CQB7Obj> items;
  result = tab.ReadAllItems(&items);
  // A negative result is a failure code; anything else means the items were read.
  if (result < 0) return Fail(args.positional[0] + ": items: " + Describe(tab, result));
  out["items"] = nlohmann::json::array();
  for (const CQB7Obj& item : items) {
    nlohmann::json links = nlohmann::json::array();
    for (const std::string& link : item.GetLinks()) links.push_back(Utf8(link.c_str()));
    nlohmann::json schedule = nlohmann::json::array();
    // Each schedule entry becomes a [key, time] pair.
    for (const auto& [key, time] : item.GetScheduleLastList()) schedule.push_back({key, TimeValue(time)});
    uint32_t picture = 0;
    // picture_length stays 0 unless GetPicture sets it.
    item.GetPicture(&picture);
    out["items"].push_back({{"index", item.GetIndex()},
                            {"path", TextOrNull(item.GetPath())},
                            {"page", TextOrNull(item.GetUrlPag())},
                            {"title", TextOrNull(item.GetTitle())},
                            {"last_time", TimeValue(item.GetLastTime())},
                            {"register_time", TimeValue(item.GetRegisterTime())},
                            {"update_span", item.GetUpdateSpan()},
                            {"status", static_cast<int>(item.GetStatus())},
                            {"flag", item.GetFlag()},
                            {"links", links},
                            {"last_item_data", TextOrNull(item.GetLastQB7())},
                            {"schedule_last", schedule},
                            {"picture_length", picture}});
  }
  out["menu_actions"] = nlohmann::json::array();
  const int actions = tab.GetActionCount();
  // Any action that does not read stops the whole show, with nothing printed on standard output.
  for (int i = 0; i < actions; ++i) {
    CQB7MA action;
    if (tab.ReadAction(i, &action) < 0) return Fail(args.positional[0] + ": menu action " + std::to_string(i));
    // Absent optional texts become null.
    auto text = [](const std::optional<std::string>& t) {
      return t ? nlohmann::json(Utf8(t->c_str())) : nlohmann::json(nullptr);
    };
    out["menu_actions"].push_back({{"index", i},
                                   {"path", text(action.path)},
                                   {"data", text(action.data)},
                                   {"type", static_cast<int>(action.type)},
                                   {"cookie", text(action.cookie)},
                                   {"flag", action.flag}});
  }
  std::printf("%s\n", out.dump(2).c_str());
  return kExitOk;
}

int Add(const Arguments& args, QB7Cryptogram* crypt) {
  if (args.positional.size() != 2) return UsageError("add takes FILE and URL");
  CQB7TabFile tab(crypt);
  int result = tab.Open(args.positional[0]);
  if (result != kQB7TabOk) return Fail(args.positional[0] + ": " + Describe(tab, result));
  CQB7Obj item;
  const std::string url = System(args.positional[1]);
  // The page is passed only when --page was given, so "--page ''" stores an empty page while
  // leaving it out passes nullptr.
  const std::string page = System(args.page);
  item.Init(url.c_str(), args.has_page ? page.c_str() : nullptr, CQB7Obj::kNew);
  // Each field set here also gets its mask bit; a title is set only when it is not empty, and the
  // register time is always the current time.
  if (!args.title.empty()) {
    item.SetTitle(System(args.title).c_str());
    item.SetMask(item.GetMask() | kQB7ObjTitle);
  }
  item.SetRegisterTime(static_cast<long>(std::time(nullptr)));
  item.SetMask(item.GetMask() | kQB7ObjRegisterTime);
  result = tab.AddItem(&item);
  // AddItem answers the new item's index, or a negative code such as kQB7TabDuplicate for a link
  // the tab has already.
  if (result < 0) return Fail(args.positional[0] + ": " + Describe(tab, result));
  // path echoes the URL as given on the command line, in UTF-8.
  nlohmann::json out = {{"index", result}, {"path", args.positional[1]}};
  std::printf("%s\n", out.dump(2).c_str());
  return kExitOk;
}

int RunTab(const std::vector<std::string>& words) {
  if (words.empty()) return UsageError("missing subcommand");
  Arguments args;
  std::string error;
  // Arguments are parsed before the cipher loads, so bad options never start the core; the
  // subcommand is checked only afterwards.
  if (!Parse(words, 1, &args, &error)) return UsageError(error);
  Cipher cipher;
  if (cipher.get() == nullptr) return Fail("the cipher plug-in could not be loaded");
  if (words[0] == "create") return Create(args, cipher.get());
  if (words[0] == "show") return Show(args, cipher.get());
  if (words[0] == "add") return Add(args, cipher.get());
  return UsageError("unknown subcommand \"" + words[0] + "\"");
}

// Registers "tab" during static initialization, like the other groups.
const OvalinctlCommand kTab({"tab", kUsage, RunTab});

}  // namespace
}  // namespace ovalinctl
