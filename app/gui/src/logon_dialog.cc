/*
 * Builds a logon form whose fields are filled from the last user recorded in qb7win.ini. The form
 * checks the typed name and password against the profile store before accepting. Text crosses
 * between the Qt widgets, which use UTF-8, and the store and ini file, which use CP932, through
 * lossy conversions. `accept` leaves the dialog open after each error message, so the user can
 * correct the input and try again.
 */
#include "gui/logon_dialog.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/message_boxes.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace ovalin {

LogonDialog::LogonDialog(ProfileStore* store, std::string settings, QWidget* parent)
    : QDialog(parent), store_(store), settings_(std::move(settings)) {
  setWindowTitle(QStringLiteral("Ovalin Folder"));
  setAccessibleName(QStringLiteral("ログオン"));
  user_ = new QLineEdit(this);
  user_->setAccessibleName(QStringLiteral("ユーザー名"));
  // Input methods are turned off in both fields, so the name and password are typed directly
  // rather than composed through an input method.
  user_->setAttribute(Qt::WA_InputMethodEnabled, false);
  password_ = new QLineEdit(this);
  password_->setAccessibleName(QStringLiteral("パスワード"));
  password_->setEchoMode(QLineEdit::Password);
  password_->setAttribute(Qt::WA_InputMethodEnabled, false);
  save_password_ = new QCheckBox(QStringLiteral("パスワードを保存する。"), this);
  save_password_->setAccessibleName(save_password_->text());
  ok_ = new QPushButton(QStringLiteral("OK"), this);
  ok_->setAccessibleName(QStringLiteral("OK"));
  ok_->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("ｷｬﾝｾﾙ"), this);
  cancel->setAccessibleName(cancel->text());
  connect(ok_, &QPushButton::clicked, this, &LogonDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

  auto* form = new QFormLayout;
  auto* user_label = new QLabel(QStringLiteral("ユーザー名"), this);
  user_label->setBuddy(user_);
  auto* password_label = new QLabel(QStringLiteral("パスワード"), this);
  password_label->setBuddy(password_);
  form->addRow(user_label, user_);
  form->addRow(password_label, password_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ok_);
  buttons->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(save_password_);
  layout->addLayout(buttons);

  // The ini keeps the last user in CP932, so it is converted for display. When a name is found,
  // focus goes straight to the password field.
  const std::string last = platform::GetProfileString(settings_, "User", "LastUser", "");
  user_->setText(QString::fromStdString(platform::Cp932ToUtf8Lossy(last)));
  (last.empty() ? user_ : password_)->setFocus();
}

void LogonDialog::accept() {
  const std::string name = platform::Utf8ToCp932Lossy(user_->text().toStdString());
  if (name.empty()) {
    ShowError("ユーザー名を入力してください");
    return;
  }
  // Selecting the user changes the store's selection at once, and the user stays selected even
  // when the password check below fails.
  if (!store_->SelectUser(name)) {
    ShowError("無効なユーザーです");
    return;
  }
  const std::string password = platform::Utf8ToCp932Lossy(password_->text().toStdString());
  // An empty password is always refused, even for a profile whose stored password is empty.
  if (password.empty() || password != store_->GetField(kFieldPassword)) {
    ShowError("パスワードが異なります。");
    return;
  }
  // The flag is stored as "1" or "0" and saved with the profile before the dialog closes.
  store_->SetField(kFieldSavePassword, save_password_->isChecked() ? "1" : "0");
  if (!store_->Save()) {
    ShowError("ユーザー情報を保存できません");
    return;
  }
  // LastUser is written only after a successful save, so the next logon offers the name that last
  // logged on.
  platform::WriteProfileString(settings_, "User", "LastUser", name);
  QDialog::accept();
}

}  // namespace ovalin
