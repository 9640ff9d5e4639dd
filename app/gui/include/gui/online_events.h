// The session's notifications reach the GUI thread as posted events: the session calls back on
// its worker thread, where no widget may be touched and nothing may wait on the GUI.
#ifndef OVALIN_APP_GUI_ONLINE_EVENTS_H_
#define OVALIN_APP_GUI_ONLINE_EVENTS_H_

#include <QEvent>
#include <QObject>

#include "online/qb7_online.h"

namespace ovalin {

class OnlineEvent : public QEvent {
 public:
  OnlineEvent(enumQB7Online kind, int32_t argument)
      : QEvent(Type()), kind_(kind), argument_(argument) {}
  static QEvent::Type Type();
  enumQB7Online kind() const { return kind_; }
  int32_t argument() const { return argument_; }

 private:
  enumQB7Online kind_;
  int32_t argument_;
};

// The object that receives OnlineEvents (null: none). Set and cleared on the GUI thread while
// no session runs.
void SetOnlineReceiver(QObject* receiver);
// The callback handed to the session: posts an OnlineEvent to the receiver; never blocks.
void PostOnlineNotification(enumQB7Online kind, int32_t argument, int32_t user_data);

}  // namespace ovalin

#endif  // OVALIN_APP_GUI_ONLINE_EVENTS_H_
