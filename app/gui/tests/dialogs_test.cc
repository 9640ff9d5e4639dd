// The dialogs in-process: accessible names and roles, keyboard reach, the logon checks and the
// registration form's copy to and from the profile.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "gui/logon_dialog.h"
#include "gui/network_dialog.h"
#include "gui/registration_form.h"
#include "gui/welcome_page.h"
#include "platform/message_box.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "test_support/files.h"
#include "test_support/scoped_env.h"

namespace ovalin {
namespace {

// Message boxes shown during a test are collected here, converted to UTF-8, instead of being
// displayed; CaptureBox always answers OK.
std::vector<std::string> boxes;
int CaptureBox(const char* text, const char*, uint32_t) {
  boxes.push_back(platform::Cp932ToUtf8Lossy(text));
  return platform::kMessageBoxAnswerOk;
}

class DialogsTest : public ::testing::Test {
 protected:
  DialogsTest() {
    std::filesystem::create_directories(program_);
    // The hook is installed per test and removed in the destructor, so it never outlives the
    // fixture.
    platform::SetMessageBoxFunction(&CaptureBox);
    boxes.clear();
  }
  ~DialogsTest() override { platform::SetMessageBoxFunction(nullptr); }

  // Writes a saved user with the user name and password the logon cases rely on, plus the given
  // fields converted to CP932.
  void SaveUser(const std::map<int, std::string>& fields) {
    ProfileStore store(program_);
    store.SetField(kFieldUserName, "Default");
    store.SetField(kFieldPassword, "Lnrbjbno");
    for (const auto& [field, text] : fields) store.SetField(field, platform::Utf8ToCp932Lossy(text));
    ASSERT_TRUE(store.Save());
  }

  // Member order matters: the temporary folder must exist before XDG_CONFIG_HOME and the program
  // folder are taken from it, and store_ is built from program_.
  test_support::TempFolder temp_{"dialogs"};
  test_support::ScopedEnv config_{"XDG_CONFIG_HOME", temp_.Child("config").c_str()};
  std::string program_ = temp_.Child("program") + "/";
  ProfileStore store_{program_};
};

// Buttons, line edits and combo boxes are the controls whose names, roles and focus are checked.
bool IsControl(QWidget* w) {
  return qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) ||
         qobject_cast<QComboBox*>(w);
}

TEST_F(DialogsTest, EveryControlHasANameARoleAndIsReachedByTab) {
  std::vector<std::pair<const char*, std::unique_ptr<QDialog>>> dialogs;
  dialogs.emplace_back("welcome", std::make_unique<WelcomePage>());
  dialogs.emplace_back("form", std::make_unique<RegistrationForm>(&store_, program_, false, nullptr));
  dialogs.emplace_back("logon", std::make_unique<LogonDialog>(&store_, program_ + "qb7win.ini"));
  dialogs.emplace_back("network", std::make_unique<NetworkDialog>(
                                      program_ + "qb7win.ini", kNetworkDialogMenuText,
                                      [] { return std::vector<std::string>{"office"}; }));
  for (auto& [what, dialog] : dialogs) {
    std::set<QWidget*> chain;
    // Walks the focus chain from the dialog until it comes back round, collecting every widget Tab
    // can reach.
    for (QWidget* w = dialog->nextInFocusChain(); w && w != dialog.get(); w = w->nextInFocusChain()) {
      chain.insert(w);
    }
    QAccessibleInterface* top = QAccessible::queryAccessibleInterface(dialog.get());
    ASSERT_NE(top, nullptr) << what;
    EXPECT_FALSE(top->text(QAccessible::Name).isEmpty()) << what;
    int controls = 0;
    for (QWidget* w : dialog->findChildren<QWidget*>()) {
      // Hidden widgets, such as the hidden line edits of the form and the cache box of the network
      // dialog, are skipped.
      if (!IsControl(w) || !w->isVisibleTo(dialog.get())) continue;
      ++controls;
      QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
      ASSERT_NE(a, nullptr) << what;
      const std::string name = a->text(QAccessible::Name).toStdString();
      EXPECT_FALSE(name.empty()) << what << ": " << w->metaObject()->className();
      EXPECT_NE(a->role(), QAccessible::NoRole) << what << ": " << name;
      EXPECT_NE(a->role(), QAccessible::Client) << what << ": " << name;
      // Only enabled controls that accept Tab focus must be in the chain, so the disabled user and
      // password fields of the form are exempt.
      if (w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) {
        EXPECT_TRUE(chain.count(w)) << what << ": " << name << " is not reached by Tab";
      }
    }
    // Requiring at least two controls per dialog guards against a dialog whose children were not
    // found at all.
    EXPECT_GE(controls, 2) << what;
  }
}

TEST_F(DialogsTest, LogonChecksInOrder) {
  SaveUser({{kFieldMail, "a@b.jp"}});
  struct Case {
    const char* user;
    const char* password;
    const char* box;  // "" when accepted
  };
  // Each refused case breaks one rule and expects exactly one box. A password differing only in
  // case is refused, while a user name differing only in case is accepted.
  const Case kCases[] = {
      {"", "Lnrbjbno", "ユーザー名を入力してください"},
      {"nobody", "Lnrbjbno", "無効なユーザーです"},
      {"Default", "", "パスワードが異なります。"},
      {"Default", "lnrbjbno", "パスワードが異なります。"},
      {"default", "Lnrbjbno", ""},
  };
  for (const Case& c : kCases) {
    boxes.clear();
    ProfileStore store(program_);
    LogonDialog logon(&store, program_ + "qb7win.ini");
    logon.user()->setText(QString::fromUtf8(c.user));
    logon.password()->setText(QString::fromUtf8(c.password));
    logon.save_password()->setChecked(true);
    logon.ok_button()->click();
    if (*c.box) {
      ASSERT_EQ(boxes.size(), 1u) << c.user << "/" << c.password;
      EXPECT_EQ(boxes[0], c.box);
      EXPECT_NE(logon.result(), QDialog::Accepted);
    } else {
      EXPECT_TRUE(boxes.empty()) << boxes[0];
      EXPECT_EQ(logon.result(), QDialog::Accepted);
      // The save-password choice must reach both the in-memory store and the saved profile, while
      // LastUser keeps the name as typed.
      EXPECT_EQ(store.GetField(kFieldSavePassword), "1");
      EXPECT_EQ(platform::GetProfileString(program_ + "qb7win.ini", "User", "LastUser", ""),
                "default");
      ProfileStore reread(program_);
      ASSERT_TRUE(reread.SelectUser("Default"));
      EXPECT_EQ(reread.GetField(kFieldSavePassword), "1");
    }
  }
}

TEST_F(DialogsTest, TheFormShowsAnEarlierRegistrationAndCopiesBack) {
  // The genre string starts with N then Y and also ends in Y, so boxes 0, 1 and 19 show the stored
  // state.
  SaveUser({{kFieldMail, "old@example.jp"}, {kFieldSex, "M"}, {kFieldBirthYear, "1980"},
            {kFieldBirthMonth, "7"}, {kFieldBirthDay, "31"}, {kFieldPrefecture, "島根県"},
            {kFieldHtmlMail, "0"}, {kFieldGenres, "NYNNNNNNNNNNNNNNNNNY"},
            {kFieldIntroducer, "4321"}});
  // As when the service asks the selected user to register again.
  ProfileStore store(program_);
  ASSERT_TRUE(store.SelectUser("Default"));
  RegistrationForm form(&store, program_, false, nullptr);
  EXPECT_EQ(form.mail()->text(), "old@example.jp");
  EXPECT_EQ(form.sex()->currentText(), QStringLiteral("男性"));
  EXPECT_EQ(form.prefecture()->currentText(), QStringLiteral("島根県"));
  EXPECT_EQ(form.introducer()->text(), "4321");
  ASSERT_EQ(form.genres().size(), 20u);
  EXPECT_FALSE(form.genres()[0]->isChecked());
  EXPECT_TRUE(form.genres()[1]->isChecked());
  EXPECT_TRUE(form.genres()[19]->isChecked());

  // A bad address: the controls are copied to the profile, one box, the form stays.
  form.mail()->setText("bad^address");
  form.sex()->setCurrentIndex(0);
  form.genres()[0]->setChecked(true);
  form.register_button()->click();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], "文字に ^ は使用できません。\nメールアドレスが不正です。\n");
  EXPECT_NE(form.result(), QDialog::Accepted);
  // The user name and password the form copies back must equal what SaveUser stored.
  EXPECT_EQ(store.GetField(kFieldUserName), "Default");
  EXPECT_EQ(store.GetField(kFieldPassword), "Lnrbjbno");
  EXPECT_EQ(store.GetField(kFieldSex), "F");
  EXPECT_EQ(store.GetField(kFieldBirthYear), "1980");
  EXPECT_EQ(store.GetField(kFieldBirthDay), "31");
  EXPECT_EQ(store.GetField(kFieldHtmlMail), "0");
  EXPECT_EQ(store.GetField(kFieldGenres), "YYNNNNNNNNNNNNNNNNNY");
}

TEST_F(DialogsTest, NetworkSettingsAreCheckedBeforeAnythingIsWritten) {
  const std::string ini = program_ + "qb7win.ini";
  struct Case {
    const char* what;
    bool proxy;
    const char* address;
    const char* port;
    bool dialup;
    const char* box;  // "" when saved
  };
  // Ports 0 and 65536 lie just outside the port range and are refused, and full-width letters fail
  // the address check. Dial-up needs entry, user and password; with proxy and dial-up off, nothing
  // is required.
  const Case kCases[] = {
      {"proxy on, port 0", true, "proxy", "0", false, "アドレスとポート番号を設定してください"},
      {"proxy on, port 65536", true, "proxy", "65536", false, "アドレスとポート番号を設定してください"},
      {"full-width address", true, "ｐｒｏｘｙ", "8080", false, "アドレスには英数字以外の文字は含めません"},
      {"dial-up without user", false, "", "", true, "エントリ・ユーザ名・パスワードを設定してください"},
      {"proxy off, nothing typed", false, "", "", false, ""},
  };
  for (const Case& c : kCases) {
    boxes.clear();
    // The file is removed before each case, so its absence proves that a refused case wrote
    // nothing.
    std::filesystem::remove(ini);
    NetworkDialog dialog(ini, "", [] { return std::vector<std::string>{"office", "home"}; });
    dialog.proxy()->setChecked(c.proxy);
    dialog.address()->setText(QString::fromUtf8(c.address));
    dialog.port()->setText(QString::fromUtf8(c.port));
    dialog.dialup()->setChecked(c.dialup);
    dialog.ok_button()->click();
    if (*c.box) {
      ASSERT_EQ(boxes.size(), 1u) << c.what;
      EXPECT_EQ(boxes[0], c.box) << c.what;
      EXPECT_FALSE(std::filesystem::exists(ini)) << c.what;
      EXPECT_NE(dialog.result(), QDialog::Accepted) << c.what;
    } else {
      EXPECT_TRUE(boxes.empty()) << c.what;
      EXPECT_EQ(dialog.result(), QDialog::Accepted) << c.what;
      // A saved case writes the proxy switch as 0, so the default ? would show a missing key.
      EXPECT_EQ(platform::GetProfileString(ini, "Proxy", "Enable", "?"), "0");
    }
  }
  // The address field is selected for the address message.
  NetworkDialog dialog(ini, "", nullptr);
  dialog.proxy()->setChecked(true);
  dialog.address()->setText(QStringLiteral("ｐ"));
  dialog.port()->setText(QStringLiteral("80"));
  dialog.ok_button()->click();
  // The address problem selects the whole field.
  EXPECT_EQ(dialog.address()->selectedText(), QStringLiteral("ｐ"));
}

TEST_F(DialogsTest, WithoutDialUpEntriesTheDialUpGroupIsOff) {
  const std::string ini = program_ + "qb7win.ini";
  // An empty list disables the dial-up group; 25 names are cut to the first 18.
  NetworkDialog none(ini, "", [] { return std::vector<std::string>{}; });
  EXPECT_FALSE(none.dialup_group()->isEnabled());
  EXPECT_EQ(none.entry()->count(), 0);
  NetworkDialog many(ini, "", [] {
    std::vector<std::string> names;
    for (int i = 0; i < 25; ++i) names.push_back("entry" + std::to_string(i));
    return names;
  });
  EXPECT_TRUE(many.dialup_group()->isEnabled());
  EXPECT_EQ(many.entry()->count(), 18);
  // The proxy fields follow the proxy box.
  EXPECT_FALSE(many.address()->isEnabled());
  many.proxy()->setChecked(true);
  EXPECT_TRUE(many.address()->isEnabled());
  EXPECT_TRUE(many.port()->isEnabled());
}

TEST_F(DialogsTest, AFreshFormHasItsDefaults) {
  // With no stored user, the mail field is empty, every genre is checked and the lists hold all 47
  // prefectures and both sexes.
  RegistrationForm form(&store_, program_, false, nullptr);
  EXPECT_EQ(form.mail()->text(), "");
  for (QCheckBox* genre : form.genres()) EXPECT_TRUE(genre->isChecked());
  EXPECT_EQ(form.prefecture()->count(), 47);
  EXPECT_EQ(form.sex()->count(), 2);
}

}  // namespace
}  // namespace ovalin
