#include "platform/ipc/WindowEndpoint.h"

#include "platform/folders/KnownFolders.h"
#include "platform/ipc/EndpointProtocol.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

namespace platform {
namespace {

// A client that connects and never completes its request is dropped after this.
constexpr int kRequestLimitMs = 5000;

// Answers one request once its bytes have all arrived; false while more are due.
bool AnswerIfComplete(Window* window, QLocalSocket* socket) {
  using namespace endpoint;
  if (socket->bytesAvailable() < qint64(sizeof(Header))) return false;
  Header h;
  socket->peek(reinterpret_cast<char*>(&h), sizeof h);
  if (h.magic != kMagic || (h.kind != kKindMessage && h.kind != kKindCopyData) || h.cbData > kMaxCopyData) {
    socket->abort();
    return true;
  }
  if (socket->bytesAvailable() < qint64(sizeof(Header) + h.cbData)) return false;
  socket->read(reinterpret_cast<char*>(&h), sizeof h);
  const QByteArray data = socket->read(h.cbData);
  LRESULT result = 0;
  if (h.kind == kKindCopyData) {
    COPYDATASTRUCT block;
    block.dwData = static_cast<ULONG_PTR>(h.dwData);
    block.cbData = h.cbData;
    block.lpData = data.constData();
    result = window->Dispatch(WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&block));
  } else if (window->AcceptsRemoteMessage(h.message)) {
    result = window->Dispatch(h.message, static_cast<WPARAM>(h.wParam), static_cast<LPARAM>(h.lParam));
  }
  const int64_t reply = result;
  socket->write(reinterpret_cast<const char*>(&reply), sizeof reply);
  socket->flush();
  socket->disconnectFromServer();
  return true;
}

}  // namespace

std::string WindowEndpoint::Folder() {
  const std::string runtime = KnownFolders::UserRuntime();
  if (runtime.empty()) return {};
  const std::string folder = runtime + "/windows";
  return KnownFolders::CreateFolders(folder, 0700) ? folder : std::string();
}

WindowEndpoint::WindowEndpoint(Window* window) : window_(window) {
  const std::string folder = Folder();
  if (folder.empty()) return;
  char name[64];
  std::snprintf(name, sizeof name, "/%d-%llx.sock", int(getpid()),
                static_cast<unsigned long long>(window->Handle()));
  path_ = folder + name;
  // A file of this name belongs to a dead process that had our process id.
  QLocalServer::removeServer(QString::fromStdString(path_));
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(QString::fromStdString(path_))) {
    server_.reset();
    return;
  }
  QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
        AnswerIfComplete(window_, socket);
      });
      QTimer::singleShot(kRequestLimitMs, socket, [socket] { socket->abort(); });
      AnswerIfComplete(window_, socket);
    }
  });
}

WindowEndpoint::~WindowEndpoint() {
  if (server_) {
    server_->close();
    unlink(path_.c_str());
  }
}

bool WindowEndpoint::IsListening() const { return server_ && server_->isListening(); }

}  // namespace platform
