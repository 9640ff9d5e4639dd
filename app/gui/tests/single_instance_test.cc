/*
 * Tests how SingleInstance claims a name. A first holder claims it, and a later one fails, reports
 * that another answered, and makes the first emit activationRequested once. An empty file left at
 * the path with no listener is taken over. The name is free again once its holder is destroyed.
 */
#include "gui/single_instance.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "test_support/files.h"

namespace ovalin {
namespace {

TEST(SingleInstanceTest, ALaterStartAsksTheFirstToComeToTheFront) {
  test_support::TempFolder temp("instance");
  const QString name = QString::fromStdString(temp.Child("instance"));
  SingleInstance first(name);
  ASSERT_TRUE(first.Claim());
  // No one held the name yet, so nothing answered.
  EXPECT_FALSE(first.AnotherAnswered());
  QSignalSpy raised(&first, &SingleInstance::activationRequested);

  SingleInstance second(name);
  EXPECT_FALSE(second.Claim());
  EXPECT_TRUE(second.AnotherAnswered());
  // wait spins the event loop so that first can accept the connection from second.
  EXPECT_TRUE(raised.wait(2000));
  EXPECT_EQ(raised.count(), 1);
}

TEST(SingleInstanceTest, ASocketLeftByACrashIsTakenOver) {
  test_support::TempFolder temp("instance");
  const std::string path = temp.Child("instance");
  ASSERT_TRUE(test_support::WriteTextFile(path, ""));  // nobody listens there
  SingleInstance first(QString::fromStdString(path));
  EXPECT_TRUE(first.Claim());
  EXPECT_FALSE(first.AnotherAnswered());
}

TEST(SingleInstanceTest, TheSocketIsFreeAgainOnceTheFirstEnds) {
  test_support::TempFolder temp("instance");
  const QString name = QString::fromStdString(temp.Child("instance"));
  {
    SingleInstance first(name);
    ASSERT_TRUE(first.Claim());
  }
  SingleInstance next(name);
  EXPECT_TRUE(next.Claim());
}

}  // namespace
}  // namespace ovalin
