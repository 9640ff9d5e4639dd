/*
 * Chains the registration dialogs: the first run shows the welcome page and then the form. Both
 * paths give the form OpenNetworkSettings so it can offer the network dialog after a failed
 * exchange.
 */
#include "gui/registration_flow.h"

#include "gui/dialup_entries.h"
#include "gui/message_boxes.h"
#include "gui/network_dialog.h"
#include "gui/registration_form.h"
#include "gui/welcome_page.h"
#include "platform/path.h"

namespace ovalin {
bool OpenNetworkSettings(QWidget* parent, const std::string& text) {
  // An empty text falls back to the dialog's standard explanation.
  NetworkDialog dialog(platform::ProgramFolder() + "qb7win.ini",
                       text.empty() ? std::string(kNetworkDialogMenuText) : text, &DialupEntries,
                       parent);
  return dialog.exec() == QDialog::Accepted;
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
  // Success also needs a selected user in the store, which the form's accept tries to set up after
  // a new registration.
  return form.exec() == QDialog::Accepted && store->selected();
}

}  // namespace ovalin
