/*
 * Routes the platform layer's message boxes to Qt. InstallQtMessageBoxes registers QtMessageBox as
 * the platform hook. ShowMessage converts UTF-8 text to CP932 and sends it through that hook.
 * QtMessageBox converts the text back and shows the box on the GUI thread, either directly or,
 * from any other thread, by queueing it there.
 */
#include "gui/message_boxes.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>

#include "platform/text.h"

namespace ovalin {
namespace {

QMessageBox::Icon IconOf(uint32_t style) {
  // Only the bits under 0xF0 choose the icon; any value not listed, zero included, gives no icon.
  switch (style & 0xF0) {
    case platform::kMessageBoxIconError: return QMessageBox::Critical;
    case platform::kMessageBoxIconWarning: return QMessageBox::Warning;
    case 0x20: return QMessageBox::Question;
    case 0x40: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
  }
}

void ShowOnGuiThread(const QString& text, const QString& caption, uint32_t style) {
  QMessageBox box(IconOf(style), caption, text, QMessageBox::Ok);
  box.setAccessibleName(caption);
  if (style & platform::kMessageBoxSystemModal) box.setWindowFlag(Qt::WindowStaysOnTopHint);
  box.exec();
}

int QtMessageBox(const char* text, const char* caption, uint32_t style) {
  const QString q_text = QString::fromStdString(platform::Cp932ToUtf8Lossy(text ? text : ""));
  const QString q_caption =
      QString::fromStdString(platform::Cp932ToUtf8Lossy(caption ? caption : ""));
  QCoreApplication* app = QCoreApplication::instance();
  // Without a Qt application nothing can be shown, so the call reports OK at once.
  if (!app) return platform::kMessageBoxAnswerOk;
  if (QThread::currentThread() == app->thread()) {
    ShowOnGuiThread(q_text, q_caption, style);
  } else {
    QMetaObject::invokeMethod(app, [q_text, q_caption, style] {
      ShowOnGuiThread(q_text, q_caption, style);
    }, Qt::QueuedConnection);
  }
  return platform::kMessageBoxAnswerOk;
}

}  // namespace

void InstallQtMessageBoxes() { platform::SetMessageBoxFunction(&QtMessageBox); }

int ShowMessage(std::string_view utf8, uint32_t style) {
  const std::string text = platform::Utf8ToCp932Lossy(utf8);
  return platform::MessageBox(text.c_str(), kAppCaption, style);
}

}  // namespace ovalin
