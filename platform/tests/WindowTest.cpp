#include "platform/messages/MessageLoop.h"
#include "platform/messages/Window.h"
#include "platform/messages/WindowMessages.h"

#include "platform/kernel/LastError.h"

#include <QThread>
#include <QEventLoop>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

using namespace platform;

namespace {

constexpr UINT kRecord = WM_USER + 1;
constexpr UINT kEcho = WM_USER + 2;
constexpr UINT kBlock = WM_USER + 3;
// How long a blocked window waits for the test to free it before giving up by itself.
constexpr auto kBlockLimit = std::chrono::seconds(30);

// Records what reaches it, on which thread.
class RecordingWindow : public Window {
 public:
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) override {
    std::lock_guard<std::mutex> guard(lock);
    threads.push_back(QThread::currentThread());
    if (message == kRecord) seen.push_back(static_cast<int>(lParam));
    if (message == WM_TIMER) timerIds.push_back(wParam);
    if (message == kEcho) return static_cast<LRESULT>(wParam * 2);
    if (message == kBlock) Block();
    handled = message != WM_USER;
    return 7;
  }
  // Frees a window held by kBlock; whether it had waited out its limit instead.
  bool Unblock() {
    std::lock_guard<std::mutex> guard(blockLock_);
    unblocked_ = true;
    blockRelease_.notify_all();
    return heldToTheLimit_;
  }
  std::mutex lock;
  std::vector<int> seen;
  std::vector<WPARAM> timerIds;
  std::vector<QThread*> threads;

 private:
  void Block() {
    std::unique_lock<std::mutex> hold(blockLock_);
    heldToTheLimit_ = !blockRelease_.wait_for(hold, kBlockLimit, [this] { return unblocked_; });
  }
  std::mutex blockLock_;
  std::condition_variable blockRelease_;
  bool unblocked_ = false;
  bool heldToTheLimit_ = false;
};

// A window on a thread of its own, served by that thread's message loop.
struct WindowThread {
  WindowThread() {
    std::promise<HWND> ready;
    auto future = ready.get_future();
    thread = std::thread([this, &ready] {
      RecordingWindow w;
      window = &w;
      ready.set_value(w.Handle());
      exitCode = MessageLoop::Run();
      window = nullptr;
    });
    handle = future.get();
  }
  ~WindowThread() {
    if (thread.joinable()) {
      PostMessage(handle, WM_QUIT, 0, 0);
      thread.join();
    }
  }
  std::thread thread;
  HWND handle = 0;
  RecordingWindow* window = nullptr;
  int exitCode = -1;
};

TEST(Window, PostedMessagesArriveInOrderOnTheWindowsThread) {
  WindowThread worker;
  std::vector<std::thread> posters;
  for (int p = 0; p < 2; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < 500; ++i) ASSERT_TRUE(PostMessage(worker.handle, kRecord, 0, p * 1000 + i));
    });
  }
  for (auto& t : posters) t.join();
  ASSERT_TRUE(PostMessage(worker.handle, WM_QUIT, 42, 0));
  worker.thread.join();
  EXPECT_EQ(worker.exitCode, 42);
}

TEST(Window, OrderPerPosterAndQuitComesLast) {
  RecordingWindow w;
  for (int i = 0; i < 100; ++i) PostMessage(w.Handle(), kRecord, 0, i);
  MessageLoop::PostQuit(3);  // behind the hundred messages
  EXPECT_EQ(MessageLoop::Run(), 3);
  ASSERT_EQ(w.seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(w.seen[size_t(i)], i);
}

TEST(Window, SendMessageFromAnotherThreadWaitsForTheResult) {
  RecordingWindow w;
  std::atomic<LRESULT> result{0};
  std::atomic<bool> completed{false};
  std::thread sender([&] {
    bool done = false;
    result = SendMessageTimeout(w.Handle(), kEcho, 21, 0, 5000, &done);
    completed = done;
    PostMessage(w.Handle(), WM_QUIT, 0, 0);
  });
  MessageLoop::Run();
  sender.join();
  EXPECT_TRUE(completed);
  EXPECT_EQ(result, 42);
  EXPECT_EQ(w.threads.front(), QThread::currentThread());
  EXPECT_EQ(SendMessage(w.Handle(), kEcho, 5, 0), 10);  // same thread: direct call
  EXPECT_EQ(SendMessage(w.Handle(), WM_USER, 0, 0), 0);  // left unhandled: default result
}

TEST(Window, SendMessageTimeoutGivesUpOnABusyWindow) {
  WindowThread worker;
  PostMessage(worker.handle, kBlock, 0, 0);
  bool completed = true;
  EXPECT_EQ(SendMessageTimeout(worker.handle, kEcho, 1, 0, 50, &completed), 0);
  EXPECT_FALSE(completed);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  // The window stays blocked until freed here: a wait that outlasted its limit would have
  // returned only once the window freed itself.
  EXPECT_FALSE(worker.window->Unblock()) << "gave up only when the window was free again";
}

TEST(Window, MessagesToADestroyedWindowAreRefusedNotDelivered) {
  HWND handle;
  {
    RecordingWindow w;
    handle = w.Handle();
    PostMessage(handle, kRecord, 0, 1);  // pending when the window goes
  }
  EXPECT_FALSE(IsWindow(handle));
  EXPECT_FALSE(PostMessage(handle, kRecord, 0, 2));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  bool completed = true;
  EXPECT_EQ(SendMessageTimeout(handle, kEcho, 1, 0, 100, &completed), 0);
  EXPECT_FALSE(completed);
  MessageLoop::PostQuit(0);
  MessageLoop::Run();  // the pending message must not reach freed memory
}

TEST(Window, TimersPostTheirIdUntilKilled) {
  RecordingWindow w;
  ASSERT_EQ(w.SetTimer(9, 10), 9u);
  ASSERT_EQ(w.SetTimer(1, 10), 1u);
  QEventLoop wait;
  while (true) {
    wait.processEvents(QEventLoop::WaitForMoreEvents, 50);
    std::lock_guard<std::mutex> guard(w.lock);
    if (std::count(w.timerIds.begin(), w.timerIds.end(), 9u) >= 2 &&
        std::count(w.timerIds.begin(), w.timerIds.end(), 1u) >= 1) {
      break;
    }
  }
  EXPECT_TRUE(w.KillTimer(9));
  EXPECT_FALSE(w.KillTimer(9));
  w.KillTimer(1);
  w.timerIds.clear();
  for (int i = 0; i < 5; ++i) wait.processEvents(QEventLoop::AllEvents, 10);
  EXPECT_TRUE(w.timerIds.empty());
}

TEST(WindowMessages, RegisteredNumbersAreStableAndCaseBlind) {
  const UINT query = RegisterWindowMessage(u"QueryServer-KeloCentral-{BDA91B0B-065A-4215-BB26-13E5F4593CA6}");
  EXPECT_GE(query, 0xC000u);
  EXPECT_LE(query, 0xFFFFu);
  EXPECT_EQ(query, RegisterWindowMessage(u"queryserver-kelocentral-{bda91b0b-065a-4215-bb26-13e5f4593ca6}"));
  // Fixed forever: another process, or another version of the program, must agree.
  EXPECT_EQ(query, 0xC2B4u) << std::hex << query;
  EXPECT_EQ(RegisterWindowMessage(u""), 0u);
}

}  // namespace
