// The first start against the staged content service on 127.0.0.1: welcome page, registration
// form, the registered user with its files and registry key; the next start picks the user
// without a dialog; a second process brings the first to the front and ends.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <filesystem>
#include <string>
#include <vector>

#include "gui/folder_app.h"
#include "gui/main_window.h"
#include "gui/registration_flow.h"
#include "gui/registration_form.h"
#include "gui/single_instance.h"
#include "gui/welcome_page.h"
#include "platform/message_box.h"
#include "platform/registry.h"
#include "plugin/qb7_interfaces.h"
#include "plugin/qb7_plugin.h"
#include "profile/profile_file.h"
#include "store/qb7_obj.h"
#include "store/qb7_tab_file.h"
#include "startup/final_record.h"
#include "test_support/child_process.h"
#include "test_support/files.h"
#include "test_support/scoped_env.h"

namespace ovalin {
namespace {

namespace fs = std::filesystem;

// Each message box text shown during a test lands here through CaptureBox. SetUp installs the
// capture and empties the vector, and the tests read it to learn which boxes appeared and what
// they said.
std::vector<std::string> boxes;
// Replaces the platform message box. It records the text and answers OK, so no box waits for a
// user and the code goes on as if OK had been pressed.
int CaptureBox(const char* text, const char*, uint32_t) {
  boxes.emplace_back(text);
  return platform::kMessageBoxAnswerOk;
}

// Answers the dialogs as a user would, and counts them.
class DialogDriver : public QObject {
 public:
  // The 20 ms timer polls for the active modal widget. The dialogs run their own modal loops
  // inside Initialize, so the test body cannot drive them directly.
  explicit DialogDriver(std::string mail) : mail_(std::move(mail)) {
    connect(&timer_, &QTimer::timeout, this, [this] { Step(); });
    timer_.start(20);
  }
  // These counters record how many distinct welcome pages and registration forms were answered.
  // The tests expect 1 and 1 on a first start, and 0 and 0 on a later one.
  int welcome_pages = 0;
  int forms = 0;

 private:
  // last_ remembers the dialog already answered, so a dialog still open on the next tick is not
  // counted or clicked twice. Modal widgets of other types are neither answered nor remembered.
  void Step() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || modal == last_) return;
    if (auto* welcome = qobject_cast<WelcomePage*>(modal)) {
      last_ = modal;
      ++welcome_pages;
      Click(welcome, "次へ");
    } else if (auto* form = qobject_cast<RegistrationForm*>(modal)) {
      last_ = modal;
      ++forms;
      form->mail()->setText(QString::fromStdString(mail_));
      form->register_button()->click();
    }
  }
  // Buttons are matched by accessible name, and every button whose name matches is clicked.
  static void Click(QWidget* dialog, const char* name) {
    for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
      if (button->accessibleName() == QString::fromUtf8(name)) button->click();
    }
  }
  std::string mail_;
  QTimer timer_;
  QWidget* last_ = nullptr;
};

// SetUp builds a fresh program folder holding the staged default.dll. It starts the content
// service on a port the service picks, with a fresh data folder. Then it has the service write
// qb7win.ini with the URL it printed and its CA file.
class FirstStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    program_ = temp_.Child("program") + "/";
    runtime_ = temp_.Child("runtime");
    fs::create_directories(program_);
    fs::create_directories(runtime_);
    // The replace option sets the runtime folder to owner read, write and execute only, the mode
    // the XDG base directory convention asks of a runtime directory.
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    fs::copy_file(std::string(OVALIN_STAGE) + "/default.dll", program_ + "default.dll");
    data_ = temp_.Child("service");
    ASSERT_TRUE(server_.Start(QB7SERV_EXECUTABLE, {"serve", data_, "--https", "127.0.0.1:0"}));
    // The first line the service prints is its base URL. It is checked for the https loopback
    // prefix before being handed to the settings command.
    const std::string url = server_.ReadLine();
    ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;
    test_support::ChildProcess settings;
    ASSERT_TRUE(settings.Start(QB7SERV_EXECUTABLE, {"settings", program_ + "qb7win.ini", url,
                                                     data_ + "/ca.pem", "3600"}));
    ASSERT_EQ(settings.Finish(), 0);
    platform::SetMessageBoxFunction(&CaptureBox);
    // The vector is global, so it is emptied before each test; otherwise boxes from an earlier
    // test would be counted here.
    boxes.clear();
  }
  void TearDown() override {
    platform::SetMessageBoxFunction(nullptr);
    // Ends the service started in SetUp; each test starts its own with its own data folder.
    server_.Kill();
  }

  // Members are built in declaration order, so temp_ exists before the ScopedEnv members take its
  // child paths for the configuration, runtime and program folders.
  test_support::TempFolder temp_{"first-start"};
  test_support::ScopedEnv config_{"XDG_CONFIG_HOME", temp_.Child("config").c_str()};
  test_support::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", temp_.Child("runtime").c_str()};
  test_support::ScopedEnv home_{"OVALIN_HOME", temp_.Child("program").c_str()};
  // Adding the process id makes this value differ between test processes that run at the same
  // time.
  test_support::ScopedEnv kobj_{"OVALIN_KOBJ_NAMESPACE",
                                ("first-start-" + std::to_string(::getpid())).c_str()};
  std::string program_, runtime_, data_;
  test_support::ChildProcess server_;
};

TEST_F(FirstStartTest, RegistersThenStartsWithoutADialog) {
  {
    // The program folder's first picture becomes the first tab.
    ASSERT_TRUE(test_support::WriteTextFile(program_ + "welcome.jpg", "\xFF\xD8\xFF\xD9"));
    // This file name sorts after welcome.jpg. The absence of zebra.qbf checked below shows that
    // only the first picture is made into a tab.
    ASSERT_TRUE(test_support::WriteTextFile(program_ + "zebra.jpg", "\xFF\xD8\xFF\xD9"));
    DialogDriver driver("tester@example.jp");
    // Initialize runs the welcome page and the registration form modally; the driver built just
    // before answers them.
    FolderApp app(program_, SingleInstance::DefaultServerName(), &RunRegistrationFlow);
    // On failure, the last captured box text is printed as the reason.
    ASSERT_TRUE(app.Initialize()) << (boxes.empty() ? "" : boxes.back());
    EXPECT_EQ(driver.welcome_pages, 1);
    EXPECT_EQ(driver.forms, 1);
    EXPECT_TRUE(boxes.empty()) << boxes.front();
    const std::string user = program_ + "users/Default/";
    EXPECT_TRUE(fs::exists(user + "user.prof"));
    // SslData.dat must hold a private key and be readable and writable by its owner alone; masking
    // with perms::all drops the non-permission bits before the comparison.
    EXPECT_NE(test_support::ReadTextFile(user + "SslData.dat").find("PRIVATE KEY"),
              std::string::npos);
    EXPECT_EQ(fs::status(user + "SslData.dat").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(platform::RegistryKeyExists(ProfileRegistryKey("Default")));
    EXPECT_EQ(app.profiles().GetField(kFieldClientId).size(), 16u);
    EXPECT_EQ(app.profiles().GetField(kFieldMail), "tester@example.jp");
    ASSERT_NE(app.main_window(), nullptr);
    EXPECT_TRUE(app.main_window()->isVisible());
    EXPECT_EQ(app.main_window()->windowTitle(), "Ovalin Folder");
    EXPECT_EQ(app.main_window()->skin(), "Default");
    EXPECT_TRUE(fs::exists(user + "Skin/Default/skin.qbs"));
    EXPECT_FALSE(fs::exists(user + "ipf/zebra.qbf"));
    // The cryptogram object from the plug-in core is needed to open the tab file. The file must
    // carry the same client id as the profile and exactly one item, the full path of welcome.jpg.
    QB7Ptr<QB7Cryptogram> crypt;
    ASSERT_EQ(QB7CreateClassObject(nullptr, "QB7Cryptogram", crypt.out_void()), 0);
    {
      CQB7TabFile tab(crypt.get());
      ASSERT_EQ(tab.Open(user + "ipf/welcome.qbf"), kQB7TabOk);
      std::string client_id;
      tab.GetClientId(&client_id);
      EXPECT_EQ(client_id, app.profiles().GetField(kFieldClientId));
      std::vector<CQB7Obj> items;
      ASSERT_EQ(tab.ReadAllItems(&items), 1);
      EXPECT_STREQ(items[0].GetPath(), (program_ + "welcome.jpg").c_str());
    }
    // The closing brace destroys app, and the record is read only after that.
    app.main_window()->move(40, 50);
  }
  // The window's close wrote the last-run record.
  FinalRecord record;
  ReadFinalRecord(program_ + "users/Default/User.ini", &record);
  EXPECT_EQ(record.skin, "Default");

  // This is a second FolderApp on the same folder with a different mail. Since the profile now
  // exists, no dialog appears, and the mail stays the one registered first.
  DialogDriver driver("unused@example.jp");
  FolderApp again(program_, SingleInstance::DefaultServerName(), &RunRegistrationFlow);
  ASSERT_TRUE(again.Initialize());
  EXPECT_EQ(driver.welcome_pages, 0);
  EXPECT_EQ(driver.forms, 0);
  EXPECT_EQ(again.profiles().GetField(kFieldMail), "tester@example.jp");

  // A second process asks this one to come to the front and ends.
  QSignalSpy raised(again.main_window(), &MainWindow::broughtToFront);
  // The offscreen platform lets the child run without a display; it uses the default server name,
  // as `again` does.
  test_support::ScopedEnv offscreen("QT_QPA_PLATFORM", "offscreen");
  test_support::ChildProcess second;
  ASSERT_TRUE(second.Start(OVALIN_EXECUTABLE, {}));
  // wait runs the event loop for up to 10 s, which lets `again` accept the child's connection.
  EXPECT_TRUE(raised.wait(10000));
  EXPECT_EQ(second.Finish(), 0);
}

// An address without an at sign brings up one box while the form stays open. Rejecting the form
// then makes Initialize fail before any user is written.
TEST_F(FirstStartTest, AFormWithABadAddressStaysOpenWithOneBox) {
  DialogDriver driver("no-at-sign");
  // The form stays after the box; the test ends it by rejecting once the box was seen.
  QTimer closer;
  // Once a box has been recorded, the closer rejects whatever modal widget is active; until then,
  // the form is left to the driver.
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (!boxes.empty()) {
      if (QWidget* modal = QApplication::activeModalWidget()) static_cast<QDialog*>(modal)->reject();
    }
  });
  closer.start(20);
  FolderApp app(program_, SingleInstance::DefaultServerName(), &RunRegistrationFlow);
  EXPECT_FALSE(app.Initialize());
  // Exactly one box is expected, so rejecting the form must not add a second one.
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], "\x83\x81\x81\x5B\x83\x8B\x83\x41\x83\x68\x83\x8C\x83\x58\x82\xAA\x95\x73"
                      "\x90\xB3\x82\xC5\x82\xB7\x81\x42\n");  // "メールアドレスが不正です。\n"
  // No users folder exists, because registration ended before anything was written.
  EXPECT_FALSE(fs::exists(program_ + "users"));
}

}  // namespace
}  // namespace ovalin
