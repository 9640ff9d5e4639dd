// The program's message boxes as Qt dialogs, through the platform's message-box hook.
#ifndef OVALIN_APP_GUI_MESSAGE_BOXES_H_
#define OVALIN_APP_GUI_MESSAGE_BOXES_H_

#include <string>
#include <string_view>

#include "platform/message_box.h"

namespace ovalin {

// The caption of every box of the program.
inline constexpr char kAppCaption[] = "Ovalin Folder";

// Installs the Qt message box as the platform's message-box function. A box asked for on
// another thread than the GUI thread is posted to it and answered OK at once, so no worker
// ever waits on the GUI.
void InstallQtMessageBoxes();

// Shows `utf8` with the program's caption through the platform hook.
int ShowMessage(std::string_view utf8, uint32_t style);
inline int ShowError(std::string_view utf8) {
  return ShowMessage(utf8, platform::kMessageBoxIconWarning);
}

}  // namespace ovalin

#endif  // OVALIN_APP_GUI_MESSAGE_BOXES_H_
