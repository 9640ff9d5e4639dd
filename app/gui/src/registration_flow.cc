#include "gui/registration_flow.h"

#include "gui/message_boxes.h"
#include "gui/registration_form.h"
#include "gui/welcome_page.h"
#include "platform/path.h"

namespace ovalin {
// Until the network settings dialog exists, the user reads why and the registration stops.
bool OpenNetworkSettings(QWidget*, const std::string& text) {
  if (!text.empty()) ShowError(text);
  return false;
}

bool RunReRegistration(ProfileStore* store, const std::string& program_folder, QWidget* parent) {
  RegistrationForm form(store, program_folder, /*change=*/false, &OpenNetworkSettings, parent);
  return form.exec() == QDialog::Accepted;
}

bool RunRegistrationFlow(ProfileStore* store, const std::string& settings) {
  WelcomePage welcome;
  if (welcome.exec() != QDialog::Accepted) return false;
  RegistrationForm form(store, platform::FolderOf(settings), /*change=*/false,
                        &OpenNetworkSettings);
  return form.exec() == QDialog::Accepted && store->selected();
}

}  // namespace ovalin
