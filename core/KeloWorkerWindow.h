#pragma once
// A worker driven entirely by messages: T derives from CKeloWorkerWindow<T> and is at the
// same time a hidden window. Requests to it are messages posted to that window, handled
// strictly one after another in posting order on the worker's thread, whose only work is
// its message loop. A worker can also live on the creating thread, served by that
// thread's own loop.
#include "core/TraceFrame.h"
#include "core/TraceLog.h"
#include "platform/messages/MessageLoop.h"
#include "platform/messages/Thread.h"
#include "platform/messages/Window.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

template <typename T>
class CKeloWorkerWindow : public platform::Window {
 public:
  // How long creating waits for the thread's window, and destroying for the thread's end.
  static constexpr std::chrono::milliseconds kStartLimit{10000};
  static constexpr std::chrono::milliseconds kStopLimit{10000};

  // The new worker, or null when it could not be made (E_FAIL for a thread that did not
  // start in time, E_OUTOFMEMORY for a failed allocation; both traced).
  static T* CreateWorkerWindow(bool threaded) {
    HRESULT hr = S_OK;
    CTraceFrame frame(&hr);
    if (!threaded) {
      T* worker = new (std::nothrow) T;
      if (!worker) {
        TraceAllocationFailed();
        hr = E_OUTOFMEMORY;
      }
      return worker;
    }
    auto launch = std::make_shared<Launch>();
    // The thread holds the launch until it is deleted; the launch holds the thread until
    // it has ended or been given up.
    launch->thread = platform::Thread::Create([launch] { ThreadLaunch(launch); });
    if (!launch->thread) {
      hr = E_FAIL;
      return nullptr;
    }
    launch->thread->Start();
    std::unique_lock<std::mutex> wait(launch->lock);
    if (!launch->changed.wait_for(wait, kStartLimit, [&] { return launch->started || launch->ended; })) {
      // Whatever starts late finds itself abandoned and ends on its own.
      launch->abandoned = true;
      hr = E_FAIL;
      return nullptr;
    }
    if (!launch->worker) {
      wait.unlock();
      launch->thread->Wait();
      launch->thread.reset();
      hr = E_OUTOFMEMORY;
      return nullptr;
    }
    return launch->worker;
  }

  // Stops and deletes a worker. A threaded worker ends its loop and deletes itself on its
  // own thread; this waits for that at most kStopLimit and then carries on without it.
  static HRESULT DestroyWorkerWindow(T* worker) {
    HRESULT hr = S_OK;
    CTraceFrame frame(&hr);
    if (!worker) return hr = E_POINTER;
    std::shared_ptr<Launch> launch = worker->launch_;
    if (!launch) {
      delete worker;
      return hr;
    }
    platform::PostMessage(worker->Handle(), WM_QUIT, 0, 0);
    std::unique_lock<std::mutex> wait(launch->lock);
    if (launch->changed.wait_for(wait, stopLimit_, [&] { return launch->ended; })) {
      wait.unlock();
      launch->thread->Wait();
      launch->thread.reset();
    } else {
      hr = S_FALSE;  // still busy: the thread ends and cleans up after itself later
      launch->abandoned = true;
    }
    return hr;
  }

  bool IsThreaded() const { return launch_ != nullptr; }

  // Lets a test see a busy worker abandoned without waiting the full limit.
  static void SetStopLimitForTesting(std::chrono::milliseconds limit) { stopLimit_ = limit; }

 protected:
  CKeloWorkerWindow() = default;

 private:
  // What the creating thread and the worker's thread share.
  struct Launch {
    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    bool ended = false;
    bool abandoned = false;
    T* worker = nullptr;
    std::unique_ptr<platform::Thread> thread;
  };

  static void ThreadLaunch(const std::shared_ptr<Launch>& launch) {
    T* worker = new (std::nothrow) T;
    if (!worker) TraceAllocationFailed();
    {
      std::lock_guard<std::mutex> guard(launch->lock);
      if (launch->abandoned || !worker) {
        delete worker;
        launch->ended = true;
        launch->changed.notify_all();
        if (launch->abandoned) platform::Thread::DeleteWhenEnded(std::move(launch->thread));
        return;
      }
      worker->launch_ = launch;
      launch->worker = worker;
      launch->started = true;
      launch->changed.notify_all();
    }
    platform::MessageLoop::Run();
    delete worker;  // the window goes with the thread that owns it
    std::lock_guard<std::mutex> guard(launch->lock);
    launch->ended = true;
    launch->changed.notify_all();
    if (launch->abandoned) platform::Thread::DeleteWhenEnded(std::move(launch->thread));
  }

  std::shared_ptr<Launch> launch_;
  static inline std::chrono::milliseconds stopLimit_ = kStopLimit;
};
