// The application object: the start-up sequence up to the shown main window, and the shut-down
// order after it. One per process, on the GUI thread.
#ifndef OVALIN_APP_GUI_FOLDER_APP_H_
#define OVALIN_APP_GUI_FOLDER_APP_H_

#include <QObject>
#include <functional>
#include <memory>
#include <string>

#include "profile/profile_store.h"
#include "startup/start_arguments.h"

namespace ovalin {

class MainWindow;
class SingleInstance;

class FolderApp : public QObject {
  Q_OBJECT

 public:
  // Asks for a new user when none can be selected (the welcome page and the registration
  // form); true when the store then holds a saved, selected user.
  using RegisterUser = std::function<bool(ProfileStore* store, const std::string& settings)>;

  // `program_folder` ends with '/'; `instance_name` is the single-instance socket.
  FolderApp(std::string program_folder, QString instance_name, RegisterUser register_user);
  // The shut-down order: session, dial-up, main window, plug-ins, the instance socket, then the
  // restart when asked for.
  ~FolderApp() override;

  // The start-up sequence; false when the process should end without a main window.
  bool Initialize();

  MainWindow* main_window() const { return main_window_.get(); }
  ProfileStore& profiles() { return profiles_; }
  // The tab and skin files named on the command line; kept, not opened.
  const StartArguments& start_arguments() const { return start_arguments_; }
  void set_start_arguments(StartArguments arguments) { start_arguments_ = std::move(arguments); }
  bool restart() const { return restart_; }
  void set_restart(bool restart) { restart_ = restart; }

 protected:
  void customEvent(QEvent* event) override;

 private:
  bool StartNetwork();

  std::string program_folder_;
  std::string settings_;  // qb7win.ini
  QString instance_name_;
  RegisterUser register_user_;
  ProfileStore profiles_;
  bool plugins_ = false;
  bool online_ = false;
  bool restart_ = false;
  StartArguments start_arguments_;
  std::unique_ptr<SingleInstance> instance_;
  std::unique_ptr<MainWindow> main_window_;
};

}  // namespace ovalin

#endif  // OVALIN_APP_GUI_FOLDER_APP_H_
