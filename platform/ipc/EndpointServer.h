#pragma once
// Serves a published window's socket on a thread of its own (see WindowEndpoint): reads
// each request whole within a time limit, answers remote messages through the window's
// AnswerRemoteMessage and queues copy-data blocks to the window's thread. Owned by the
// window's thread, which creates and destroys it; the window must outlive it.
#include "platform/messages/Window.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace platform {

class EndpointServer {
 public:
  // Takes over the listening socket and starts serving it.
  EndpointServer(Window* window, int listenFd);
  // Stops the thread; requests not yet read whole are dropped unanswered.
  ~EndpointServer();
  EndpointServer(const EndpointServer&) = delete;
  EndpointServer& operator=(const EndpointServer&) = delete;

  // A client that connects and never completes its request is dropped after this.
  static constexpr int kRequestLimitMs = 5000;
  // Clients served at once; later ones wait in the listen queue.
  static constexpr size_t kMaxClients = 256;

 private:
  using Clock = std::chrono::steady_clock;
  struct Client {
    int fd = -1;
    std::string bytes;
    Clock::time_point deadline;
  };
  enum class Progress { kMoreDue, kFinished };

  void Serve();
  void AcceptClients(std::vector<Client>* clients) const;
  Progress ReadFrom(Client* client) const;
  // The answer to a complete request; false when it gets none (the caller sees a failure).
  bool Answer(const std::string& request, LRESULT* result) const;
  bool QueueCopyData(uint64_t tag, std::string bytes) const;
  int WaitLimitMs(const std::vector<Client>& clients) const;

  Window* window_;
  int listenFd_;
  int wakeFd_;
  std::thread thread_;
};

}  // namespace platform
