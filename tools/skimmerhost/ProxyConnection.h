#pragma once
// One browser connection to SkimmerHost, served on its own thread: HTTP/1.1 requests one
// after another (keep-alive). A plain-http GET runs through the protocol that the URL
// session gives for "http" (the page filter when it is registered and switched on) and
// streams to the browser in chunks as it is read; CONNECT is tunnelled untouched; other
// methods are passed to the origin unfiltered. Whatever goes wrong ends this connection
// alone, with a status where one can still be sent.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <string>
#include <string_view>

namespace platform {
class ProtocolClient;
}

class ProxyConnection {
 public:
  enum class Policy { AnyHost, LoopbackOnly };
  using Socket = boost::asio::ip::tcp::socket;
  using Request = boost::beast::http::request<boost::beast::http::empty_body>;

  ProxyConnection(Socket socket, Policy policy);
  void Serve();

  // Whether the host, as written, names this machine's loopback (no name is looked up).
  static bool IsLoopbackHost(std::string_view host);
  // Splits "http://host:port/path" or "host:port"; false for anything else.
  static bool SplitAuthority(std::string_view authority, std::string* host, std::string* port);

 private:
  enum class Next { KeepAlive, Close };

  Next Handle(const Request& request);
  Next FilteredGet(const Request& request, const std::string& url);
  Next PassThrough(const Request& request, const std::string& host, const std::string& port,
                   std::string_view path);
  void Tunnel(const std::string& host, const std::string& port);
  // A short answer of our own; the connection closes after an error.
  Next Answer(unsigned status, std::string_view text, Next next = Next::Close);
  bool Write(std::string_view bytes);
  // The answer's status line and headers as the origin sent them, framed for the browser:
  // chunked unless the status has no body.
  bool WriteHead(platform::ProtocolClient& client, bool* chunked);
  enum class ChunkEnd { More, Last };
  // One chunk of a chunked body; with ChunkEnd::Last, the empty chunk that ends the body.
  bool WriteChunk(std::string_view body, ChunkEnd end);
  bool ClientGone();

  Socket socket_;
  Policy policy_;
  boost::beast::flat_buffer buffer_;
  bool keepAlive_ = true;
};
