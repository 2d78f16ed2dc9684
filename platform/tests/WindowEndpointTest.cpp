/*
 * Tests WindowEndpoint, which publishes a window as a Unix socket in WindowEndpoint::Folder(), and
 * RemoteWindows, which lists those sockets and sends messages and copy-data blocks through them.
 * Questions are answered through AnswerRemoteMessage even while the window's thread is busy.
 * Copy-data blocks are acknowledged at once but reach WindowProc as WM_COPYDATA only when the
 * window's thread serves its events. The remaining tests cover an endpoint that listens but never
 * replies, socket files left behind by dead processes, and malformed bytes written straight to a
 * socket.
 */
#include "platform/ipc/RemoteWindow.h"
#include "platform/ipc/WindowEndpoint.h"
#include "platform/messages/MessageLoop.h"

#include "platform/tests/support/ChildProcess.h"
#include "platform/tests/support/IsolatedEnvironment.h"

#include <QCoreApplication>
#include <QThread>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// kQuery is both the question and its answer, so a result equal to it shows that the reply came
// from AnswerRemoteMessage.
constexpr UINT kQuery = 0xC123;

class AnsweringWindow : public Window {
 public:
  // For any other message this returns false, and the remote caller still succeeds but gets 0, as
  // the WM_USER + 5 check shows; WindowProc is not consulted.
  bool AnswerRemoteMessage(UINT message, WPARAM, LPARAM, LRESULT* result) const override {
    if (message != kQuery) return false;
    *result = kQuery;
    return true;
  }
  LRESULT WindowProc(UINT message, WPARAM, LPARAM lParam, bool& handled) override {
    if (message == WM_USER + 5) return 99;  // never reached from outside
    // The data is kept as raw bytes of length cbData, so a UTF-16 line arrives as two bytes per
    // code unit.
    if (message == WM_COPYDATA) {
      const auto* block = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      // Locked because the test thread reads tags and copies while the endpoint's thread appends
      // to them.
      std::lock_guard<std::mutex> guard(lock);
      tags.push_back(block->dwData);
      const auto* p = static_cast<const char*>(block->lpData);
      copies.emplace_back(p, p + block->cbData);
      return 1;
    }
    // Every message other than WM_COPYDATA and WM_USER + 5 is reported as unhandled.
    handled = false;
    return 0;
  }
  size_t CopyCount() {
    std::lock_guard<std::mutex> guard(lock);
    return copies.size();
  }
  std::mutex lock;
  std::vector<ULONG_PTR> tags;
  std::vector<std::string> copies;
};

// A published window served by its own thread, as the running program's hub window is.
class EndpointThread {
 public:
  // The window and endpoint live on the QThread's stack. The constructor blocks on the promise, so
  // window_, handle_ and listening_ are all set before it returns, and ready is no longer used
  // once the loop runs.
  EndpointThread() {
    std::promise<void> ready;
    thread_.reset(QThread::create([this, &ready] {
      AnsweringWindow w;
      WindowEndpoint endpoint(&w);
      window_ = &w;
      handle_ = w.Handle();
      listening_ = endpoint.IsListening();
      ready.set_value();
      MessageLoop::Run();
    }));
    thread_->start();
    ready.get_future().wait();
  }
  ~EndpointThread() {
    // WM_QUIT ends Run on the window's thread, which then destroys the window and endpoint before
    // wait returns.
    PostMessage(handle_, WM_QUIT, 0, 0);
    thread_->wait();
  }
  AnsweringWindow* Window() { return window_; }
  bool Listening() const { return listening_; }

 private:
  std::unique_ptr<QThread> thread_;
  AnsweringWindow* window_ = nullptr;
  HWND handle_ = 0;
  bool listening_ = false;
};

// Listens like an endpoint but never answers: a hung program.
class HungEndpoint {
 public:
  // Binds and listens at the path but never accepts or reads, so a connect succeeds while the
  // reply never comes; ok_ holds whether both bind and listen worked.
  explicit HungEndpoint(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), a.sun_path);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 4) == 0;
  }
  ~HungEndpoint() { close(fd_); }
  bool ok_;

 private:
  int fd_;
};

TEST(WindowEndpoint, AnotherCallerReachesThePublishedWindow) {
  IsolatedEnvironment env;
  EndpointThread server;
  ASSERT_TRUE(server.Listening());
  // The single entry is this process's own endpoint, so its pid is ours.
  const auto windows = RemoteWindows::Enumerate();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].pid, getpid());

  LRESULT result = 0;
  ASSERT_TRUE(RemoteWindows::SendMessageTimeout(windows[0], kQuery, 0, 0, 200, &result));
  EXPECT_EQ(result, LRESULT(kQuery));
  // Locally WindowProc would return 99 for this message, but a remote caller gets 0, because only
  // AnswerRemoteMessage serves remote questions.
  ASSERT_TRUE(RemoteWindows::SendMessageTimeout(windows[0], WM_USER + 5, 0, 0, 200, &result));
  EXPECT_EQ(result, 0);

  const std::u16string line = u"-req kelo://send?x=\u00e9";
  const std::string empty;
  COPYDATASTRUCT blocks[2];
  blocks[0].dwData = kQuery;
  // cbData counts bytes: two per UTF-16 code unit.
  blocks[0].cbData = DWORD(line.size() * 2);
  blocks[0].lpData = line.data();
  blocks[1].dwData = 77;  // an empty block still arrives
  for (const auto& block : blocks) {
    ASSERT_TRUE(RemoteWindows::SendCopyData(windows[0], block, 1000, &result));
    EXPECT_EQ(result, 1);  // queued
  }
  // Queued to the window's thread, which receives the blocks in their order.
  ASSERT_TRUE(WaitUntil([&] { return server.Window()->CopyCount() == 2; }, 10s));
  // The lock is held to the end of the test, covering all four reads.
  std::lock_guard<std::mutex> guard(server.Window()->lock);
  EXPECT_EQ(server.Window()->tags[0], ULONG_PTR(kQuery));
  EXPECT_EQ(server.Window()->copies[0], std::string(reinterpret_cast<const char*>(line.data()), line.size() * 2));
  EXPECT_EQ(server.Window()->tags[1], 77u);
  EXPECT_TRUE(server.Window()->copies[1].empty());
}

// A window whose thread is busy still answers and takes copy-data blocks; they reach it
// once, when its thread is free again.
TEST(WindowEndpoint, ABusyWindowThreadStillAnswersAndGetsItsBlocksLater) {
  IsolatedEnvironment env;
  // The window is served by this thread, and the test keeps it blocked in wait_for until the other
  // side has finished.
  AnsweringWindow window;  // served by this thread, which stays blocked below
  WindowEndpoint endpoint(&window);
  ASSERT_TRUE(endpoint.IsListening());
  const std::u16string line = u"-req kelo://show?";
  // Plays the remote program on another thread and returns an empty string on success or text
  // naming the step that failed.
  auto other = std::async(std::launch::async, [&] {
    const auto windows = RemoteWindows::Enumerate();
    if (windows.size() != 1) return std::string("no window published");
    LRESULT answer = 0;
    if (!RemoteWindows::SendMessageTimeout(windows[0], kQuery, 0, 0, 200, &answer) || answer != kQuery) {
      return std::string("the question went unanswered");
    }
    COPYDATASTRUCT block;
    block.dwData = kQuery;
    block.cbData = DWORD(line.size() * 2);
    block.lpData = line.data();
    if (!RemoteWindows::SendCopyData(windows[0], block, 1000, &answer))
      return std::string("the block was refused");
    return std::string();
  });
  // With the endpoint served on this thread, the other side would time out here.
  ASSERT_EQ(other.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(other.get(), "");
  // This thread has served no events yet, so the acknowledged block is still queued.
  EXPECT_EQ(window.CopyCount(), 0u);
  ASSERT_TRUE(WaitUntil(
      [&] {
        // processEvents lets the queued block reach WindowProc on this thread.
        QCoreApplication::processEvents();
        return window.CopyCount() == 1;
      },
      10s));
  // One more pass after the arrival shows that the block is delivered once, not repeated.
  QCoreApplication::processEvents();
  EXPECT_EQ(window.CopyCount(), 1u);
  std::lock_guard<std::mutex> guard(window.lock);
  EXPECT_EQ(window.copies[0], std::string(reinterpret_cast<const char*>(line.data()), line.size() * 2));
}

TEST(WindowEndpoint, AHungEndpointIsSkippedAfterTheLimit) {
  IsolatedEnvironment env;
  // Named like an endpoint of this process, so Enumerate lists it even though nothing behind it
  // will ever answer.
  HungEndpoint hung(WindowEndpoint::Folder() + "/" + std::to_string(getpid()) + "-1.sock");
  ASSERT_TRUE(hung.ok_);
  const auto windows = RemoteWindows::Enumerate();
  ASSERT_EQ(windows.size(), 1u);
  // The call runs on a thread of its own, so that one that ignores its limit fails here
  // instead of hanging the test.
  struct Outcome {
    bool sent = true;
    LRESULT result = 5;
  };
  // Shared with the caller thread, so the memory stays valid if that thread must be detached; the
  // starting values true and 5 reveal whether the call overwrote them.
  auto outcome = std::make_shared<Outcome>();
  std::promise<void> returned;
  std::future<void> done = returned.get_future();
  const auto start = std::chrono::steady_clock::now();
  std::thread caller([window = windows[0], outcome, returned = std::move(returned)]() mutable {
    outcome->sent = RemoteWindows::SendMessageTimeout(window, kQuery, 0, 0, 200, &outcome->result);
    returned.set_value();
  });
  // Detaching instead of joining lets the test fail at once if the call never returns.
  if (done.wait_for(30s) != std::future_status::ready) {
    caller.detach();
    FAIL() << "the call to a hung endpoint outlasted its limit";
  }
  caller.join();
  // It waited for the answer about as long as it was told to, not less (a bound no slow
  // machine can break).
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
  EXPECT_FALSE(outcome->sent);
  // A failed call leaves the result untouched.
  EXPECT_EQ(outcome->result, 5);
}

TEST(WindowEndpoint, EndpointsOfDeadProcessesAreClearedAway) {
  IsolatedEnvironment env;
  // The child exits at once, and waitpid reaps it, so its pid no longer names a live process.
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  // Follows the pid-number.sock naming, but with the dead child's pid.
  const std::string stale = WindowEndpoint::Folder() + "/" + std::to_string(dead) + "-10000.sock";
  WriteFileText(stale, "");
  // A file not named like an endpoint must not be listed.
  WriteFileText(WindowEndpoint::Folder() + "/not-an-endpoint.txt", "");
  EXPECT_TRUE(RemoteWindows::Enumerate().empty());
  // Enumerate removes the stale socket file as well as skipping it.
  EXPECT_FALSE(FileExists(stale));
}

TEST(WindowEndpoint, GarbageRequestsAreDroppedAndTheWindowKeepsAnswering) {
  IsolatedEnvironment env;
  EndpointThread server;
  const auto windows = RemoteWindows::Enumerate();
  ASSERT_EQ(windows.size(), 1u);
  // Three byte strings of different lengths, each written on a fresh connection that is then
  // closed at once.
  const std::string garbage[] = {std::string(40, 'x'), std::string("KWM1"),
                                 std::string("\x4B\x57\x4D\x31\x02\0\0\0\x4A\0\0\0\xFF\xFF\xFF\xFF", 16)};
  for (const auto& bytes : garbage) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::copy(windows[0].socketPath.begin(), windows[0].socketPath.end(), a.sun_path);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE in the test process.
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    close(fd);
  }
  LRESULT result = 0;
  // After every bad request the window still answers, and none of the bytes was taken for a
  // copy-data block.
  ASSERT_TRUE(RemoteWindows::SendMessageTimeout(windows[0], kQuery, 0, 0, 1000, &result));
  EXPECT_EQ(result, LRESULT(kQuery));
  std::lock_guard<std::mutex> guard(server.Window()->lock);
  EXPECT_TRUE(server.Window()->copies.empty());
}

}  // namespace
