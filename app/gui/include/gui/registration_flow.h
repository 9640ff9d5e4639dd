// A first start: the welcome page, then the registration form.
#ifndef OVALIN_APP_GUI_REGISTRATION_FLOW_H_
#define OVALIN_APP_GUI_REGISTRATION_FLOW_H_

#include <string>

#include "profile/profile_store.h"

namespace ovalin {

// True when a user was registered, saved and selected; false when either page was cancelled.
bool RunRegistrationFlow(ProfileStore* store, const std::string& settings);

}  // namespace ovalin

#endif  // OVALIN_APP_GUI_REGISTRATION_FLOW_H_
