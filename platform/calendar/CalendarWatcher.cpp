/*
 * Watches the folder that holds one file through inotify and runs a callback on a worker thread
 * when a close-after-write or move-in event names that file. Start clears any earlier watch, opens
 * the inotify and eventfd descriptors, then starts Run. Stop signals the eventfd, joins the thread
 * and only then closes both descriptors, so Run never polls a closed descriptor.
 */
#include "platform/calendar/CalendarWatcher.h"

#include "platform/kernel/LastError.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {
constexpr uint32_t kChangeMask = IN_CLOSE_WRITE | IN_MOVED_TO;
constexpr size_t kEventBuffer = 64 * 1024;

// "/cal/a.ics" gives folder "/cal" and name "a.ics"; "/a.ics" gives "/" and "a.ics"; a bare
// "a.ics" gives "." and "a.ics".
void SplitPath(const std::string& file, std::string* folder, std::string* name) {
  const size_t slash = file.rfind('/');
  *folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
  *name = slash == std::string::npos ? file : file.substr(slash + 1);
}
}  // namespace

CalendarWatcher::~CalendarWatcher() { Stop(); }

HRESULT CalendarWatcher::Start(const std::string& file, Changed changed) {
  Stop();
  std::string folder;
  SplitPath(file, &folder, &name_);
  changed_ = std::move(changed);
  inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (inotify_ < 0 || wake_ < 0 || inotify_add_watch(inotify_, folder.c_str(), kChangeMask) < 0) {
    // An errno of 0 would map to S_OK, which is why E_FAIL is the fallback below.
    const HRESULT hr = HRESULT_FROM_WIN32(Win32FromErrno(errno));
    Stop();
    return FAILED(hr) ? hr : E_FAIL;
  }
  thread_ = std::thread(&CalendarWatcher::Run, this);
  return S_OK;
}

void CalendarWatcher::Stop() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0) {
      // The thread also ends when the descriptor closes; nothing more to do.
    }
    thread_.join();
  }
  if (inotify_ >= 0) close(inotify_);
  if (wake_ >= 0) close(wake_);
  inotify_ = wake_ = -1;
}

void CalendarWatcher::Run() {
  alignas(inotify_event) char buffer[kEventBuffer];
  pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake descriptor is checked before any read, so Stop ends the loop even while events are
    // still waiting.
    if (fds[1].revents != 0) return;
    const ssize_t length = read(inotify_, buffer, sizeof buffer);
    if (length <= 0) continue;
    bool ours = false;
    // Records vary in length: each is the fixed header plus len bytes of name. Events without a
    // name concern the folder itself and never match. The callback runs once per read, however
    // many records name the file.
    for (ssize_t offset = 0; offset < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      if (event->len > 0 && name_ == event->name) ours = true;
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    if (ours && changed_) changed_();
  }
}

}  // namespace platform
