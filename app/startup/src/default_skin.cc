/*
 * Installs the default skin from a skin package file into the user's Skin folder.
 * InstallDefaultSkin reads the package and takes the skin's name from its default.ini entry. It
 * writes every entry into a fresh hidden staging folder inside Skin, and only when all are written
 * is that folder renamed to the skin's name, so a failed install leaves nothing under that name.
 * Every exit after the staging folder exists removes it with RemoveFlatFolder.
 */
#include "startup/default_skin.h"

#include <cstdio>
#include <vector>

#include "platform/file.h"
#include "platform/path.h"
#include "platform/profile.h"
#include "platform/random.h"
#include "profile/profile_store.h"
#include "skinpack/skin_package.h"

namespace ovalin {
namespace {

constexpr char kDefaultIni[] = "default.ini";

// Removes a folder this code made, with the plain files in it.
void RemoveFlatFolder(const std::string& folder) {
  std::vector<std::string> names;
  if (platform::ListDirectory(folder, &names)) {
    for (const std::string& name : names) platform::RemoveFile(folder + "/" + name);
  }
  platform::RemoveDirectory(folder);
}

// Picks a name such as ".install-0000002a" (noise 42) in `parent`, which must end with '/'. Names
// that already exist are skipped, and up to 8 random names are tried before giving up; a failed
// random read fails at once.
bool MakeFreshFolder(const std::string& parent, std::string* folder) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint32_t noise = 0;
    if (!platform::SecureRandomBytes(&noise, sizeof noise)) return false;
    char name[32];
    std::snprintf(name, sizeof name, ".install-%08x", noise);
    const std::string path = parent + name;
    if (platform::FileExists(path)) continue;
    if (platform::CreateDirectory(path)) {
      *folder = path;
      return true;
    }
  }
  return false;
}

}  // namespace

DefaultSkinResult InstallDefaultSkin(std::string_view package_path, std::string_view user_folder,
                                     std::string* skin_name) {
  skin_name->clear();
  std::string package;
  std::vector<SkinPackageEntry> entries;
  std::string ini_text;
  if (!platform::ReadWholeFile(package_path, &package) ||
      ReadSkinPackage(package, &entries) != SkinPackageError::kNone ||
      !FindSkinEntry(entries, kDefaultIni, &ini_text)) {
    return DefaultSkinResult::kNoPackage;
  }
  const std::string user(user_folder);
  // The Skin folder keeps whatever spelling of it FindEntryIgnoringCase finds in the user folder;
  // the path is built before any folder is made.
  const std::string skins = user + FindEntryIgnoringCase(user, "Skin") + "/";
  if (!platform::CreateDirectories(user) ||
      !platform::CreateDirectory(user + FindEntryIgnoringCase(user, "ipf")) ||
      !platform::CreateDirectory(skins)) {
    return DefaultSkinResult::kCannotWrite;
  }
  std::string staging;
  // Staging sits inside Skin, so the final RenameFile moves within one folder.
  if (!MakeFreshFolder(skins, &staging)) return DefaultSkinResult::kCannotWrite;

  // default.ini is read where it was written and does not stay with the skin.
  const std::string ini_path = staging + "/" + kDefaultIni;
  std::string name;
  // If the ini cannot be written, name stays empty and the install ends as kBadSkinName.
  if (platform::WriteFileAtomically(ini_path, ini_text)) {
    name = platform::GetProfileString(ini_path, "DEFAULTSKIN", "DefSkinName", "");
    platform::RemoveFile(ini_path);
  }
  if (!IsPlainFileName(name)) {
    RemoveFlatFolder(staging);
    return DefaultSkinResult::kBadSkinName;
  }
  const std::string target = skins + name;
  // The lookup goes through FindEntryIgnoringCase, so an existing folder found under another
  // spelling also counts as there.
  if (platform::FileExists(skins + FindEntryIgnoringCase(skins, name))) {
    RemoveFlatFolder(staging);
    return DefaultSkinResult::kAlreadyThere;
  }
  for (const SkinPackageEntry& entry : entries) {
    if (!platform::WriteFileAtomically(staging + "/" + entry.name, entry.data)) {
      RemoveFlatFolder(staging);
      return DefaultSkinResult::kCannotWrite;
    }
  }
  // Whatever its spelling in the package, default.ini does not stay with the skin.
  platform::RemoveFile(staging + "/" + FindEntryIgnoringCase(staging, kDefaultIni));
  if (!platform::RenameFile(staging, target)) {
    RemoveFlatFolder(staging);
    return DefaultSkinResult::kCannotWrite;
  }
  *skin_name = name;
  return DefaultSkinResult::kInstalled;
}

}  // namespace ovalin
