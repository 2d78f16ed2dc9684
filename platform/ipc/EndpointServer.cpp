/*
 * Runs one thread that uses poll to watch the listening socket, every accepted client, and an
 * eventfd that stops it. Each pass rebuilds the poll set from the client list, reads what has
 * arrived, drops clients that have finished or passed their deadline, then accepts new ones up to
 * the limit. A client carries exactly one request: once the header and its cbData bytes are
 * buffered, it is answered or its block queued to the window's thread, and then it is closed. The
 * destructor signals the eventfd and joins, so the window pointer is used only while the server
 * exists.
 */
#include "platform/ipc/EndpointServer.h"

#include "platform/ipc/EndpointProtocol.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

namespace platform {
namespace {

// Each recv takes at most this much; larger requests build up in Client::bytes over several reads.
constexpr size_t kReadChunk = 64 * 1024;
// The answer to a copy-data block: copied and queued, the sender may go.
constexpr LRESULT kCopyDataQueued = 1;

// A reply is 8 bytes on a fresh socket: it fits the socket's buffer whole.
void Reply(int fd, LRESULT result) {
  const int64_t reply = result;
  // MSG_DONTWAIT keeps a client that stopped reading from blocking this thread, and MSG_NOSIGNAL
  // turns a closed peer into an error instead of SIGPIPE. The result is ignored because the client
  // is closed next either way.
  const ssize_t n = send(fd, &reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)n;
}

}  // namespace

EndpointServer::EndpointServer(Window* window, int listenFd)
    : window_(window), listenFd_(listenFd), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // The thread starts last, after every member it reads has been set.
  thread_ = std::thread([this] { Serve(); });
}

EndpointServer::~EndpointServer() {
  const uint64_t one = 1;
  // Any value written makes the eventfd readable, which Serve sees at fds[0].
  const ssize_t n = write(wakeFd_, &one, sizeof one);
  (void)n;
  // Joining before closing keeps Serve from polling descriptors that are already closed.
  thread_.join();
  close(wakeFd_);
  close(listenFd_);
}

void EndpointServer::Serve() {
  std::vector<Client> clients;
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({wakeFd_, POLLIN, 0});
    // At the limit, new clients wait in the listen queue until a slot frees.
    fds.push_back({listenFd_, short(clients.size() < kMaxClients ? POLLIN : 0), 0});
    for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
    // The timeout is the nearest client deadline, so expired clients are dropped even when nothing
    // arrives.
    if (poll(fds.data(), fds.size(), WaitLimitMs(clients)) < 0 && errno != EINTR) break;
    // The wake descriptor is checked first, so stopping wins over pending requests.
    if (fds[0].revents) break;
    const Clock::time_point now = Clock::now();
    std::vector<Client> open;
    for (size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      // Client i sits at fds[i + 2], after the wake and listen entries; a client that sends
      // nothing is kept until its deadline passes.
      const bool finished = (fds[i + 2].revents && ReadFrom(&c) == Progress::kFinished) || now >= c.deadline;
      if (finished) {
        close(c.fd);
      } else {
        open.push_back(std::move(c));
      }
    }
    clients.swap(open);
    // Accepting only after the sweep keeps the fds indices lined up with the old client list.
    if (fds[1].revents) AcceptClients(&clients);
  }
  for (const Client& c : clients) close(c.fd);
}

void EndpointServer::AcceptClients(std::vector<Client>* clients) const {
  while (clients->size() < kMaxClients) {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // The deadline counts from the accept, not from the last byte received, so even a slow sender
    // is cut off after kRequestLimitMs in all.
    clients->push_back({fd, {}, Clock::now() + std::chrono::milliseconds(kRequestLimitMs)});
  }
}

EndpointServer::Progress EndpointServer::ReadFrom(Client* client) const {
  using namespace endpoint;
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = recv(client->fd, chunk, sizeof chunk, 0);
    if (n == 0) return Progress::kFinished;  // closed before the request was whole
    // EAGAIN means the socket is drained for now; any other error ends the client.
    if (n < 0) return errno == EAGAIN || errno == EINTR ? Progress::kMoreDue : Progress::kFinished;
    client->bytes.append(chunk, size_t(n));
    if (client->bytes.size() < sizeof(Header)) continue;
    Header h;
    std::memcpy(&h, client->bytes.data(), sizeof h);
    // The header is checked as soon as it is whole, before the body is buffered, so an oversized
    // cbData is refused without being read.
    if (h.magic != kMagic || (h.kind != kKindMessage && h.kind != kKindCopyData) || h.cbData > kMaxCopyData) {
      return Progress::kFinished;  // not ours: dropped unanswered
    }
    if (client->bytes.size() < sizeof(Header) + h.cbData) continue;
    // Any bytes past the declared body are discarded.
    client->bytes.resize(sizeof(Header) + h.cbData);
    LRESULT result = 0;
    // A request that gets no answer is closed without a reply, so the sender sees the connection
    // close.
    if (Answer(client->bytes, &result)) Reply(client->fd, result);
    return Progress::kFinished;
  }
}

bool EndpointServer::Answer(const std::string& request, LRESULT* result) const {
  using namespace endpoint;
  Header h;
  std::memcpy(&h, request.data(), sizeof h);
  if (h.kind == kKindCopyData) {
    *result = kCopyDataQueued;
    return QueueCopyData(h.dwData, request.substr(sizeof(Header)));
  }
  *result = 0;
  // Runs on the server thread, not on the window's thread.
  window_->AnswerRemoteMessage(h.message, static_cast<WPARAM>(h.wParam), static_cast<LPARAM>(h.lParam),
                               result);
  return true;
}

bool EndpointServer::QueueCopyData(uint64_t tag, std::string bytes) const {
  Window* window = window_;
  // The call is dropped unrun if the window is destroyed before its thread gets to it.
  return PostCall(window->Handle(), [window, tag, bytes = std::move(bytes)]() mutable {
    COPYDATASTRUCT block;
    block.dwData = static_cast<ULONG_PTR>(tag);
    block.cbData = static_cast<DWORD>(bytes.size());
    block.lpData = bytes.data();
    window->Dispatch(WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&block));
  });
}

int EndpointServer::WaitLimitMs(const std::vector<Client>& clients) const {
  if (clients.empty()) return -1;
  Clock::time_point first = clients.front().deadline;
  for (const Client& c : clients) first = std::min(first, c.deadline);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first - Clock::now()).count();
  // One millisecond is added so poll does not wake just before the deadline, e.g. 2.4 ms left
  // gives 2 + 1 = 3; a deadline already passed gives 0, which polls without waiting.
  return left > 0 ? int(left) + 1 : 0;
}

}  // namespace platform
