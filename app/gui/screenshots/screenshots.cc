// ovalin_screenshots FOLDER: shows the welcome page, the network settings, the registration form
// and the logon dialog one after another on the X server of the environment (scripts/screenshots
// runs it under xvfb-run) and saves what the screen shows of each as PNG in FOLDER.
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <memory>

#include "gui/logon_dialog.h"
#include "gui/network_dialog.h"
#include "gui/registration_form.h"
#include "gui/welcome_page.h"

namespace {

bool Shoot(QDialog* dialog, const QString& file) {
  dialog->move(0, 0);
  dialog->show();
  if (!QTest::qWaitForWindowExposed(dialog)) return false;
  QTest::qWait(300);
  const QRect frame = dialog->frameGeometry();
  const QPixmap shot = dialog->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(),
                                                    frame.height());
  dialog->hide();
  return shot.save(file, "PNG");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ovalin_screenshots FOLDER\n");
    return 2;
  }
  QApplication app(argc, argv);
  QApplication::setFont(QFont(QStringLiteral("IPAGothic"), 10));
  const QString folder = QString::fromLocal8Bit(argv[1]);
  QTemporaryDir scratch;
  ovalin::ProfileStore store(scratch.path().toStdString() + "/");
  const std::string settings = scratch.path().toStdString() + "/qb7win.ini";

  ovalin::WelcomePage welcome;
  ovalin::RegistrationForm form(&store, scratch.path().toStdString() + "/", false, nullptr);
  form.mail()->setText(QStringLiteral("taro@example.jp"));
  ovalin::LogonDialog logon(&store, settings);
  logon.user()->setText(QStringLiteral("Default"));
  logon.password()->setText(QStringLiteral("Lnrbjbno"));
  ovalin::NetworkDialog network(settings, ovalin::kNetworkDialogMenuText, nullptr);
  const bool ok = Shoot(&welcome, folder + "/welcome-page.png") &&
                  Shoot(&network, folder + "/network-settings.png") &&
                  Shoot(&form, folder + "/registration-form.png") &&
                  Shoot(&logon, folder + "/logon-dialog.png");
  if (!ok) std::fprintf(stderr, "ovalin_screenshots: a window could not be shown or saved\n");
  return ok ? 0 : 1;
}
