#pragma once
// The per-thread stack of running message loops, shared by the loop and the windows that
// receive WM_QUIT. Internal to the platform library.
namespace platform {

class MessageLoopControl {
 public:
  // Ends the innermost loop running on this thread, or the next one to start.
  static void QuitInnermost(int exitCode);
};

}  // namespace platform
