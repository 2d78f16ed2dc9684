#pragma once
// What one client may cost the server: how long a request may take to arrive, how large its
// head may be, and how many connections one address may hold. Past these it is answered
// 408, 414, 431 or 503 and the connection is closed.
#include <chrono>
#include <cstddef>

struct ServerLimits {
  // Counted from the request's first byte (from the connection for the first request), so a
  // client that sends a byte now and then cannot hold a connection open for ever.
  std::chrono::seconds headTimeout{5};
  std::chrono::seconds keepAliveTimeout{10};  // idle between requests of one connection
  std::chrono::seconds writeTimeout{10};
  std::size_t maxTargetBytes = 8192;
  std::size_t maxHeadBytes = 16 * 1024;  // request line and headers together
  std::size_t maxHeaderCount = 100;
  std::size_t maxBodyBytes = 64 * 1024;  // the commands are GETs; nothing needs a body
  int connectionsPerAddress = 64;
  int connectionsTotal = 1000;
};
