#include "platform/messages/SessionEnd.h"

#include "platform/messages/MessageLoop.h"

#include <QSocketNotifier>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace platform {
namespace {

int g_pipe[2] = {-1, -1};
std::atomic<HWND> g_window{0};
QSocketNotifier* g_notifier = nullptr;  // lives as long as the process

// Only async-signal-safe work here: the main thread's notifier does the rest.
void OnSignal(int signal) {
  const char byte = static_cast<char>(signal);
  const int saved = errno;
  (void)!write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void SessionEnd::EndSession(HWND window) {
  SendMessage(window, WM_QUERYENDSESSION, 0, 0);
  SendMessage(window, WM_ENDSESSION, 1, 0);
  MessageLoop::PostQuit(0);
}

bool SessionEnd::Install(HWND window) {
  g_window = window;
  if (g_pipe[0] >= 0) return true;
  if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  // Signals may come at any time until the end.
  g_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read);
  QObject::connect(g_notifier, &QSocketNotifier::activated, [] {
    char bytes[16];
    while (read(g_pipe[0], bytes, sizeof bytes) > 0) {
    }
    static bool ended = false;
    if (!ended && IsWindow(g_window)) {
      ended = true;
      EndSession(g_window);
    }
  });
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
  return true;
}

}  // namespace platform
