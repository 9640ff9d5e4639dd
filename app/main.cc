// ovalin: the desktop program.
//   ovalin                     start (the welcome page and the registration form on a first start)
//   ovalin --check             show which plug-ins answer, without a window
//   ovalin --install-desktop   install the desktop entry, the document types and the icons
//   ovalin f:<tab file> s:<skin file>   files to show (taken, not yet opened)
#include <QApplication>
#include <QEvent>
#include <QWindow>
#include <cstring>

#include <cstdio>
#include <string>
#include <vector>

#include "gui/desktop_install.h"
#include "gui/folder_app.h"
#include "gui/message_boxes.h"
#include "gui/single_instance.h"
#include "platform/path.h"
#include "plugin_check.h"
#include "gui/registration_flow.h"
#include "startup/start_arguments.h"

namespace {

// OVALIN_QUIT_WHEN_SHOWN=1: the process ends as soon as its first window is on screen, so that
// scripts/measure-start can time a cold start to the first shown window.
class QuitWhenShown : public QObject {
 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Expose && qobject_cast<QWindow*>(object) &&
        static_cast<QWindow*>(object)->isExposed()) {
      QCoreApplication::exit(0);
    }
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--check") == 0) return RunPluginCheck();
  // Window positions and shaped windows need X11; Wayland stays usable when chosen.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY")) {
    qputenv("QT_QPA_PLATFORM", "xcb");
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Ovalin Folder"));
  ovalin::InstallQtMessageBoxes();
  QuitWhenShown quit_when_shown;
  if (qEnvironmentVariableIntValue("OVALIN_QUIT_WHEN_SHOWN") == 1) {
    app.installEventFilter(&quit_when_shown);
  }

  if (argc > 1 && std::strcmp(argv[1], "--install-desktop") == 0) {
    std::string error;
    const std::string data_home = ovalin::DesktopDataHome();
    if (data_home.empty() ||
        !ovalin::InstallDesktopIntegration(data_home, QApplication::applicationFilePath().toStdString(),
                                           &error)) {
      std::fprintf(stderr, "ovalin: %s\n", error.empty() ? "no data folder" : error.c_str());
      return 1;
    }
    std::printf("ovalin: desktop entry, document types and icons installed in %s\n",
                data_home.c_str());
    return 0;
  }
  const std::string folder = platform::ProgramFolder();
  if (folder.empty()) return 1;
  ovalin::FolderApp folder_app(folder, ovalin::SingleInstance::DefaultServerName(),
                               &ovalin::RunRegistrationFlow);
  folder_app.set_start_arguments(
      ovalin::ParseStartArguments(std::vector<std::string>(argv + 1, argv + argc)));
  if (!folder_app.Initialize()) return 0;
  return QApplication::exec();
}
