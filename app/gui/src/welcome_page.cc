/*
 * Shows the first of the two registration pages. The next button accepts and cancel rejects, so
 * the caller decides from the exec result whether to go on to the form.
 */
#include "gui/welcome_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace ovalin {

WelcomePage::WelcomePage(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Ovalinユーザー登録"));
  setAccessibleName(windowTitle());
  auto* heading = new QLabel(QStringLiteral("Ovalinユーザー登録 (1/2)"), this);
  heading->setAccessibleName(heading->text());
  QFont font = heading->font();
  font.setBold(true);
  heading->setFont(font);
  auto* greeting = new QLabel(
      QStringLiteral("Ovalin Folder をご利用いただくには、ユーザー登録が必要です。\n"
                     "「次へ」を押して、登録フォームにお進みください。"),
      this);
  greeting->setWordWrap(true);
  greeting->setAccessibleName(QStringLiteral("ごあいさつ"));
  // The ampersand makes N the mnemonic, so Alt+N presses the button; the accessible name leaves it
  // out.
  auto* next = new QPushButton(QStringLiteral("次へ(&N)"), this);
  next->setAccessibleName(QStringLiteral("次へ"));
  next->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("キャンセル"), this);
  cancel->setAccessibleName(cancel->text());
  connect(next, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(next);
  buttons->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(heading);
  // Stretch factor 1 gives the greeting any extra height, keeping the buttons at the bottom.
  layout->addWidget(greeting, 1);
  layout->addLayout(buttons);
  setTabOrder(next, cancel);
  next->setFocus();
  resize(440, 260);
}

}  // namespace ovalin
