// The desktop integration, installed once by `ovalin --install-desktop` (never at every
// start): a .desktop entry, the document types .qbf and .qbs as shared-mime-info XML, and
// hicolor icons for the program and the two types, all below the user's data folder.
#ifndef OVALIN_APP_GUI_DESKTOP_INSTALL_H_
#define OVALIN_APP_GUI_DESKTOP_INSTALL_H_

#include <string>

namespace ovalin {

inline constexpr char kTabMimeType[] = "application/x-ovalin-tab";    // .qbf
inline constexpr char kSkinMimeType[] = "application/x-ovalin-skin";  // .qbs

// $XDG_DATA_HOME when absolute, else ~/.local/share; "" when neither is known.
std::string DesktopDataHome();

// Writes the files below `data_home` (each atomically) for the program at `executable`, then
// refreshes the MIME cache there when update-mime-database exists. False with *error set when
// a file cannot be written.
bool InstallDesktopIntegration(const std::string& data_home, const std::string& executable,
                               std::string* error);

}  // namespace ovalin

#endif  // OVALIN_APP_GUI_DESKTOP_INSTALL_H_
