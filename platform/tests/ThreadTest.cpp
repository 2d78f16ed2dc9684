/*
 * Tests that a Thread runs its own message loop with its own timers, that a Thread handed to
 * Thread::DeleteWhenEnded from inside its body is deleted only after the body returns and on the
 * thread that created it, and that MessageLoop::RunUntil serves messages until its condition holds
 * or its limit passes. A window belongs to the thread that constructs it, so its WindowProc sees
 * posted messages and timer ticks only while that thread is inside Run or RunUntil.
 */
#include "platform/messages/MessageLoop.h"
#include "platform/messages/Thread.h"
#include "platform/messages/Window.h"

#include "platform/tests/support/EventPump.h"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace platform;

namespace {

constexpr UINT kRecord = WM_USER + 1;
constexpr UINT_PTR kTimer = 5;
// Bounds every wait on another thread, so a loop that never ends fails the test instead of hanging
// it.
constexpr auto kLimit = std::chrono::seconds(20);

// Ends its thread's loop at the first timer tick.
class QuitOnTimerWindow : public Window {
 public:
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM, bool&) override {
    // Only the tick of timer kTimer ends the loop; the 17 becomes the return value of
    // MessageLoop::Run on that thread, which the first test checks.
    if (message == WM_TIMER && wParam == kTimer) MessageLoop::PostQuit(17);
    return 0;
  }
};

class RecordingWindow : public Window {
 public:
  LRESULT WindowProc(UINT message, WPARAM, LPARAM lParam, bool&) override {
    // lParam carries the posted value, so seen keeps the order in which the loop served the
    // messages.
    if (message == kRecord) seen.push_back(static_cast<int>(lParam));
    return 0;
  }
  std::vector<int> seen;
};

TEST(Thread, RunsAMessageLoopWithTimersOfItsOwn) {
  std::promise<int> ended;
  auto code = ended.get_future();
  // The window and its timer are made inside the body so that they belong to the new thread; the
  // promise carries Run's return value back to the test thread.
  std::unique_ptr<Thread> thread = Thread::Create([&ended] {
    QuitOnTimerWindow window;
    window.SetTimer(kTimer, 1);
    ended.set_value(MessageLoop::Run());
  });
  ASSERT_TRUE(thread);
  thread->Start();
  ASSERT_EQ(code.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(code.get(), 17);
  thread->Wait();
}

// What a given-up thread's body holds; it records where and when it goes.
struct Witness {
  std::atomic<bool>* bodyReturned;
  std::atomic<bool>* destroyed;
  std::atomic<bool>* destroyedAfterBody;
  std::thread::id* destroyedOn;
  // Reads bodyReturned before anything else, so destroyedAfterBody tells whether the body had
  // finished when the lambda holding this Witness was destroyed; destroyed is set last, after the
  // other two writes.
  ~Witness() {
    *destroyedAfterBody = bodyReturned->load();
    *destroyedOn = std::this_thread::get_id();
    *destroyed = true;
  }
};

TEST(Thread, GivenUpFromInsideItIsDeletedOnlyAfterItEndsOnItsCreatorsThread) {
  std::atomic<bool> bodyReturned{false}, destroyed{false}, destroyedAfterBody{false};
  std::thread::id destroyedOn;
  std::shared_ptr<Witness> witness(new Witness{&bodyReturned, &destroyed, &destroyedAfterBody, &destroyedOn});
  std::mutex lock;
  std::unique_ptr<Thread> self;
  // The lambda holds witness by value, so the Witness lives exactly as long as the Thread that
  // stores the lambda.
  std::unique_ptr<Thread> thread = Thread::Create([witness, &lock, &self, &bodyReturned] {
    {
      // The test holds the same lock while it moves the Thread into self and starts it, so the
      // body always finds self filled and hands over the only owner.
      std::lock_guard<std::mutex> guard(lock);
      Thread::DeleteWhenEnded(std::move(self));
    }
    // Still running: a deletion that does not wait for the end would come now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bodyReturned = true;
  });
  ASSERT_TRUE(thread);
  // Drops the test's reference, leaving the lambda's copy as the last one.
  witness.reset();
  {
    std::lock_guard<std::mutex> guard(lock);
    self = std::move(thread);
    self->Start();
  }
  // Pumps this thread's events, since the deletion is expected to run here and can only run while
  // this thread serves them.
  ASSERT_TRUE(PumpEventsUntil([&] { return destroyed.load(); }, kLimit));
  EXPECT_TRUE(destroyedAfterBody);
  EXPECT_EQ(destroyedOn, std::this_thread::get_id());
}

TEST(MessageLoop, RunUntilServesMessagesUntilTheConditionHolds) {
  RecordingWindow window;
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(PostMessage(window.Handle(), kRecord, 0, i));
  // All three messages are posted before RunUntil starts, and they are served in the order they
  // were posted.
  EXPECT_TRUE(MessageLoop::RunUntil([&] { return window.seen.size() == 3; }, 20000));
  EXPECT_EQ(window.seen, (std::vector<int>{1, 2, 3}));
}

TEST(MessageLoop, RunUntilWakesForMessagesFromOtherThreads) {
  RecordingWindow window;
  std::thread poster([handle = window.Handle()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    PostMessage(handle, kRecord, 0, 9);
  });
  // The message arrives about 20 ms later from another thread; RunUntil must wake for it instead
  // of sleeping out its limit.
  EXPECT_TRUE(MessageLoop::RunUntil([&] { return !window.seen.empty(); }, 20000));
  poster.join();
}

TEST(MessageLoop, RunUntilGivesUpAtTheLimitHavingServedWhatCame) {
  RecordingWindow window;
  ASSERT_TRUE(PostMessage(window.Handle(), kRecord, 0, 4));
  // The condition never holds, so RunUntil returns false after about 30 ms, yet message 4, already
  // queued, is still served.
  EXPECT_FALSE(MessageLoop::RunUntil([] { return false; }, 30));
  EXPECT_EQ(window.seen, (std::vector<int>{4}));
}

TEST(MessageLoop, RunUntilAConditionAlreadyTrueReturnsAtOnce) {
  // Even with a limit of 0 the result is true, so a condition that already holds counts without
  // any waiting.
  EXPECT_TRUE(MessageLoop::RunUntil([] { return true; }, 0));
}

}  // namespace
