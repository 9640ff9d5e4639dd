// One running program per user: the first start listens on a local socket in the user's private
// working folder; a later start connects, asks the first to come to the front, and ends.
#ifndef OVALIN_APP_GUI_SINGLE_INSTANCE_H_
#define OVALIN_APP_GUI_SINGLE_INSTANCE_H_

#include <QObject>
#include <QString>

class QLocalServer;

namespace ovalin {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // `server_name` is a full socket path (DefaultServerName() for the program).
  explicit SingleInstance(QString server_name, QObject* parent = nullptr);
  ~SingleInstance() override;

  // True when this process is now the only one; false when another answered (and was asked to
  // come to the front) or no socket could be made. A socket left by a crashed start is
  // replaced.
  bool Claim();
  bool AnotherAnswered() const { return another_answered_; }

  // The socket in the user's private working folder; "" when there is none.
  static QString DefaultServerName();

 signals:
  // A later start asked this one to come to the front.
  void activationRequested();

 private:
  void OnConnection();

  QString server_name_;
  QLocalServer* server_ = nullptr;
  bool another_answered_ = false;
};

}  // namespace ovalin

#endif  // OVALIN_APP_GUI_SINGLE_INSTANCE_H_
