/*
 * Shows the main window and manages the user's last-run record. `Open` must run before `show`: it
 * makes the Cache folder, loads the record, picks a skin and applies the saved window flags and
 * position. `SaveFinalRecord` writes the record back at most once, whether it is reached from
 * `closeEvent` or from the application's shut-down. Entry names inside the user and skin folders
 * are looked up without regard to case.
 */
#include "gui/main_window.h"

#include <QCloseEvent>
#include <QLabel>
#include <QVBoxLayout>
#include <vector>

#include "gui/message_boxes.h"
#include "platform/path.h"
#include "platform/text.h"
#include "profile/profile_store.h"
#include "startup/default_skin.h"

namespace ovalin {
namespace {

// A skin folder counts as usable only when it holds both skin.qbs and skin.bmp, in any letter
// case.
bool IsUsableSkin(const std::string& folder) {
  return platform::FileExists(folder + "/" + FindEntryIgnoringCase(folder, "skin.qbs")) &&
         platform::FileExists(folder + "/" + FindEntryIgnoringCase(folder, "skin.bmp"));
}

}  // namespace

MainWindow::MainWindow(std::string program_folder, std::string user_folder,
                       std::string skin_folder)
    : program_folder_(std::move(program_folder)),
      user_folder_(std::move(user_folder)),
      skin_folder_(std::move(skin_folder)) {
  setWindowTitle(kMainWindowTitle);
  setAccessibleName(kMainWindowTitle);
  label_ = new QLabel(this);
  label_->setWordWrap(true);
  label_->setAccessibleName(QStringLiteral("Ovalin Folder"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(label_);
  resize(360, 240);
}

bool MainWindow::Open() {
  // Uses an existing Cache folder of any letter case when one is there, rather than creating a
  // second folder.
  platform::CreateDirectory(user_folder_ + FindEntryIgnoringCase(user_folder_, "Cache"));
  ReadFinalRecord(user_folder_ + FindEntryIgnoringCase(user_folder_, kUserIniName), &record_);
  if (!FindSkin()) return false;
  label_->setText(tr("The skin \"%1\" is installed. Tabs and their items will show here.")
                      .arg(QString::fromStdString(platform::Cp932ToUtf8Lossy(record_.skin))));
  // Only the value 1 keeps the window on top. Any other value leaves it as a normal window.
  setWindowFlag(Qt::WindowStaysOnTopHint, record_.top_most == 1);
  // -1 in either coordinate means no saved position, so the window system places the window.
  if (record_.window_x != -1 && record_.window_y != -1) move(record_.window_x, record_.window_y);
  return true;
}

// Tries three sources in turn: the skin named in the record, then the first usable folder in
// listing order, then the default skin unpacked from default.dll. `record_.skin` is updated on
// each success.
bool MainWindow::FindSkin() {
  if (!record_.skin.empty() &&
      IsUsableSkin(skin_folder_ + FindEntryIgnoringCase(skin_folder_, record_.skin))) {
    return true;
  }
  std::vector<std::string> names;
  platform::ListDirectory(skin_folder_, &names);
  for (const std::string& name : names) {
    if (IsUsableSkin(skin_folder_ + name)) {
      record_.skin = name;
      return true;
    }
  }
  std::string installed;
  const DefaultSkinResult result =
      InstallDefaultSkin(program_folder_ + "default.dll", user_folder_, &installed);
  if (result == DefaultSkinResult::kInstalled && IsUsableSkin(skin_folder_ + installed)) {
    record_.skin = installed;
    return true;
  }
  // A missing default.dll package gets its own message. Any other failure, including an installed
  // skin that is not usable, reports that no skin was found.
  if (result == DefaultSkinResult::kNoPackage) {
    ShowError("デフォルトスキンが見つかりません");
  } else {
    ShowError("スキンが見つかりません");
  }
  return false;
}

void MainWindow::BringToFront() {
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
  emit broughtToFront();
}

bool MainWindow::SaveFinalRecord() {
  if (saved_) return true;
  // The flag is set before writing, so a failed write is not tried again on the second call.
  saved_ = true;
  // A minimised window keeps the position it had before.
  const QRect frame = isMinimized() ? normalGeometry() : frameGeometry();
  record_.window_x = frame.x();
  record_.window_y = frame.y();
  return WriteFinalRecord(user_folder_ + FindEntryIgnoringCase(user_folder_, kUserIniName), record_);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  SaveFinalRecord();
  // The close is always accepted, even when the record could not be written.
  event->accept();
}

}  // namespace ovalin
