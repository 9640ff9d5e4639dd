/*
 * Checks that PostOnlineNotification, called on a worker thread, hands events to the object given
 * to SetOnlineReceiver as posted events. The events are handled on the application thread in the
 * order they were posted. Clearing the receiver stops delivery. Receiver records the kind, the
 * argument and the handling thread of each event.
 */
#include "gui/online_events.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <thread>
#include <vector>

namespace ovalin {
namespace {

class Receiver : public QObject {
 public:
  struct Seen {
    enumQB7Online kind;
    int32_t argument;
    QThread* thread;
  };
  std::vector<Seen> seen;

 protected:
  // Events of other types are ignored, so only OnlineEvent instances are recorded.
  void customEvent(QEvent* event) override {
    if (event->type() != OnlineEvent::Type()) return;
    auto* online = static_cast<OnlineEvent*>(event);
    seen.push_back({online->kind(), online->argument(), QThread::currentThread()});
  }
};

TEST(OnlineEventsTest, NotificationsFromAWorkerArriveOnTheGuiThread) {
  Receiver receiver;
  SetOnlineReceiver(&receiver);
  std::thread worker([] {
    PostOnlineNotification(QB7ONLINE_YSU, 0, 0);
    PostOnlineNotification(QB7ONLINE_LOGIN, 1, 0);
  });
  worker.join();
  EXPECT_TRUE(receiver.seen.empty());  // posted, never delivered on the worker
  // sendPostedEvents delivers the queued events on the calling thread, which here is the
  // application thread.
  QCoreApplication::sendPostedEvents(&receiver);
  ASSERT_EQ(receiver.seen.size(), 2u);
  EXPECT_EQ(receiver.seen[0].kind, QB7ONLINE_YSU);
  EXPECT_EQ(receiver.seen[1].kind, QB7ONLINE_LOGIN);
  EXPECT_EQ(receiver.seen[1].argument, 1);
  for (const auto& seen : receiver.seen) EXPECT_EQ(seen.thread, QCoreApplication::instance()->thread());
  SetOnlineReceiver(nullptr);
}

TEST(OnlineEventsTest, AClearedReceiverGetsNothingMore) {
  Receiver receiver;
  SetOnlineReceiver(&receiver);
  SetOnlineReceiver(nullptr);
  std::thread worker([] { PostOnlineNotification(QB7ONLINE_YSD, 0, 0); });
  worker.join();
  // All pending events are flushed, and none of them reaches the cleared receiver.
  QCoreApplication::sendPostedEvents();
  EXPECT_TRUE(receiver.seen.empty());
}

}  // namespace
}  // namespace ovalin
