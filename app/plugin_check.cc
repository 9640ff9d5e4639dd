// `ovalin --check`: starts the plug-in core the way the program does (its folder as the current
// directory) and shows on the console which plug-ins answer, without any window.
#include "plugin_check.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/path.h"
#include "platform/text.h"
#include "plugin/protected_value.h"
#include "plugin/qb7_interfaces.h"
#include "plugin/qb7_plugin.h"

namespace {

// Text built in CP932 is converted to UTF-8 before printing, one line per call.
void Say(const std::string& cp932) { std::printf("%s\n", platform::Cp932ToUtf8Lossy(cp932).c_str()); }

// Releases the plug-in core when the start succeeded.
class PluginCore {
 public:
  // started_ keeps the result of QB7Initialize, so the destructor calls QB7Uninitialize only after
  // a successful start, including on each early return of RunPluginCheck.
  PluginCore() : started_(QB7Initialize()) {}
  ~PluginCore() {
    if (started_) QB7Uninitialize();
  }
  bool started() const { return started_; }

 private:
  bool started_;
};

// Enciphers the 13 bytes of the text in place with three fixed keys, prints them as hex, and
// deciphers them in place. n leaves out the terminating zero, so the deciphered text still prints
// as a string. It returns false, after printing the creation code, when no cryptogram object can
// be made.
bool ShowCipher() {
  QB7Ptr<QB7Cryptogram> crypt;
  int rc = QB7CreateClassObject(nullptr, "QB7Cryptogram", crypt.out_void());
  if (rc != 0) {
    std::printf("QB7Cryptogram: not available (code %d)\n", rc);
    return false;
  }
  unsigned char text[] = "Ovalin Folder";
  const uint32_t n = sizeof text - 1;
  crypt->Encrypt("key one", "key two", "key three", text, n);
  std::printf("QB7Cryptogram: \"Ovalin Folder\" enciphers to ");
  for (uint32_t i = 0; i < n; ++i) std::printf("%02x", text[i]);
  crypt->Decrypt("key one", "key two", "key three", text, n);
  std::printf(" and back to \"%s\"\n", reinterpret_cast<char*>(text));
  return true;
}

}  // namespace

int RunPluginCheck() {
  const std::string folder = platform::ProgramFolder();
  // An empty folder or a failed change of directory ends with status 1 before the core is started.
  if (folder.empty() || !platform::SetCurrentDirectory(folder)) {
    std::fprintf(stderr, "ovalin: cannot use the program folder %s\n", folder.c_str());
    return 1;
  }
  PluginCore core;
  if (!core.started()) {
    Say(platform::Cp932(u8"Ovalin Folder: QB7 プラグインを初期化できません"));
    return 1;
  }
  char ini[512];
  // The registry path is printed only when QB7GetInterfaceIni reports a positive length for the
  // 512-byte buffer.
  if (QB7GetInterfaceIni(ini, sizeof ini) > 0) std::printf("plug-in registry: %s\n", ini);
  std::printf("program folder: %s\n", folder.c_str());
  // Each class is created in turn, and a nonzero creation code is printed after "not available".
  for (const char* name : {"QB7Picture", "QB7Http", "QB7Ftp", "QB7Ras"}) {
    QB7Ptr<QB7Base> object;
    const int rc = QB7CreateClassObject(nullptr, name, object.out_void());
    std::printf("%s: %s", name, rc == 0 ? "available" : "not available");
    if (rc != 0) std::printf(" (code %d)", rc);
    std::printf("\n");
  }
  // Without the cipher, the protected round trip is skipped, but the check still ends with status
  // 0.
  if (!ShowCipher()) return 0;

  // A protected value round trip in a scratch profile file of the program folder.
  const std::string scratch = folder + "sys/protected-demo.ini";
  // The scratch file lives under sys, so that folder is made first. The file is removed afterwards
  // whether or not the write succeeded.
  platform::CreateDirectories(folder + "sys");
  const std::string secret = platform::Cp932(u8"ダイヤルアップのパスワード");
  if (qb7::WriteProtectedProfileString(scratch, "Client Data", "Dialup", "Pass", secret)) {
    std::string back = qb7::GetProtectedProfileString(scratch, "Client Data", "Dialup", "Pass", "");
    // The text read back is compared with the secret written, and the result is reported as intact
    // or changed.
    Say("protected value: " + platform::Cp932(u8"「") + back + platform::Cp932(u8"」") +
        (back == secret ? " read back intact" : " came back changed"));
  }
  platform::RemoveFile(scratch);
  return 0;
}
