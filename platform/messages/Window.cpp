/*
 * Maps window handles to Qt objects through a locked global registry and delivers every message,
 * call and send as a Qt event posted to the window's WindowObject, which Qt hands to the window's
 * thread. WindowObject::event unpacks the three kinds, quitting the innermost loop for WM_QUIT,
 * and finishes sends through state shared with the waiting sender. Timer ids map to Qt timer ids.
 */
#include "platform/messages/Window.h"

#include "platform/kernel/LastError.h"
#include "platform/messages/MessageLoop.h"
#include "platform/messages/MessageLoopControl.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <QTimerEvent>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace platform {
namespace {

// Each event kind gets its own Qt type, registered once on first use.
QEvent::Type MessageEventType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

QEvent::Type SendEventType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

QEvent::Type CallEventType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

struct CallEvent : QEvent {
  explicit CallEvent(std::function<void()> c) : QEvent(CallEventType()), call(std::move(c)) {}
  std::function<void()> call;
};

struct MessageEvent : QEvent {
  MessageEvent(UINT m, WPARAM w, LPARAM l) : QEvent(MessageEventType()), message(m), wParam(w), lParam(l) {}
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

// What a waiting SendMessage caller and the window's thread share.
struct SendState {
  std::mutex lock;
  std::condition_variable done;
  // finished releases the waiting sender; completed tells whether the window procedure actually
  // ran.
  bool finished = false;
  bool completed = false;
  LRESULT result = 0;

  void Finish(bool ran, LRESULT r) {
    std::lock_guard<std::mutex> guard(lock);
    // Only the first Finish counts: the handled event's destructor calls Finish(false, 0)
    // afterwards and must not overwrite the result.
    if (finished) return;
    finished = true;
    completed = ran;
    result = r;
    done.notify_all();
  }
};

struct SendEvent : MessageEvent {
  SendEvent(UINT m, WPARAM w, LPARAM l, std::shared_ptr<SendState> s) : MessageEvent(m, w, l), state(std::move(s)) {
    // Replaces the posted-message type set by MessageEvent, so WindowObject::event treats it as a
    // send.
    t = SendEventType();
  }
  // A window destroyed before it handled the message releases the caller too.
  ~SendEvent() override { state->Finish(false, 0); }
  // Shared, since a sender that times out returns while this event may still be queued.
  std::shared_ptr<SendState> state;
};

}  // namespace

// The Qt side of a window: it belongs to the window's thread, so Qt delivers the window's
// events and timers there.
class WindowObject : public QObject {
 public:
  explicit WindowObject(Window* window) : window_(window) {}
  Window* Owner() const { return window_; }

 protected:
  bool event(QEvent* e) override;
  void timerEvent(QTimerEvent* e) override { window_->OnTimer(e->timerId()); }

 private:
  Window* window_;
};

namespace {

std::mutex g_windowsLock;
std::unordered_map<HWND, WindowObject*> g_windows;
HWND g_nextHandle = 0x10000;

}  // namespace

// The WindowObject is created on the constructing thread, which gives it that thread's affinity,
// and it is registered only once it exists.
Window::Window() : object_(std::make_unique<WindowObject>(this)) {
  std::lock_guard<std::mutex> guard(g_windowsLock);
  handle_ = g_nextHandle;
  // Stepping by 2 from 0x10000 keeps every handle nonzero and hands each window a fresh one.
  g_nextHandle += 2;
  g_windows[handle_] = object_.get();
}

// After the entry is erased, object_ is destroyed, and Qt drops the events still queued to it; a
// dropped SendEvent releases its sender.
Window::~Window() {
  std::lock_guard<std::mutex> guard(g_windowsLock);
  g_windows.erase(handle_);
}

UINT_PTR Window::SetTimer(UINT_PTR id, UINT elapseMs) {
  // Killing first makes resetting a running id replace its Qt timer; if startTimer then fails (0),
  // the id is left unset.
  KillTimer(id);
  const int qtId = object_->startTimer(std::chrono::milliseconds(elapseMs));
  if (qtId == 0) return 0;
  timers_[id] = qtId;
  return id;
}

bool Window::KillTimer(UINT_PTR id) {
  const auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  object_->killTimer(it->second);
  timers_.erase(it);
  return true;
}

LRESULT Window::Dispatch(UINT message, WPARAM wParam, LPARAM lParam, bool* handled) {
  bool wasHandled = true;
  LRESULT result = WindowProc(message, wParam, lParam, wasHandled);
  // An unhandled message yields 0 whatever the procedure returned.
  if (!wasHandled) result = 0;
  if (handled) *handled = wasHandled;
  return result;
}

bool WindowObject::event(QEvent* e) {
  if (e->type() == MessageEventType()) {
    auto* m = static_cast<MessageEvent*>(e);
    if (m->message == WM_QUIT) {
      MessageLoopControl::QuitInnermost(static_cast<int>(m->wParam));
    } else {
      window_->Dispatch(m->message, m->wParam, m->lParam);
    }
    return true;
  }
  if (e->type() == CallEventType()) {
    static_cast<CallEvent*>(e)->call();
    return true;
  }
  if (e->type() == SendEventType()) {
    auto* s = static_cast<SendEvent*>(e);
    s->state->Finish(true, window_->Dispatch(s->message, s->wParam, s->lParam));
    return true;
  }
  return QObject::event(e);
}

void Window::OnTimer(int qtId) {
  for (const auto& [id, running] : timers_) {
    if (running == qtId) {
      Dispatch(WM_TIMER, id, 0);
      return;
    }
  }
}

bool PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Posting while still holding the lock keeps the WindowObject alive, since the window's
  // destructor erases its entry under this lock before the object goes.
  std::lock_guard<std::mutex> guard(g_windowsLock);
  const auto it = g_windows.find(window);
  if (it == g_windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  QCoreApplication::postEvent(it->second, new MessageEvent(message, wParam, lParam));
  return true;
}

bool PostCall(HWND window, std::function<void()> call) {
  std::lock_guard<std::mutex> guard(g_windowsLock);
  const auto it = g_windows.find(window);
  if (it == g_windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  QCoreApplication::postEvent(it->second, new CallEvent(std::move(call)));
  return true;
}

LRESULT SendMessageTimeout(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT timeoutMs,
                           bool* completed) {
  if (completed) *completed = false;
  Window* local = nullptr;
  auto state = std::make_shared<SendState>();
  {
    std::lock_guard<std::mutex> guard(g_windowsLock);
    const auto it = g_windows.find(window);
    if (it == g_windows.end()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    // A send on the window's own thread calls the procedure directly; posting and waiting would
    // block the thread that must handle it.
    if (it->second->thread() == QThread::currentThread()) {
      local = it->second->Owner();  // only this thread could destroy it, so it outlives the lock
    } else {
      QCoreApplication::postEvent(it->second, new SendEvent(message, wParam, lParam, state));
    }
  }
  if (local) {
    if (completed) *completed = true;
    return local->Dispatch(message, wParam, lParam);
  }
  std::unique_lock<std::mutex> wait(state->lock);
  // UINT(-1) waits with no limit; on a timeout the event stays queued and may still run, its
  // result unseen.
  if (timeoutMs == UINT(-1)) {
    state->done.wait(wait, [&] { return state->finished; });
  } else if (!state->done.wait_for(wait, std::chrono::milliseconds(timeoutMs), [&] { return state->finished; })) {
    SetLastError(ERROR_TIMEOUT);
    return 0;
  }
  // A window destroyed before handling the send leaves completed false and the result 0.
  if (completed) *completed = state->completed;
  return state->result;
}

LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return SendMessageTimeout(window, message, wParam, lParam, UINT(-1), nullptr);
}

bool IsWindow(HWND window) {
  std::lock_guard<std::mutex> guard(g_windowsLock);
  return g_windows.count(window) != 0;
}

}  // namespace platform
