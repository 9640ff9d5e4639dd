/*
 * Collects a user's registration details, sends them to the online service and keeps the outcome.
 * accept copies the controls into the ProfileStore, validates them, runs Register, saves the
 * store, records the last user and installs the default skin; for a new registration it also
 * creates the first tab. Register builds the record and calls CallService, which shows
 * ProgressDialog and keeps the GUI alive through Pump while the service call blocks. After a
 * network failure, Register can retry once through the network settings callback.
 * StoreRegistration then writes the returned key material and client ID.
 */
#include "gui/registration_form.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "gui/message_boxes.h"
#include "online/qb7_online.h"
#include "platform/file.h"
#include "plugin/qb7_interfaces.h"
#include "plugin/qb7_plugin.h"
#include "platform/path.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "platform/work_folder.h"
#include "registration/registration_rules.h"
#include "startup/default_skin.h"
#include "startup/first_tab.h"

namespace ovalin {
namespace {

constexpr char kHelpPage[] = "https://ovalin.example.jp/help/register.html";
constexpr char kMailInfoPage[] = "https://ovalin.example.jp/help/mail.html";
// Result code for a cancelled exchange; Register treats both it and its negative as a quiet
// cancel.
constexpr int32_t kCancelled = 10004;

const char kNetworkFailureText[] =
    "通信エラーのためユーザー登録をおこなうことができません。\nインターネットに接続できるか確認して"
    "ください。\nなお、企業や学校等のファイアウォール内で Ovalin Folder を使用する場合には、プロキシ"
    "サーバーの設定が必要となります\n普段使用しているブラウザのプロキシ設定を参照してプロキシサーバー"
    "の設定をおこなってください。";
const char kNetworkFailedAgain[] =
    "ネットワークの問題によりユーザー登録に失敗しました。\n\nこのアプリケーションを使用するには、イン"
    "ターネットを経由してサーバーへのユーザー登録が必要です。\nご使用のブラウザからインターネットに接"
    "続できるかどうか確認してください。\nインターネットに接続できない場合はご契約のプロバイダまたは、"
    "システム管理者にお問い合わせください。";
const char kServerBusy[] =
    "現在サーバーへのアクセスが集中しているため登録処理ができません。\nしばらくしてからもう一度登録"
    "してください。";

QString Q(const std::string& cp932) {
  return QString::fromStdString(platform::Cp932ToUtf8Lossy(cp932));
}
std::string S(const QString& text) { return platform::Utf8ToCp932Lossy(text.toStdString()); }

// The buddy takes the label text, trimmed, as its accessible name, so each labelled control is
// announced by its label.
QLabel* Label(const char* text, QWidget* buddy, QWidget* parent) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setBuddy(buddy);
  buddy->setAccessibleName(QString::fromUtf8(text).trimmed());
  return label;
}

// Fills a box with every whole number from first to last inclusive; first above last leaves it
// empty.
QComboBox* NumberList(int first, int last, QWidget* parent) {
  auto* box = new QComboBox(parent);
  for (int n = first; n <= last; ++n) box->addItem(QString::number(n));
  return box;
}

// The form shown while the service is asked; its cancel asks the pump to stop.
class ProgressDialog : public QDialog {
 public:
  ProgressDialog(bool* cancel, QWidget* parent) : QDialog(parent), cancel_(cancel) {
    setWindowTitle(QStringLiteral("ユーザー登録中"));
    setAccessibleName(windowTitle());
    setWindowFlag(Qt::WindowCloseButtonHint, false);
    auto* text = new QLabel(QStringLiteral("ユーザー登録中"), this);
    text->setAccessibleName(text->text());
    auto* cancel_button = new QPushButton(QStringLiteral("ｷｬﾝｾﾙ"), this);
    cancel_button->setAccessibleName(cancel_button->text());
    // The button only raises the flag; the dialog stays until CallService hides it after the
    // service call returns.
    connect(cancel_button, &QPushButton::clicked, this, [this] { *cancel_ = true; });
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text);
    layout->addWidget(cancel_button, 0, Qt::AlignRight);
  }

 protected:
  void reject() override { *cancel_ = true; }  // Escape and a close request cancel too

 private:
  bool* cancel_;
};

// Pump is passed as a plain function pointer and cannot carry the form, so it reaches the form
// through this pointer, which CallService sets only for the length of its call.
RegistrationForm* pumping_form = nullptr;  // the form whose exchange runs (GUI thread only)

int32_t Pump(int32_t) {
  // Handles pending events for up to 50 ms so the progress dialog can repaint and take the cancel
  // click. It then answers 0 to stop the exchange once cancel was asked, and 1 to go on.
  QApplication::processEvents(QEventLoop::AllEvents, 50);
  return pumping_form && pumping_form->cancel_requested() ? 0 : 1;
}

}  // namespace

RegistrationForm::RegistrationForm(ProfileStore* store, std::string program_folder, bool change,
                                   NetworkSettings network_settings, QWidget* parent)
    : QDialog(parent),
      store_(store),
      program_folder_(std::move(program_folder)),
      change_(change),
      network_settings_(std::move(network_settings)) {
  setWindowTitle(QStringLiteral("Ovalinユーザー登録"));
  setAccessibleName(windowTitle());
  auto* heading = new QLabel(QStringLiteral("Ovalinユーザー登録 (2/2)"), this);
  heading->setAccessibleName(heading->text());

  user_ = new QLineEdit(this);
  password_ = new QLineEdit(this);
  password_check_ = new QLineEdit(this);
  for (QLineEdit* masked : {password_, password_check_}) masked->setEchoMode(QLineEdit::Password);
  mail_ = new QLineEdit(this);
  sex_ = new QComboBox(this);
  sex_->addItems({QStringLiteral("女性"), QStringLiteral("男性")});
  year_ = NumberList(kFirstBirthYear, kLastBirthYear, this);
  month_ = NumberList(1, 12, this);
  day_ = NumberList(1, 31, this);
  prefecture_ = new QComboBox(this);
  for (const std::string& name : PrefectureNames()) prefecture_->addItem(QString::fromStdString(name));
  html_mail_ = new QCheckBox(QStringLiteral("希望する（HTML形式のメールです。詳細情報は"), this);
  html_mail_->setAccessibleName(QStringLiteral("HTMLメールを希望する"));
  html_mail_->setChecked(true);
  auto* mail_info = new QLabel(QStringLiteral("<a href=\"%1\">こちら</a>").arg(kMailInfoPage), this);
  mail_info->setAccessibleName(QStringLiteral("こちら"));
  mail_info->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  mail_info->setOpenExternalLinks(true);
  mail_info->setCursor(Qt::PointingHandCursor);
  introducer_ = new QLineEdit(this);
  // These hidden fields carry profile values the form doesn't show, so FillFromProfile and
  // CopyToProfile pass them through unchanged.
  for (QLineEdit*& field : hidden_) {
    field = new QLineEdit(this);
    field->hide();
  }

  // Input methods stay off where only ASCII belongs.
  for (QWidget* ascii : {static_cast<QWidget*>(user_), static_cast<QWidget*>(password_),
                         static_cast<QWidget*>(password_check_), static_cast<QWidget*>(mail_),
                         static_cast<QWidget*>(introducer_)}) {
    ascii->setAttribute(Qt::WA_InputMethodEnabled, false);
  }

  auto* form = new QFormLayout;
  form->addRow(Label("ユーザー名", user_, this), user_);
  form->addRow(Label("パスワード", password_, this), password_);
  form->addRow(Label("パスワード確認", password_check_, this), password_check_);
  form->addRow(Label("E-mailｱﾄﾞﾚｽ※ [半角英数] ", mail_, this), mail_);
  form->addRow(Label("性別", sex_, this), sex_);
  auto* birth = new QHBoxLayout;
  birth->addWidget(year_);
  birth->addWidget(Label("年", year_, this));
  birth->addWidget(month_);
  birth->addWidget(Label("月", month_, this));
  birth->addWidget(day_);
  birth->addWidget(Label("日", day_, this));
  year_->setAccessibleName(QStringLiteral("生年月日 年"));
  month_->setAccessibleName(QStringLiteral("生年月日 月"));
  day_->setAccessibleName(QStringLiteral("生年月日 日"));
  form->addRow(new QLabel(QStringLiteral("生年月日"), this), birth);
  form->addRow(Label("住所1(都道府県)", prefecture_, this), prefecture_);
  auto* mail_row = new QHBoxLayout;
  mail_row->addWidget(html_mail_);
  mail_row->addWidget(mail_info);
  mail_row->addStretch();
  form->addRow(mail_row);

  auto* genre_box = new QGroupBox(QStringLiteral("興味のある情報ジャンル"), this);
  genre_box->setAccessibleName(genre_box->title());
  auto* grid = new QGridLayout(genre_box);
  const auto& names = GenreNames();
  for (size_t i = 0; i < names.size(); ++i) {
    auto* box = new QCheckBox(QString::fromStdString(names[i]), genre_box);
    box->setAccessibleName(box->text());
    box->setChecked(true);
    // Five genres per row: genre 7 lands in row 1, column 2.
    grid->addWidget(box, static_cast<int>(i / 5), static_cast<int>(i % 5));
    genres_.push_back(box);
  }
  auto* lower = new QFormLayout;
  lower->addRow(Label("紹介者ＩＤ", introducer_, this), introducer_);

  register_ = new QPushButton(QStringLiteral("登録"), this);
  register_->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("ｷｬﾝｾﾙ"), this);
  auto* help = new QPushButton(QStringLiteral("ヘルプ"), this);
  auto* network = new QPushButton(QStringLiteral("ネットワーク設定"), this);
  for (QPushButton* b : {register_, cancel, help, network}) b->setAccessibleName(b->text());
  connect(register_, &QPushButton::clicked, this, &RegistrationForm::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(help, &QPushButton::clicked, this,
          [] { QDesktopServices::openUrl(QUrl(QString::fromLatin1(kHelpPage))); });
  connect(network, &QPushButton::clicked, this, [this] {
    if (network_settings_) network_settings_(this, {});
  });
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(help);
  buttons->addWidget(network);
  buttons->addStretch();
  buttons->addWidget(register_);
  buttons->addWidget(cancel);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(heading);
  layout->addLayout(form);
  layout->addWidget(genre_box);
  layout->addLayout(lower);
  layout->addLayout(buttons);

  // Stored values are shown when changing a registration or when the users folder can't be
  // created.
  if (change_ || !store_->CanCreateUsersFolder()) FillFromProfile();
  // The user name and password are always set to fixed values and disabled, overwriting anything
  // FillFromProfile put there; the mail field takes the focus instead.
  user_->setText(QString::fromLatin1(kFixedUserName));
  password_->setText(QString::fromLatin1(kFixedPassword));
  password_check_->setText(QString::fromLatin1(kFixedPassword));
  for (QLineEdit* fixed : {user_, password_, password_check_}) fixed->setEnabled(false);
  mail_->setFocus();
}

void RegistrationForm::FillFromProfile() {
  const ProfileStore& s = *store_;
  mail_->setText(Q(s.GetField(kFieldMail)));
  introducer_->setText(Q(s.GetField(kFieldIntroducer)));
  // Eight consecutive field numbers starting at kFieldFamilyName map one to one onto hidden_.
  for (int i = 0; i < 8; ++i) hidden_[i]->setText(Q(s.GetField(kFieldFamilyName + i)));
  const int prefecture = prefecture_->findText(Q(s.GetField(kFieldPrefecture)));
  if (prefecture >= 0) prefecture_->setCurrentIndex(prefecture);
  const std::string sex = s.GetField(kFieldSex);
  // M selects the second entry and F the first; any other value leaves the list as it was.
  if (sex == "M") sex_->setCurrentIndex(1);
  if (sex == "F") sex_->setCurrentIndex(0);
  const int year = year_->findText(Q(s.GetField(kFieldBirthYear)));
  // Month and day are restored only when the year is found in the list.
  if (year >= 0) {
    year_->setCurrentIndex(year);
    const int month = month_->findText(Q(s.GetField(kFieldBirthMonth)));
    if (month >= 0) month_->setCurrentIndex(month);
    const int day = day_->findText(Q(s.GetField(kFieldBirthDay)));
    if (day >= 0) day_->setCurrentIndex(day);
  }
  const std::string flags = s.GetField(kFieldGenres);
  // One character per genre, Y meaning checked; a shorter string leaves the remaining boxes as
  // they were.
  for (size_t i = 0; i < genres_.size() && i < flags.size(); ++i) {
    genres_[i]->setChecked(flags[i] == 'Y');
  }
  html_mail_->setChecked(s.GetField(kFieldHtmlMail) == "1");
}

void RegistrationForm::CopyToProfile() {
  ProfileStore& s = *store_;
  s.SetField(kFieldUserName, S(user_->text()));
  s.SetField(kFieldPassword, S(password_->text()));
  s.SetField(kFieldMail, S(mail_->text()));
  s.SetField(kFieldPrefecture, S(prefecture_->currentText()));
  s.SetField(kFieldIntroducer, S(introducer_->text()));
  for (int i = 0; i < 8; ++i) s.SetField(kFieldFamilyName + i, S(hidden_[i]->text()));
  const std::string year = S(year_->currentText());
  // A year list with no selection gives empty text, which is stored as 1.
  s.SetField(kFieldBirthYear, year.empty() ? "1" : year);
  s.SetField(kFieldBirthMonth, S(month_->currentText()));
  s.SetField(kFieldBirthDay, S(day_->currentText()));
  const QString sex = sex_->currentText();
  // The shown text maps to M or F, and anything else to U.
  s.SetField(kFieldSex, sex == QStringLiteral("男性") ? "M" : sex == QStringLiteral("女性") ? "F" : "U");
  s.SetField(kFieldHtmlMail, html_mail_->isChecked() ? "1" : "0");
  std::string flags;
  // The genre string is rebuilt from every box in order: NYN… with the first box now checked
  // becomes YYN….
  for (QCheckBox* box : genres_) flags += box->isChecked() ? 'Y' : 'N';
  s.SetField(kFieldGenres, flags);
}

void RegistrationForm::accept() {
  // The controls are copied before validation, so the profile holds the typed values even when
  // validation fails and the form stays open.
  CopyToProfile();
  const std::string messages = ValidateRegistration(store_->profile());
  if (!messages.empty()) {
    ShowError(messages);
    return;
  }
  if (!Register()) return;
  // The profile is saved only after a successful exchange, which has already stored the client ID
  // in it.
  if (!store_->Save()) {
    ShowError("ユーザー情報を保存できません");
    return;
  }
  platform::WriteProfileString(program_folder_ + "qb7win.ini", "User", "LastUser",
                               store_->GetField(kFieldUserName));
  std::string skin;
  InstallDefaultSkin(program_folder_ + "default.dll", store_->UserFolder(), &skin);
  // A change leaves the selected user and tabs alone. Only a new registration selects the user and
  // creates the first tab; a failure to create the tab is reported but still closes the form.
  if (!change_ && store_->SelectUser(store_->GetField(kFieldUserName))) {
    QB7Ptr<QB7Cryptogram> crypt;
    QB7CreateClassObject(nullptr, "QB7Cryptogram", crypt.out_void());
    std::string tab;
    if (CreateFirstTab(program_folder_, store_->TabFolder(), store_->GetField(kFieldClientId),
                       crypt.get(), &tab) == FirstTabResult::kFailed) {
      ShowError("失敗");
    }
  }
  QDialog::accept();
}

int32_t RegistrationForm::CallService(const std::string& record, std::string* client_id,
                                      std::string* material) {
  // The service writes the new client ID into this buffer, which starts from the stored ID; a
  // stored ID longer than 511 bytes is cut by snprintf.
  char id[512] = {};
  const std::string current = store_->GetField(kFieldClientId);
  std::snprintf(id, sizeof id, "%s", current.c_str());
  cancel_requested_ = false;
  // The form is disabled while Pump processes events, so its buttons can't start a second exchange
  // meanwhile.
  setEnabled(false);
  ProgressDialog progress(&cancel_requested_, this);
  progress.show();
  pumping_form = this;
  QB7Malloc* key = nullptr;
  const int32_t result =
      CQB7Online::RegisterClient(record.c_str(), change_, id, sizeof id, &key, &Pump, 0);
  pumping_form = nullptr;
  progress.hide();
  setEnabled(true);
  if (key) {
    // Key material is kept only on success, but the returned buffer is destroyed whenever the
    // service gave one.
    if (result == 0) material->assign(static_cast<const char*>(key->GetData()), key->GetSize());
    key->Destroy();
  }
  *client_id = id;
  return result;
}

bool RegistrationForm::StoreRegistration(const std::string& client_id,
                                         const std::string& material) {
  // Key material readable by the user only, and never half-written.
  const std::string users = store_->UsersFolder();
  // The key goes into the users folder entry that FindEntryIgnoringCase returns for
  // kDefaultUserName.
  const std::string folder = users + FindEntryIgnoringCase(users, kDefaultUserName) + "/";
  if (!platform::CreateDirectory(users) || !platform::CreateDirectory(folder)) return false;
  platform::File file;
  std::string temporary;
  // Renaming only after a flushed write keeps SslData.dat from holding a partial key; the
  // temporary file is removed on any failure.
  if (!platform::CreateWorkFile(folder, "tmp", platform::kModeReadWrite, &file, &temporary)) {
    return false;
  }
  const bool written =
      file.Write(material.data(), static_cast<uint32_t>(material.size())) && file.Flush();
  file.Close();
  if (!written || !platform::RenameFile(temporary, folder + "SslData.dat")) {
    platform::RemoveFile(temporary);
    return false;
  }
  // The client ID enters the profile only after the key file is in place.
  store_->SetField(kFieldClientId, client_id);
  return true;
}

bool RegistrationForm::Register() {
  std::string file_text;
  platform::ReadWholeFile(program_folder_ + "introducer.id", &file_text);
  // The introducer typed on the form and the one read from introducer.id are reconciled by
  // ChooseIntroducer.
  const std::string introducer = ChooseIntroducer(store_->GetField(kFieldIntroducer), file_text);
  const std::string record = BuildRegistrationRecord(store_->profile(), introducer);
  std::string client_id;
  std::string material;
  int32_t result = CallService(record, &client_id, &material);
  // A positive result other than a cancel counts as a network failure. The network settings
  // callback is offered with the failure text, and the exchange is tried once more only if that
  // callback is accepted.
  if (result > 0 && result != kCancelled) {
    if (!network_settings_ || !network_settings_(this, kNetworkFailureText)) return false;
    result = CallService(record, &client_id, &material);
    if (result > 0 && result != kCancelled) {
      ShowError(kNetworkFailedAgain);
      return false;
    }
  }
  // A cancel returns quietly, without a message, in either sign.
  if (result == kCancelled || result == -kCancelled) return false;
  // Any other negative result shows the server-busy message.
  if (result < 0) {
    ShowError(kServerBusy);
    return false;
  }
  if (!StoreRegistration(client_id, material)) {
    ShowError("ユーザー情報を保存できません");
    return false;
  }
  return true;
}

}  // namespace ovalin
