#include "gui/registration_flow.h"

#include "gui/message_boxes.h"
#include "gui/registration_form.h"
#include "gui/welcome_page.h"
#include "platform/path.h"

namespace ovalin {
namespace {

// Until the network settings dialog exists, the user reads why and the registration stops.
bool NetworkSettingsPending(QWidget*, const std::string& text) {
  if (!text.empty()) ShowError(text);
  return false;
}

}  // namespace

bool RunRegistrationFlow(ProfileStore* store, const std::string& settings) {
  WelcomePage welcome;
  if (welcome.exec() != QDialog::Accepted) return false;
  RegistrationForm form(store, platform::FolderOf(settings), /*change=*/false,
                        &NetworkSettingsPending);
  return form.exec() == QDialog::Accepted && store->selected();
}

}  // namespace ovalin
