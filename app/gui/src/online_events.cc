/*
 * Carries online notifications from any thread to one QObject. SetOnlineReceiver sets or clears
 * the target, and PostOnlineNotification posts an OnlineEvent to it under the same mutex, dropping
 * the notification when no target is set.
 */
#include "gui/online_events.h"

#include <QCoreApplication>
#include <mutex>

namespace ovalin {
namespace {

std::mutex receiver_mutex;
QObject* receiver = nullptr;  // cleared before the receiver goes

}  // namespace

QEvent::Type OnlineEvent::Type() {
  // Registered once, on first use; the static keeps every later call returning the same type.
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

void SetOnlineReceiver(QObject* object) {
  std::lock_guard<std::mutex> lock(receiver_mutex);
  receiver = object;
}

void PostOnlineNotification(enumQB7Online kind, int32_t argument, int32_t /*user_data*/) {
  std::lock_guard<std::mutex> lock(receiver_mutex);
  if (receiver) QCoreApplication::postEvent(receiver, new OnlineEvent(kind, argument));
}

}  // namespace ovalin
