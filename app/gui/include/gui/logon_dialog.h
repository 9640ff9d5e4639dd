// The logon dialog: a user name and password checked against the user's profile.
#ifndef OVALIN_APP_GUI_LOGON_DIALOG_H_
#define OVALIN_APP_GUI_LOGON_DIALOG_H_

#include <QDialog>
#include <string>

#include "profile/profile_store.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace ovalin {

class LogonDialog : public QDialog {
  Q_OBJECT

 public:
  // `settings` is qb7win.ini, where the user's name is kept as the last user.
  LogonDialog(ProfileStore* store, std::string settings, QWidget* parent = nullptr);

  QLineEdit* user() const { return user_; }
  QLineEdit* password() const { return password_; }
  QCheckBox* save_password() const { return save_password_; }
  QPushButton* ok_button() const { return ok_; }

 public slots:
  void accept() override;

 private:
  ProfileStore* store_;
  std::string settings_;
  QLineEdit* user_;
  QLineEdit* password_;
  QCheckBox* save_password_;
  QPushButton* ok_;
};

}  // namespace ovalin

#endif  // OVALIN_APP_GUI_LOGON_DIALOG_H_
