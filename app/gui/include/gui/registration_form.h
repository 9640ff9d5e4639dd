// The registration form: edits the profile, checks it, registers with the content service and,
// on success, saves the user with the service's client id and key material.
#ifndef OVALIN_APP_GUI_REGISTRATION_FORM_H_
#define OVALIN_APP_GUI_REGISTRATION_FORM_H_

#include <QDialog>
#include <functional>
#include <string>
#include <vector>

#include "profile/profile_store.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

namespace ovalin {

class RegistrationForm : public QDialog {
  Q_OBJECT

 public:
  // Opens the network settings with a text on top; true when confirmed. The program opens the
  // network settings dialog; tests answer without one.
  using NetworkSettings = std::function<bool(QWidget* parent, const std::string& text)>;

  // `change`: the registration of a registered user is changed (the client id goes along).
  RegistrationForm(ProfileStore* store, std::string program_folder, bool change,
                   NetworkSettings network_settings, QWidget* parent = nullptr);

  // The form's controls for tests and accessibility checks.
  QLineEdit* mail() const { return mail_; }
  QLineEdit* introducer() const { return introducer_; }
  QComboBox* sex() const { return sex_; }
  QComboBox* prefecture() const { return prefecture_; }
  const std::vector<QCheckBox*>& genres() const { return genres_; }
  QPushButton* register_button() const { return register_; }

  // Progress of one exchange; the pump asks it whether to go on.
  bool cancel_requested() const { return cancel_requested_; }

 public slots:
  void accept() override;

 private:
  void FillFromProfile();
  void CopyToProfile();
  // The whole exchange with the service; true when registered.
  bool Register();
  int32_t CallService(const std::string& record, std::string* client_id, std::string* material);
  bool StoreRegistration(const std::string& client_id, const std::string& material);

  ProfileStore* store_;
  std::string program_folder_;
  bool change_;
  NetworkSettings network_settings_;
  bool cancel_requested_ = false;

  QLineEdit* user_ = nullptr;
  QLineEdit* password_ = nullptr;
  QLineEdit* password_check_ = nullptr;
  QLineEdit* mail_ = nullptr;
  QComboBox* sex_ = nullptr;
  QComboBox* year_ = nullptr;
  QComboBox* month_ = nullptr;
  QComboBox* day_ = nullptr;
  QComboBox* prefecture_ = nullptr;
  QCheckBox* html_mail_ = nullptr;
  std::vector<QCheckBox*> genres_;
  QLineEdit* introducer_ = nullptr;
  QLineEdit* hidden_[8] = {};  // fields 13 to 20, hidden in the shipped form
  QPushButton* register_ = nullptr;
};

}  // namespace ovalin

#endif  // OVALIN_APP_GUI_REGISTRATION_FORM_H_
