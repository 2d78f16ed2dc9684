#pragma once
// The message loop of a thread: runs until WM_QUIT (PostQuitMessage, or WM_QUIT posted to
// any window of the thread) and returns the quit code. Works on the main thread and on
// any other thread, each with its own loop. A thread other than the main one must be a
// QThread (QThread::create): only those carry what sockets and timers need.
namespace platform {

class MessageLoop {
 public:
  static int Run();
  // PostQuitMessage: queued behind the messages already posted to this thread, so they
  // are handled first. A quit posted before the loop runs ends it as soon as it starts.
  static void PostQuit(int exitCode);
};

}  // namespace platform
