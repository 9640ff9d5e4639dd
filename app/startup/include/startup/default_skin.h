// Installs the default skin from the skin package "default.dll" into the user's skin folder.
// The package's entries are written into a fresh folder beside the target first and renamed
// into place whole, so a crash never leaves half a skin that looks installed.
#ifndef OVALIN_APP_STARTUP_DEFAULT_SKIN_H_
#define OVALIN_APP_STARTUP_DEFAULT_SKIN_H_

#include <string>
#include <string_view>

namespace ovalin {

enum class DefaultSkinResult {
  kInstalled,
  kNoPackage,     // unreadable, wrong magic, hostile entries, or no "default.ini"
  kBadSkinName,   // DefSkinName empty or not a plain folder name
  kAlreadyThere,  // a folder of that name exists in the skin folder
  kCannotWrite,
};

// `user_folder` ends with '/'; its "Skin" and "ipf" folders are created when missing. On
// success *skin_name holds the skin's folder name (DefSkinName of section DEFAULTSKIN).
DefaultSkinResult InstallDefaultSkin(std::string_view package_path, std::string_view user_folder,
                                     std::string* skin_name);

}  // namespace ovalin

#endif  // OVALIN_APP_STARTUP_DEFAULT_SKIN_H_
