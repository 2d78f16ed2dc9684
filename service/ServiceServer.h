#pragma once
// The HTTP(S) front of the service: "GET /api/http/<Command>/?query" answered by the
// commands, the site pages that "/redir?dest=NAME" leads to, and nothing else. Connections
// wait without holding a thread, so slow clients cannot starve the others.
#include "service/ConnectionLimiter.h"
#include "service/HttpConnection.h"
#include "service/ServerLimits.h"
#include "service/ServiceCommands.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <string>

struct ListenOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::string tlsCert;
  std::string tlsKey;
  int threads = 8;  // run the commands; waiting connections need none
  ServerLimits limits;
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
  bool LoadCertificate(const ListenOptions& options, std::string* error);
  void Accept();
  void OnAccept(boost::beast::error_code error, boost::asio::ip::tcp::socket socket);
  HttpResponse Respond(const HttpRequest& request) const;
  HttpResponse RespondToCommand(const HttpRequest& request, const std::string& command) const;

  CServiceCommands& commands_;
  ListenOptions options_;
  HttpResponder responder_;
  std::unique_ptr<CConnectionLimiter> limiter_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  // Declared after what the connections refer to: destroying it destroys them first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer acceptPause_;
  std::string host_;
  int port_ = 0;
};
