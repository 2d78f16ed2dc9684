#pragma once
// A thread able to run a message loop (MessageLoop::Run) with windows, timers and sockets
// of its own. Created on one thread, which alone starts, waits for and deletes it.
#include <functional>
#include <memory>

namespace platform {

class Thread {
 public:
  // A thread that will run `body` once started; null when it could not be made.
  static std::unique_ptr<Thread> Create(std::function<void()> body);
  virtual ~Thread() = default;  // only once the thread has ended (Wait) or never started

  virtual void Start() = 0;
  // Returns once the body has returned and the thread has ended.
  virtual void Wait() = 0;
  // Gives the thread up: it is deleted on its creator's thread once it has ended. Callable
  // from the thread itself, whose body may still be running.
  static void DeleteWhenEnded(std::unique_ptr<Thread> thread);

 protected:
  Thread() = default;
  virtual void DeleteLater() = 0;
};

}  // namespace platform
