// A first start: the welcome page, then the registration form.
#ifndef OVALIN_APP_GUI_REGISTRATION_FLOW_H_
#define OVALIN_APP_GUI_REGISTRATION_FLOW_H_

#include <string>

class QWidget;

#include "profile/profile_store.h"

namespace ovalin {

// True when a user was registered, saved and selected; false when either page was cancelled.
bool RunRegistrationFlow(ProfileStore* store, const std::string& settings);

// The registration form again when the service declared the registration invalid; true when
// the user registered (the program then restarts).
bool RunReRegistration(ProfileStore* store, const std::string& program_folder, QWidget* parent);

// The network settings, opened from the form with a text on top; true when confirmed.
bool OpenNetworkSettings(QWidget* parent, const std::string& text);

}  // namespace ovalin

#endif  // OVALIN_APP_GUI_REGISTRATION_FLOW_H_
