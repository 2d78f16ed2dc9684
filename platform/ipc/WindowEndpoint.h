#pragma once
// Makes a window reachable from other processes of the same user, the way any top-level
// window answers SendMessageTimeoutW and WM_COPYDATA on Windows: it listens on a local
// socket in the per-user runtime folder (mode 0700, so no other account can reach it) and
// runs each request through the window procedure on the window's thread. A window whose
// thread is busy answers late, and callers give up after their own time limit.
#include "platform/messages/Window.h"

#include <memory>
#include <string>

class QLocalServer;

namespace platform {

class WindowEndpoint {
 public:
  // Publishes the window; the endpoint must be created and destroyed on its thread.
  explicit WindowEndpoint(Window* window);
  ~WindowEndpoint();
  WindowEndpoint(const WindowEndpoint&) = delete;
  WindowEndpoint& operator=(const WindowEndpoint&) = delete;

  bool IsListening() const;
  const std::string& SocketPath() const { return path_; }

  // The folder where endpoints are published.
  static std::string Folder();

 private:
  Window* window_;
  std::string path_;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace platform
