#pragma once
// One thread that drives every libcurl download of the process through one multi handle:
// a hundred pages in parallel cost one thread instead of a hundred, and connections to an
// origin are kept and reused between downloads. A download that cannot hand on what it
// receives pauses itself (its write callback returns CURL_WRITEFUNC_PAUSE) and is resumed
// through Resume; it never blocks the loop. Commands from other threads are queued and
// carried out on the loop's thread in the order they were given. The loop ends when the
// process exits, so that its thread's library state is let go like any other thread's.
#include <condition_variable>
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

  static TransferLoop& Instance();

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
  enum class Command { Add, Resume, Cancel };
  struct Order {
    Command command;
    Transfer* transfer;
    void* easy;
  };

  TransferLoop() = default;
  void Start();
  bool Post(Order order);
  static void StopAtExit();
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
