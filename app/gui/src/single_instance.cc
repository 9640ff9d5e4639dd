/*
 * Lets one process per server name run. Claim either hands a raise request to a process already
 * listening and gives way, or becomes the listener itself. Once listening, each raise message
 * received makes the object emit activationRequested.
 */
#include "gui/single_instance.h"

#include <QLocalServer>
#include <QLocalSocket>

#include "platform/work_folder.h"

namespace ovalin {
namespace {

constexpr char kRaiseRequest[] = "raise\n";
constexpr int kConnectTimeoutMs = 500;

}  // namespace

SingleInstance::SingleInstance(QString server_name, QObject* parent)
    : QObject(parent), server_name_(std::move(server_name)) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::DefaultServerName() {
  const std::string folder = platform::PrivateWorkFolder();
  // No private work folder gives an empty name, and Claim then refuses.
  if (folder.empty()) return {};
  return QString::fromStdString(folder + "instance");
}

bool SingleInstance::Claim() {
  if (server_name_.isEmpty()) return false;
  QLocalSocket probe;
  probe.connectToServer(server_name_);
  // A live listener answers within the timeout; the request is then written, flushed for up to the
  // same time, and the probe is closed.
  if (probe.waitForConnected(kConnectTimeoutMs)) {
    probe.write(kRaiseRequest);
    probe.waitForBytesWritten(kConnectTimeoutMs);
    probe.disconnectFromServer();
    another_answered_ = true;
    return false;
  }
  // Nobody answers: a socket file left behind by a start that crashed.
  QLocalServer::removeServer(server_name_);
  server_ = new QLocalServer(this);
  // Only the same user may connect.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(server_name_)) return false;
  connect(server_, &QLocalServer::newConnection, this, &SingleInstance::OnConnection);
  return true;
}

void SingleInstance::OnConnection() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    // Each connection frees itself once the peer disconnects.
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      if (socket->readAll().startsWith("raise")) emit activationRequested();
    });
  }
}

}  // namespace ovalin
