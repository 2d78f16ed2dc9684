#pragma once
// Windows and their messages over Qt, which stays out of sight of this header's users. A
// window lives on the thread that created it; messages posted to it are delivered on that
// thread, first in first out, and handled by its window procedure. Other threads and
// objects hold a window only by its handle, which stops naming anything once the window is
// destroyed, so a late message to a destroyed window is dropped instead of reaching freed
// memory.
#include "platform/WinTypes.h"

#include <functional>
#include <map>
#include <memory>

namespace platform {

using HWND = uintptr_t;  // 0 names no window

class WindowObject;

class Window {
 public:
  Window();
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  HWND Handle() const { return handle_; }

  // The window procedure. `handled` arrives true; a handler that leaves the message to
  // default processing sets it false (the result is then 0).
  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) = 0;

  // SetTimer/KillTimer: WM_TIMER with the timer id as wParam every `elapseMs`. Setting an
  // id that runs restarts it. Called on the window's own thread.
  UINT_PTR SetTimer(UINT_PTR id, UINT elapseMs);
  bool KillTimer(UINT_PTR id);
  // Whether the timer is set; asked on the window's own thread.
  bool IsTimerSetForTesting(UINT_PTR id) const { return timers_.count(id) != 0; }

  // Answers a message from another process. Runs on the endpoint's thread, not the window's,
  // so that a busy window still answers: it may read only state that is fixed or atomic.
  // Remote callers pass plain numbers, never pointers; a message left unanswered (false)
  // gets 0. WM_COPYDATA never comes here: its block is rebuilt and queued to the window.
  virtual bool AnswerRemoteMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) const {
    (void)message, (void)wParam, (void)lParam, (void)result;
    return false;
  }

  // Runs the window procedure now, on the calling thread (the window's own).
  LRESULT Dispatch(UINT message, WPARAM wParam, LPARAM lParam, bool* handled = nullptr);

 private:
  friend class WindowObject;
  // A timer fired on the window's thread: WM_TIMER for the timer with this Qt id.
  void OnTimer(int qtId);

  HWND handle_;
  std::unique_ptr<WindowObject> object_;  // receives the window's events on its thread
  std::map<UINT_PTR, int> timers_;        // our timer id → Qt timer id
};

// PostMessage: queues the message for the window's thread and returns at once. False with
// ERROR_INVALID_WINDOW_HANDLE when the handle names no window.
bool PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Queues a call for the window's thread, in order with its posted messages; a window
// destroyed first drops it unrun. False with ERROR_INVALID_WINDOW_HANDLE when the handle
// names no window.
bool PostCall(HWND window, std::function<void()> call);

// SendMessage: runs the window procedure and returns its result. From another thread the
// caller waits until the window's thread has handled it; 0 when the handle names no
// window, or (with a limit) when the limit ran out (*completed false).
LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT SendMessageTimeout(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                           UINT timeoutMs, bool* completed);

bool IsWindow(HWND window);

}  // namespace platform
