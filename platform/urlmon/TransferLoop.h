#pragma once
// A few threads that drive every libcurl download of the process, each through one multi
// handle: a hundred pages in parallel cost a few threads instead of a hundred, and
// connections to an origin are kept and reused between the downloads of a loop. More than
// one loop, because under a full processor one thread gets one thread's share, and every
// page's bytes would queue behind it. A download that cannot hand on what it receives pauses
// itself (its write callback returns CURL_WRITEFUNC_PAUSE) and is resumed through Resume; it
// never blocks its loop. Commands from other threads are queued and carried out on the
// loop's thread in the order they were given. The loops end when the process exits, so that
// their threads' library state is let go like any other thread's.
#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace platform {

class TransferLoop {
 public:
  // The owner of one download; told on the loop's thread once it has ended, after which
  // the loop never touches the easy handle again.
  class Transfer {
   public:
    virtual void Finished(int curlCode) = 0;

   protected:
    ~Transfer() = default;
  };

  // The loop for the next download (they take turns); one that runs, while any does.
  static TransferLoop& Next();

  // Whether the loop runs; without it no download can start.
  bool Running();

  // Starts driving the easy handle (void* stands for CURL*). False when the loop's thread
  // cannot run; the handle is then untouched.
  bool Add(Transfer* transfer, void* easy);
  // Lets a paused download go on.
  void Resume(Transfer* transfer);
  // Stops a download; its Finished follows with an aborted code. A transfer already
  // finished is left alone.
  void Cancel(Transfer* transfer);

 private:
  static constexpr size_t kLoops = 4;

  enum class Command { Add, Resume, Cancel };
  struct Order {
    Command command;
    Transfer* transfer;
    void* easy;
  };

  TransferLoop() = default;
  static const std::array<TransferLoop*, kLoops>& Loops();
  void Start();
  bool Post(Order order);
  static void StopAtExit();
  void Stop();
  void Run();
  void CarryOut(Order order);
  void Reap();
  void End(Transfer* transfer, int curlCode);

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<Order> orders_;
  bool started_ = false;
  bool startEnded_ = false;
  bool stopping_ = false;
  void* multi_ = nullptr;               // set once by the loop, under the lock, before any order
  std::map<Transfer*, void*> running_;  // the loop's thread only
  std::thread thread_;
};

}  // namespace platform
