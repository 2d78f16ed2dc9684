#pragma once
// The message loop of a thread: runs until WM_QUIT (PostQuitMessage, or WM_QUIT posted to
// any window of the thread) and returns the quit code. Works on the main thread and on
// any other thread, each with its own loop. A thread other than the main one must be a
// platform::Thread: only those carry what sockets and timers need.
#include "platform/WinTypes.h"

#include <functional>

namespace platform {

class MessageLoop {
 public:
  static int Run();
  // PostQuitMessage: queued behind the messages already posted to this thread, so they
  // are handled first. A quit posted before the loop runs ends it as soon as it starts.
  static void PostQuit(int exitCode);
  // A nested wait: serves this thread's messages until `done` holds (asked before the first
  // pass and after each) or limitMs have passed; whether `done` held. A WM_QUIT met on the
  // way ends the loop waited inside, once this wait is over.
  static bool RunUntil(const std::function<bool()>& done, DWORD limitMs);
};

}  // namespace platform
