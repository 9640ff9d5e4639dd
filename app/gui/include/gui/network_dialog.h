// The network settings dialog: proxy and dial-up settings of qb7win.ini, with a text from its
// opener on top.
#ifndef OVALIN_APP_GUI_NETWORK_DIALOG_H_
#define OVALIN_APP_GUI_NETWORK_DIALOG_H_

#include <QDialog>
#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QPushButton;

namespace ovalin {

// The text shown when the dialog is opened from the main menu.
extern const char kNetworkDialogMenuText[];

class NetworkDialog : public QDialog {
  Q_OBJECT

 public:
  // The dial-up entries offered (at most 18 are shown); none disables the dial-up group.
  using EntryLister = std::function<std::vector<std::string>()>;

  NetworkDialog(std::string settings, const std::string& text, EntryLister entries,
                QWidget* parent = nullptr);

  QCheckBox* proxy() const { return proxy_; }
  QLineEdit* address() const { return address_; }
  QLineEdit* port() const { return port_; }
  QCheckBox* dialup() const { return dialup_; }
  QComboBox* entry() const { return entry_; }
  QLineEdit* user() const { return user_; }
  QLineEdit* password() const { return password_; }
  QGroupBox* dialup_group() const { return dialup_group_; }
  QPushButton* ok_button() const { return ok_; }

 public slots:
  void accept() override;

 private:
  void UpdateEnabled();

  std::string settings_;
  QCheckBox* proxy_;
  QLineEdit* address_;
  QLineEdit* port_;
  QCheckBox* no_cache_;
  QGroupBox* dialup_group_;
  QCheckBox* dialup_;
  QComboBox* entry_;
  QLineEdit* user_;
  QLineEdit* password_;
  QPushButton* ok_;
};

}  // namespace ovalin

#endif  // OVALIN_APP_GUI_NETWORK_DIALOG_H_
