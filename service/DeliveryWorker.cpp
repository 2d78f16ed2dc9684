/*
 * Runs deliveries on one background thread: Run takes due rows from the store in batches, Deliver
 * hands each to an external shell command, and the outcomes go back to the store. Wake and Stop
 * reach Run through woken_ and stopping_ under mutex_; the destructor calls Stop, which joins the
 * thread.
 */
#include "service/DeliveryWorker.h"

#include <spawn.h>
#include <sys/wait.h>
#include <chrono>
#include <csignal>
#include <ctime>

extern char** environ;

namespace {
constexpr auto kCommandTimeLimit = std::chrono::seconds(30);
constexpr auto kLongestSleep = std::chrono::seconds(1);
// Sends that arrive close together are carried out in one pass: a pass per send would add
// two write transactions to every send, more than the send itself costs.
constexpr auto kPassSpacing = std::chrono::milliseconds(20);
constexpr int kPassLimit = 200;
}  // namespace

CDeliveryWorker::CDeliveryWorker(CServiceStore& store, std::string command)
    : store_(store), command_(std::move(command)) {}

CDeliveryWorker::~CDeliveryWorker() { Stop(); }

void CDeliveryWorker::Start() {
  thread_ = std::thread([this] { Run(); });
}

void CDeliveryWorker::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CDeliveryWorker::Wake() {
  bool notify = false;
  {
    std::lock_guard lock(mutex_);
    notify = !woken_;
    woken_ = true;
  }
  // Once is enough until the next pass starts; further wakes would only cost switches.
  if (notify) wake_.notify_all();
}

void CDeliveryWorker::Run() {
  auto lastPass = std::chrono::steady_clock::time_point();
  bool backlog = false;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // Only the spacing deadline or stopping_ ends this wait; a wake does not. On the first pass
      // lastPass is the clock's epoch, so it returns at once.
      if (!backlog) wake_.wait_until(lock, lastPass + kPassSpacing, [this] { return stopping_; });
      if (stopping_) return;
      // Cleared before the pass, so a Wake during the pass sets it again and the wait below
      // returns at once.
      woken_ = false;
    }
    lastPass = std::chrono::steady_clock::now();
    const int64_t now = time(nullptr);
    const auto due = store_.TakeDueDeliveries(now, kPassLimit);
    std::vector<DeliveryOutcome> outcomes;
    for (const auto& delivery : due) {
      outcomes.push_back(Deliver(delivery));
      // A slow gateway must not hold finished rows back from the outbox listing.
      if (!command_.empty()) {
        store_.FinishDeliveries(outcomes);
        outcomes.clear();
      }
    }
    if (!outcomes.empty()) store_.FinishDeliveries(outcomes);
    backlog = due.size() >= kPassLimit;
    // A full pass may have left more rows due, so the loop runs again without either wait.
    if (backlog) continue;

    auto wait = std::chrono::steady_clock::duration(kLongestSleep);
    // The sleep is capped at one second: a next due time 3 s away still waits 1 s, and one already
    // due or absent keeps the full second.
    if (auto next = store_.NextDueTime(); next && *next > now) {
      wait = std::min<std::chrono::steady_clock::duration>(wait, std::chrono::seconds(*next - now));
    }
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, wait, [this] { return stopping_ || woken_; });
  }
}

DeliveryOutcome CDeliveryWorker::Deliver(const Delivery& delivery) {
  DeliveryOutcome outcome{delivery.id, "delivered", ""};
  if (command_.empty()) return outcome;
  // Destination and body go in as $1 and $2 after $0 "kelo-deliver", so they reach the command as
  // separate arguments and are not parsed as shell text.
  const std::string script = command_ + " \"$@\"";
  std::vector<std::string> args = {"/bin/sh",    "-c", script, "kelo-deliver", delivery.destination,
                                   delivery.body};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) {
    return {delivery.id, "failed", "cannot start the delivery command"};
  }
  const auto deadline = std::chrono::steady_clock::now() + kCommandTimeLimit;
  int status = 0;
  // Polls every 5 ms; after 30 seconds the child is killed and then reaped.
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return {delivery.id, "failed", "lost the delivery command"};
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return {delivery.id, "failed", "delivery command timed out"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    outcome.state = "failed";
    outcome.detail = WIFEXITED(status) ? "delivery command exit " + std::to_string(WEXITSTATUS(status))
                                       : "delivery command killed";
  }
  return outcome;
}
