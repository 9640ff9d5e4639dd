// The dial-up entries the system offers: NetworkManager connection profile names, through the
// dial-up plug-in. None when the plug-in or NetworkManager is missing.
#ifndef OVALIN_APP_GUI_DIALUP_ENTRIES_H_
#define OVALIN_APP_GUI_DIALUP_ENTRIES_H_

#include <string>
#include <vector>

namespace ovalin {

std::vector<std::string> DialupEntries();

}  // namespace ovalin

#endif  // OVALIN_APP_GUI_DIALUP_ENTRIES_H_
