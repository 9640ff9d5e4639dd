/*
 * Edits the proxy and dial-up settings kept in one settings file. The constructor builds the
 * controls and fills them from LoadNetworkSettings, and UpdateEnabled keeps the proxy fields in
 * step with the proxy box. accept reads every control back, checks the result and writes it only
 * when the check passes. Dial-up entry names come from the lister passed in, and stored text
 * passes between CP932 and Qt strings through Q and S.
 */
#include "gui/network_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "gui/message_boxes.h"
#include "netsettings/network_settings.h"
#include "platform/text.h"

namespace ovalin {
namespace {

constexpr char kHelpPage[] = "https://ovalin.example.jp/help/network.html";
constexpr size_t kMaxEntries = 18;

// Settings text is held as CP932; Q and S convert it to and from Qt strings through UTF-8, and
// characters with no counterpart are lost rather than reported.
QString Q(const std::string& cp932) {
  return QString::fromStdString(platform::Cp932ToUtf8Lossy(cp932));
}
std::string S(const QString& text) { return platform::Utf8ToCp932Lossy(text.toStdString()); }

// Sets the accessible name and hands the same widget back, so creation, naming and assignment fit
// in one expression.
template <typename W>
W* Named(W* widget, const QString& name) {
  widget->setAccessibleName(name);
  return widget;
}

}  // namespace

const char kNetworkDialogMenuText[] =
    "企業や学校等のファイアウォール内で Ovalin Folder を使用する場合には、プロキシサーバーの設定が必要と"
    "なります\n普段使用しているブラウザのプロキシ設定を参照してプロキシサーバーの設定をおこなってくだ"
    "さい。";

NetworkDialog::NetworkDialog(std::string settings, const std::string& text, EntryLister entries,
                             QWidget* parent)
    : QDialog(parent), settings_(std::move(settings)) {
  setWindowTitle(QStringLiteral("設定"));
  setAccessibleName(QStringLiteral("ネットワーク設定"));
  // The explanation is taken as UTF-8, unlike the settings fields, which go through Q.
  auto* explanation = new QLabel(QString::fromStdString(text), this);
  explanation->setWordWrap(true);
  explanation->setAccessibleName(QStringLiteral("説明"));

  proxy_ = new QCheckBox(QStringLiteral("プロキシサーバを使用する"), this);
  address_ = Named(new QLineEdit(this), QStringLiteral("アドレス"));
  port_ = Named(new QLineEdit(this), QStringLiteral("ポート"));
  // Digits only, as the field of the system; the range is the OK's check.
  port_->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), port_));
  port_->setMaxLength(10);
  no_cache_ = new QCheckBox(QStringLiteral("プロキシのキャッシュを使用しない"), this);
  no_cache_->hide();  // hidden in the shipped layout; its value is kept
  for (QCheckBox* box : {proxy_, no_cache_}) box->setAccessibleName(box->text());
  auto* proxy_form = new QFormLayout;
  auto* address_label = new QLabel(QStringLiteral("アドレス："), this);
  address_label->setBuddy(address_);
  auto* port_label = new QLabel(QStringLiteral("ポート："), this);
  port_label->setBuddy(port_);
  proxy_form->addRow(address_label, address_);
  proxy_form->addRow(port_label, port_);

  dialup_group_ = new QGroupBox(QStringLiteral("ダイアルアップ"), this);
  dialup_group_->setAccessibleName(dialup_group_->title());
  dialup_ = Named(new QCheckBox(QStringLiteral("ダイアルアップを有効にする"), dialup_group_),
                  QStringLiteral("ダイアルアップを有効にする"));
  entry_ = Named(new QComboBox(dialup_group_), QStringLiteral("エントリ"));
  user_ = Named(new QLineEdit(dialup_group_), QStringLiteral("ユーザ名"));
  password_ = Named(new QLineEdit(dialup_group_), QStringLiteral("パスワード"));
  password_->setEchoMode(QLineEdit::Password);
  auto* dial_form = new QFormLayout(dialup_group_);
  dial_form->addRow(dialup_);
  dial_form->addRow(QStringLiteral("エントリ："), entry_);
  dial_form->addRow(QStringLiteral("ユーザ名："), user_);
  dial_form->addRow(QStringLiteral("パスワード："), password_);
  dial_form->addRow(new QLabel(QStringLiteral("ダイアルアップ設定は次回起動時に有効になります"),
                               dialup_group_));

  ok_ = Named(new QPushButton(QStringLiteral("OK"), this), QStringLiteral("OK"));
  ok_->setDefault(true);
  auto* cancel = Named(new QPushButton(QStringLiteral("ｷｬﾝｾﾙ"), this), QStringLiteral("ｷｬﾝｾﾙ"));
  auto* help = Named(new QPushButton(QStringLiteral("ヘルプ"), this), QStringLiteral("ヘルプ"));
  // OK goes to the overriding accept, which may keep the dialog open; cancel closes it without
  // saving.
  connect(ok_, &QPushButton::clicked, this, &NetworkDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(help, &QPushButton::clicked, this,
          [] { QDesktopServices::openUrl(QUrl(QString::fromLatin1(kHelpPage))); });
  connect(proxy_, &QCheckBox::toggled, this, &NetworkDialog::UpdateEnabled);
  connect(dialup_, &QCheckBox::toggled, this, &NetworkDialog::UpdateEnabled);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(help);
  buttons->addStretch();
  buttons->addWidget(ok_);
  buttons->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(explanation);
  layout->addWidget(proxy_);
  layout->addLayout(proxy_form);
  layout->addWidget(no_cache_);
  layout->addWidget(dialup_group_);
  layout->addLayout(buttons);

  const NetworkSettings s = LoadNetworkSettings(settings_);
  proxy_->setChecked(s.proxy);
  address_->setText(Q(s.address));
  port_->setText(Q(s.port));
  no_cache_->setChecked(s.no_cache);
  dialup_->setChecked(s.dialup);
  user_->setText(Q(s.user));
  password_->setText(Q(s.password));
  std::vector<std::string> names = entries ? entries() : std::vector<std::string>();
  // Only the first kMaxEntries names are offered: a lister returning 25 names leaves 18 in the
  // list.
  if (names.size() > kMaxEntries) names.resize(kMaxEntries);
  for (const std::string& name : names) entry_->addItem(Q(name));
  // findText gives -1 for a stored entry that is no longer listed, and index -1 leaves the list
  // with no selection.
  entry_->setCurrentIndex(entry_->findText(Q(s.entry)));
  // Without entries (no NetworkManager) dial-up cannot be set up: the group stays off.
  dialup_group_->setEnabled(!names.empty());
  // Called explicitly because setChecked emits toggled only when the state changes, so an
  // unchecked proxy box would otherwise leave the proxy fields enabled.
  UpdateEnabled();
}

void NetworkDialog::UpdateEnabled() {
  // The address, port and hidden cache box are usable only while the proxy box is checked; their
  // values stay as typed either way.
  for (QWidget* w : {static_cast<QWidget*>(address_), static_cast<QWidget*>(port_),
                     static_cast<QWidget*>(no_cache_)}) {
    w->setEnabled(proxy_->isChecked());
  }
}

void NetworkDialog::accept() {
  NetworkSettings s;
  s.proxy = proxy_->isChecked();
  s.address = S(address_->text());
  s.port = S(port_->text());
  s.no_cache = no_cache_->isChecked();
  s.dialup = dialup_->isChecked();
  s.user = S(user_->text());
  s.password = S(password_->text());
  // No selection stores an empty entry.
  s.entry = entry_->currentIndex() >= 0 ? S(entry_->currentText()) : std::string();
  // Nothing is saved unless the check passes, so a refused entry leaves the settings file as it
  // was.
  const NetworkSettingsProblem problem = CheckNetworkSettings(s);
  if (problem != NetworkSettingsProblem::kNone) {
    // Only the address problem moves the focus; the field is selected so the next typing replaces
    // it.
    if (problem == NetworkSettingsProblem::kAddressNotAscii) {
      address_->setFocus();
      address_->selectAll();
    }
    ShowError(NetworkSettingsMessage(problem));
    return;
  }
  if (!SaveNetworkSettings(settings_, s)) {
    ShowError("設定を保存できません");
    return;
  }
  // The dialog closes only after a successful save; every failure above returns with the dialog
  // still open.
  QDialog::accept();
}

}  // namespace ovalin
