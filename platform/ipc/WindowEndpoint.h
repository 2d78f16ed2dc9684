#pragma once
// Makes a window reachable from other processes of the same user, the way any top-level
// window answers SendMessageTimeoutW and WM_COPYDATA on Windows: it listens on a local
// socket in the per-user runtime folder (mode 0700, so no other account can reach it).
// The endpoint serves requests on its own thread, so a window whose thread is busy still
// answers: a remote message is answered by the window's AnswerRemoteMessage on the
// endpoint's thread, and a copy-data block is copied there and queued to the window's
// thread, where the window procedure receives it as WM_COPYDATA.
#include "platform/messages/Window.h"

#include <memory>
#include <string>

namespace platform {

class EndpointServer;

class WindowEndpoint {
 public:
  // Publishes the window. The endpoint must be destroyed before the window; its
  // destructor stops the endpoint's thread.
  explicit WindowEndpoint(Window* window);
  ~WindowEndpoint();
  WindowEndpoint(const WindowEndpoint&) = delete;
  WindowEndpoint& operator=(const WindowEndpoint&) = delete;

  bool IsListening() const;
  const std::string& SocketPath() const { return path_; }

  // The folder where endpoints are published.
  static std::string Folder();

 private:
  std::string path_;
  std::unique_ptr<EndpointServer> server_;
};

}  // namespace platform
