// The first tab, made once after the first registration: the first picture "*.jpg" of the program
// folder (by name, any case of the ending) becomes the tab "<name>.qbf" in the user's tab folder,
// holding that picture as its one item.
#ifndef OVALIN_APP_STARTUP_FIRST_TAB_H_
#define OVALIN_APP_STARTUP_FIRST_TAB_H_

#include <string>

#include "plugin/qb7_interfaces.h"

namespace ovalin {

enum class FirstTabResult {
  kNoPicture,  // nothing to make a tab from
  kExists,     // the tab is there already and is left as it is
  kCreated,
  kFailed,     // nothing is left behind
};

// `tab_folder` ends with '/' and is created when missing; `crypt` seals the tab's client id.
// *tab_path receives the tab's path whenever there is a picture.
FirstTabResult CreateFirstTab(const std::string& program_folder, const std::string& tab_folder,
                              const std::string& client_id, QB7Cryptogram* crypt,
                              std::string* tab_path);

}  // namespace ovalin

#endif  // OVALIN_APP_STARTUP_FIRST_TAB_H_
