/*
 * Drives the program from start to the shown main window and takes it down again. `Initialize`
 * runs a fixed order: working folder, plug-ins, single-instance claim, user selection or
 * registration, dial-up and the online session, then the main window. Each step relies on the ones
 * before it, and a failure ends start-up with false. Session notifications arrive as posted events
 * in `customEvent`. The destructor undoes only the steps that succeeded, using the `plugins_` and
 * `online_` flags and the null checks.
 */
#include "gui/folder_app.h"

#include <QCoreApplication>
#include <QProcess>

#include "gui/main_window.h"
#include "gui/message_boxes.h"
#include "gui/online_events.h"
#include "gui/registration_flow.h"
#include "gui/single_instance.h"
#include "online/qb7_dialup.h"
#include "online/qb7_online.h"
#include "online/usage_log.h"
#include "platform/path.h"
#include "platform/profile.h"
#include "plugin/protected_value.h"
#include "plugin/qb7_plugin.h"

namespace ovalin {

FolderApp::FolderApp(std::string program_folder, QString instance_name,
                     RegisterUser register_user)
    : program_folder_(std::move(program_folder)),
      settings_(program_folder_ + "qb7win.ini"),
      instance_name_(std::move(instance_name)),
      register_user_(std::move(register_user)),
      profiles_(program_folder_) {}

bool FolderApp::Initialize() {
  // Files named relative to the program folder, by code that is not given a full path, resolve
  // against this folder.
  if (!platform::SetCurrentDirectory(program_folder_)) return false;
  plugins_ = QB7Initialize();
  if (!plugins_) {
    ShowError("QB7 プラグインを初期化できません");
    return false;
  }
  instance_ = std::make_unique<SingleInstance>(instance_name_);
  // A later start only asks the first to come to the front: that window is the answer the
  // user sees, and a box from a process that is about to end would stand behind it.
  if (!instance_->Claim()) return false;
  // Registration runs only when no default user can be selected. `selected()` is checked again in
  // case the callback returned true without selecting anyone.
  if (!profiles_.SelectDefaultUser()) {
    if (!register_user_ || !register_user_(&profiles_, settings_) || !profiles_.selected()) {
      return false;
    }
  }
  // The network needs a selected user, because the SSL key file and the client id both come from
  // that user's profile.
  if (!StartNetwork()) return false;

  main_window_ = std::make_unique<MainWindow>(program_folder_, profiles_.UserFolder(),
                                              profiles_.SkinFolder());
  // The activation request is connected only after `Open` succeeds, so a later start never raises
  // a window that failed to open.
  if (!main_window_->Open()) return false;
  connect(instance_.get(), &SingleInstance::activationRequested, main_window_.get(),
          &MainWindow::BringToFront);
  main_window_->show();
  // The login answer comes back later through `PostOnlineNotification`, as an OnlineEvent handled
  // in `customEvent`.
  CQB7Online::OnlineLogin(0, nullptr, 0, 0, nullptr, 0);  // asynchronous; the answer is posted
  platform::RemoveFile(program_folder_ + "introducer.id");
  return true;
}

bool FolderApp::StartNetwork() {
  CQB7DialUp::SetSSLKeyFile((profiles_.UserFolder() + "SslData.dat").c_str());
  const std::string logs = program_folder_ + "sys/";
  platform::CreateDirectory(logs);
  SetLogFilePath(logs.c_str());

  // Dial-up runs only when Enable is nonzero. A failed connection ends start-up before any session
  // begins.
  if (platform::GetProfileInt(settings_, "Dialup", "Enable", 0) != 0) {
    const std::string user = platform::GetProfileString(settings_, "Dialup", "User", "");
    const std::string pass =
        qb7::GetProtectedProfileString(settings_, "Client Data", "Dialup", "Pass", "");
    const std::string name = platform::GetProfileString(settings_, "Dialup", "Name", "");
    if (CQB7DialUp::Process().RasBegine(name.c_str(), user.c_str(), pass.c_str()) == 0) {
      ShowError("ダイアルアップに失敗しました");
      return false;
    }
  }
  // The receiver is set before the session starts, so notifications sent from the session's first
  // moments already have somewhere to go.
  SetOnlineReceiver(this);
  online_ = CQB7Online::OnlineBegine(profiles_.GetField(kFieldClientId).c_str(),
                                     &PostOnlineNotification, 0) != 0;
  return online_;
}

// Events other than OnlineEvent are ignored here. Of the session's kinds, only three lead to a
// message, and the other kinds fall through to `default`.
void FolderApp::customEvent(QEvent* event) {
  if (event->type() != OnlineEvent::Type()) return;
  switch (static_cast<OnlineEvent*>(event)->kind()) {
    case QB7ONLINE_YSU:
      ShowMessage("クライアントを更新してください", platform::kMessageBoxOk);
      break;
    case QB7ONLINE_YSD:
      ShowMessage("クライアント停止", platform::kMessageBoxOk);
      QCoreApplication::quit();
      break;
    case QB7ONLINE_YAI:
      // A reregistration is offered only once the main window exists, since that window is the
      // dialog's parent.
      if (main_window_) {
        ShowMessage("登録情報が無効になりました｡\nもう一度ユーザー登録をしてください｡",
                    platform::kMessageBoxOk);
        if (RunReRegistration(&profiles_, program_folder_, main_window_.get())) {
          restart_ = true;
          QCoreApplication::quit();
        }
      }
      break;
    default:
      break;
  }
}

FolderApp::~FolderApp() {
  // The record is saved first, while the window and its geometry still exist. `SaveFinalRecord`
  // does nothing if closing the window already saved it.
  if (main_window_) main_window_->SaveFinalRecord();
  if (online_) CQB7Online::OnlineExit();
  // The receiver is cleared only after the session has ended, so nothing is posted to an object
  // that is being destroyed.
  SetOnlineReceiver(nullptr);
  if (CQB7DialUp::Process().IsRasEnable()) CQB7DialUp::Process().RasExit();
  main_window_.reset();
  if (plugins_) QB7Uninitialize();
  // The socket is released before the restart, so the new process can claim it instead of handing
  // activation back to this one.
  instance_.reset();
  if (restart_) QProcess::startDetached(QCoreApplication::applicationFilePath(), {});
}

}  // namespace ovalin
