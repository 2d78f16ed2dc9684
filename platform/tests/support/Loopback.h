#pragma once
// Loopback ports for tests that need a socket of their own: a free port that nothing
// listens on, or a listening socket on a free port for an origin written by hand.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A listening socket on a free loopback port (out), or -1.
inline int ListenOnLoopback(int* port, int backlog = 8) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd, backlog) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    *port = 0;
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// A loopback port that nothing listens on: taken once to learn a free number, then closed.
inline int ClosedLoopbackPort() {
  int port = 0;
  const int fd = ListenOnLoopback(&port);
  if (fd >= 0) ::close(fd);
  return port;
}
