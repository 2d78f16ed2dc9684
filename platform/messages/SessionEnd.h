#pragma once
// The end of the desktop session as the program's windows see it: SIGTERM, SIGINT and
// SIGHUP (and the desktop's own log-out, through EndSession) arrive on the main thread as
// WM_QUERYENDSESSION and WM_ENDSESSION sent to one window, after which that thread's loop
// ends, so the program shuts down cleanly instead of being cut off.
#include "platform/messages/Window.h"

namespace platform {

class SessionEnd {
 public:
  // Routes the signals to the window; call on the window's (main) thread.
  static bool Install(HWND window);
  // Plays the session's end now.
  static void EndSession(HWND window);
};

}  // namespace platform
