// The first page of the registration: a greeting that asks the user to register.
#ifndef OVALIN_APP_GUI_WELCOME_PAGE_H_
#define OVALIN_APP_GUI_WELCOME_PAGE_H_

#include <QDialog>

namespace ovalin {

class WelcomePage : public QDialog {
  Q_OBJECT

 public:
  explicit WelcomePage(QWidget* parent = nullptr);
};

}  // namespace ovalin

#endif  // OVALIN_APP_GUI_WELCOME_PAGE_H_
