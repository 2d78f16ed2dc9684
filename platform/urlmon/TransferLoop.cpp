#include "platform/urlmon/TransferLoop.h"

#include <curl/curl.h>
#include <pthread.h>
#include <atomic>
#include <cstdlib>
#include <system_error>

namespace platform {
namespace {

// The longest the loop sleeps without news; libcurl's own timers wake it sooner.
constexpr int kPollLimitMs = 1000;

}  // namespace

const std::array<TransferLoop*, TransferLoop::kLoops>& TransferLoop::Loops() {
  // Live as long as the process: downloads may still run while static objects go away.
  static const std::array<TransferLoop*, kLoops> loops = [] {
    std::array<TransferLoop*, kLoops> made;
    for (TransferLoop*& loop : made) {
      loop = new TransferLoop;
      loop->Start();  // one after another: libcurl's set-up is not safe to run twice at once
    }
    std::atexit(&TransferLoop::StopAtExit);
    return made;
  }();
  return loops;
}

TransferLoop& TransferLoop::Next() {
  static std::atomic<size_t> turn{0};
  // A loop whose thread could not start is passed over while another runs.
  for (size_t tried = 1;; ++tried) {
    TransferLoop& loop = *Loops()[turn++ % kLoops];
    if (tried == kLoops || loop.Running()) return loop;
  }
}

bool TransferLoop::Running() {
  std::lock_guard<std::mutex> guard(lock_);
  return started_ && !stopping_;
}

void TransferLoop::Start() {
  std::unique_lock<std::mutex> guard(lock_);
  try {
    thread_ = std::thread(&TransferLoop::Run, this);
  } catch (const std::system_error&) {
    return;
  }
  ready_.wait(guard, [&] { return startEnded_; });
}

bool TransferLoop::Add(Transfer* transfer, void* easy) { return Post({Command::Add, transfer, easy}); }

void TransferLoop::Resume(Transfer* transfer) { Post({Command::Resume, transfer, nullptr}); }

void TransferLoop::Cancel(Transfer* transfer) { Post({Command::Cancel, transfer, nullptr}); }

bool TransferLoop::Post(Order order) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!started_ || stopping_) return false;
    orders_.push_back(order);
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
  return true;
}

void TransferLoop::StopAtExit() {
  for (TransferLoop* loop : Loops()) loop->Stop();
}

void TransferLoop::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!started_ || stopping_) return;
    stopping_ = true;
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
  if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TransferLoop::Run() {
  // libcurl's set-up keeps state of its TLS library per thread: made here, it goes when this
  // thread ends, not with whichever thread started the first download.
  pthread_setname_np(pthread_self(), "kelo-transfers");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM* multi = curl_multi_init();
  {
    std::lock_guard<std::mutex> guard(lock_);
    multi_ = multi;
    started_ = multi != nullptr;
    startEnded_ = true;
  }
  ready_.notify_all();
  if (!multi) return;
  for (;;) {
    std::deque<Order> orders;
    bool stopping = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      orders.swap(orders_);
      stopping = stopping_;
    }
    for (const Order& order : orders) CarryOut(order);
    if (stopping) return;  // downloads still running stay as they are: the process ends
    int running = 0;
    curl_multi_perform(multi, &running);
    Reap();
    curl_multi_poll(multi, nullptr, 0, kPollLimitMs, nullptr);
  }
}

void TransferLoop::CarryOut(Order order) {
  CURLM* multi = static_cast<CURLM*>(multi_);
  if (order.command == Command::Add) {
    CURL* easy = static_cast<CURL*>(order.easy);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, order.transfer);
    const CURLMcode added = curl_multi_add_handle(multi, easy);
    if (added != CURLM_OK) {
      order.transfer->Finished(added == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT);
      return;
    }
    running_[order.transfer] = easy;
    return;
  }
  const auto it = running_.find(order.transfer);
  if (it == running_.end()) return;  // it ended meanwhile
  if (order.command == Command::Resume)
    curl_easy_pause(static_cast<CURL*>(it->second), CURLPAUSE_CONT);
  else
    End(order.transfer, CURLE_ABORTED_BY_CALLBACK);
}

void TransferLoop::Reap() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(static_cast<CURLM*>(multi_), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    char* owner = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
    End(reinterpret_cast<Transfer*>(owner), message->data.result);
  }
}

void TransferLoop::End(Transfer* transfer, int curlCode) {
  const auto it = running_.find(transfer);
  if (it == running_.end()) return;
  curl_multi_remove_handle(static_cast<CURLM*>(multi_), static_cast<CURL*>(it->second));
  running_.erase(it);
  transfer->Finished(curlCode);  // may let go of the transfer, handle and all
}

}  // namespace platform
