#pragma once
// The HTTP(S) front of the service: "GET /api/http/<Command>/?query" answered by the
// commands, the site pages that "/redir?dest=NAME" leads to, and nothing else.
#include "service/ServiceCommands.h"

#include <memory>
#include <string>

namespace httplib {
class Server;
}

struct ListenOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::string tlsCert;
  std::string tlsKey;
  int threads = 32;  // each kept-alive connection holds one while it stays open
  int keepAliveSeconds = 10;
};

class CServiceServer {
 public:
  explicit CServiceServer(CServiceCommands& commands);
  ~CServiceServer();

  // Binds the socket; false with a reason when the address or the certificate is bad.
  bool Bind(const ListenOptions& options, std::string* error);
  int Port() const { return port_; }
  std::string BaseUrl() const;
  // Serves until Stop (from any thread).
  void Run();
  void Stop();

 private:
  void Route();
  CServiceCommands& commands_;
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  std::string host_;
  int port_ = 0;
};
