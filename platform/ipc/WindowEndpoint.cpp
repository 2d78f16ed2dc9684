#include "platform/ipc/WindowEndpoint.h"

#include "platform/folders/KnownFolders.h"
#include "platform/ipc/EndpointServer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>

namespace platform {
namespace {

// A burst of later starts queues up here while the endpoint's thread serves earlier ones.
constexpr int kListenQueue = SOMAXCONN;

// A listening socket at path that only this user may reach, or -1.
int Listen(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return -1;
  std::copy(path.begin(), path.end(), address.sun_path);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // A file of this name belongs to a dead process that had our process id.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || listen(fd, kListenQueue) != 0) {
    close(fd);
    unlink(path.c_str());
    return -1;
  }
  return fd;
}

}  // namespace

std::string WindowEndpoint::Folder() {
  const std::string runtime = KnownFolders::UserRuntime();
  if (runtime.empty()) return {};
  const std::string folder = runtime + "/windows";
  return KnownFolders::CreateFolders(folder, 0700) ? folder : std::string();
}

WindowEndpoint::WindowEndpoint(Window* window) {
  const std::string folder = Folder();
  if (folder.empty()) return;
  char name[64];
  std::snprintf(name, sizeof name, "/%d-%llx.sock", int(getpid()),
                static_cast<unsigned long long>(window->Handle()));
  path_ = folder + name;
  const int fd = Listen(path_);
  if (fd >= 0) server_ = std::make_unique<EndpointServer>(window, fd);
}

WindowEndpoint::~WindowEndpoint() {
  if (server_) {
    unlink(path_.c_str());
    server_.reset();
  }
}

bool WindowEndpoint::IsListening() const { return server_ != nullptr; }

}  // namespace platform
