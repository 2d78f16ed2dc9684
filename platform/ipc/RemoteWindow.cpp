/*
 * The client side of the window endpoint protocol: it lists endpoint sockets in the runtime folder
 * and sends one header-plus-data request for one 8-byte reply. Each call opens a fresh
 * non-blocking Unix socket, so every wait goes through poll against one deadline computed from the
 * caller's timeout. The error left on failure tells whether the request may have reached the other
 * window.
 */
#include "platform/ipc/RemoteWindow.h"

#include "platform/ipc/EndpointProtocol.h"
#include "platform/ipc/WindowEndpoint.h"
#include "platform/kernel/LastError.h"

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  // Truncated toward zero: 0.9 ms left gives 0, which makes poll return at once.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, RemainingMs(deadline));
    // Any event counts, errors and hang-ups included; the send or recv that follows reports them.
    if (r > 0) return true;
    if (r == 0) return false;
    // EINTR retries with the time that is left; any other poll error counts as failure.
    if (errno != EINTR) return false;
  }
}

// One request and its 8-byte reply, all within the deadline. A failure before the request
// was sent whole cannot have reached the window (ERROR_CONNECTION_REFUSED); one after it may
// have (ERROR_TIMEOUT).
bool Exchange(const std::string& path, const std::string& request, Clock::time_point deadline, LRESULT* result) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path too long for sun_path is refused before a socket is made.
  const int fd = path.size() < sizeof(address.sun_path)
                     ? socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)
                     : -1;
  if (fd < 0) {
    SetLastError(ERROR_CONNECTION_REFUSED);
    return false;
  }
  // address was zeroed and the path is shorter than sun_path, so the copied name stays terminated.
  std::copy(path.begin(), path.end(), address.sun_path);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
            (errno == EINPROGRESS && WaitFor(fd, POLLOUT, deadline));
  for (size_t sent = 0; ok && sent < request.size();) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      ok = WaitFor(fd, POLLOUT, deadline);
    } else {
      ok = false;
    }
  }
  // Captured here because the reply loop below reuses ok.
  const bool requestSent = ok;
  int64_t reply = 0;
  size_t got = 0;
  while (ok && got < sizeof reply) {
    const ssize_t n = recv(fd, reinterpret_cast<char*>(&reply) + got, sizeof reply - got, 0);
    if (n > 0) {
      got += size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      ok = WaitFor(fd, POLLIN, deadline);
    } else {
      ok = false;  // closed without an answer
    }
  }
  close(fd);
  if (!ok) {
    // Connect failures and short sends give ERROR_CONNECTION_REFUSED; a stall or a close while
    // waiting for the reply gives ERROR_TIMEOUT.
    SetLastError(requestSent ? ERROR_TIMEOUT : ERROR_CONNECTION_REFUSED);
    return false;
  }
  // A null result lets a caller wait for the answer without keeping it.
  if (result) *result = static_cast<LRESULT>(reply);
  return true;
}

bool ParseName(const std::string& name, RemoteWindow* w) {
  unsigned long long handle = 0;
  int pid = 0;
  char tail[8] = {};
  // The name must read "<pid>-<hex handle>.sock": "123-1f.sock" gives pid 123, handle 0x1f and
  // tail "sock"; %7s stops at 7 characters, so a longer suffix fails the comparison.
  if (std::sscanf(name.c_str(), "%d-%llx.%7s", &pid, &handle, tail) != 3 || std::string(tail) != "sock") {
    return false;
  }
  w->pid = pid;
  w->handle = handle;
  // The fields are written even when the pid is not positive; the caller then skips the entry.
  return pid > 0;
}

}  // namespace

std::vector<RemoteWindow> RemoteWindows::Enumerate() {
  std::vector<RemoteWindow> windows;
  const std::string folder = WindowEndpoint::Folder();
  // An unusable runtime folder yields no windows rather than an error.
  DIR* dir = folder.empty() ? nullptr : opendir(folder.c_str());
  if (!dir) return windows;
  while (const dirent* entry = readdir(dir)) {
    RemoteWindow w;
    // ".", ".." and unrelated files fail to parse and are skipped.
    if (!ParseName(entry->d_name, &w)) continue;
    w.socketPath = folder + "/" + entry->d_name;
    // Signal 0 only probes the process; EPERM means it exists under another account and the entry
    // is kept, and only ESRCH counts as dead.
    if (kill(w.pid, 0) != 0 && errno == ESRCH) {
      unlink(w.socketPath.c_str());  // left behind by a process that was killed
      continue;
    }
    windows.push_back(std::move(w));
  }
  closedir(dir);
  return windows;
}

bool RemoteWindows::SendMessageTimeout(const RemoteWindow& window, UINT message, WPARAM wParam, LPARAM lParam,
                                       UINT timeoutMs, LRESULT* result) {
  endpoint::Header h;
  h.kind = endpoint::kKindMessage;
  h.message = message;
  h.wParam = wParam;
  h.lParam = lParam;
  // A plain message has no body, so cbData stays 0.
  return Exchange(window.socketPath, endpoint::Encode(h, nullptr),
                  Clock::now() + std::chrono::milliseconds(timeoutMs), result);
}

bool RemoteWindows::SendCopyData(const RemoteWindow& window, const COPYDATASTRUCT& block, UINT timeoutMs,
                                 LRESULT* result) {
  // Checked here so that an oversized or null block fails without touching the socket; the server
  // drops anything over kMaxCopyData unanswered.
  if (block.cbData > endpoint::kMaxCopyData || (block.cbData && !block.lpData)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  endpoint::Header h;
  h.kind = endpoint::kKindCopyData;
  h.message = WM_COPYDATA;
  h.dwData = block.dwData;
  h.cbData = block.cbData;
  return Exchange(window.socketPath, endpoint::Encode(h, block.lpData),
                  Clock::now() + std::chrono::milliseconds(timeoutMs), result);
}

}  // namespace platform
