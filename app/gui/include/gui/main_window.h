// The main window. Until the skin engine, the tabs and the item view exist it is a plain window
// that says what it will hold; it already keeps the last-run record and installs the default
// skin when the user has none.
#ifndef OVALIN_APP_GUI_MAIN_WINDOW_H_
#define OVALIN_APP_GUI_MAIN_WINDOW_H_

#include <QWidget>
#include <string>

#include "startup/final_record.h"

class QLabel;

namespace ovalin {

inline constexpr char kMainWindowTitle[] = "Ovalin Folder";

class MainWindow : public QWidget {
  Q_OBJECT

 public:
  // `program_folder` holds default.dll; `user_folder` and `skin_folder` end with '/'.
  MainWindow(std::string program_folder, std::string user_folder, std::string skin_folder);

  // Makes the Cache folder, reads the last-run record and finds a skin (installing the default
  // one when none is installed). False, after telling the user, when no skin can be had.
  bool Open();
  // Writes the last-run record; called once when the window closes.
  bool SaveFinalRecord();

  const FinalRecord& final_record() const { return record_; }
  const std::string& skin() const { return record_.skin; }
  // Brings the window to the front (a later start asked for it).
  void BringToFront();

 signals:
  void broughtToFront();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  bool FindSkin();

  std::string program_folder_;
  std::string user_folder_;
  std::string skin_folder_;
  FinalRecord record_;
  bool saved_ = false;
  QLabel* label_ = nullptr;
};

}  // namespace ovalin

#endif  // OVALIN_APP_GUI_MAIN_WINDOW_H_
