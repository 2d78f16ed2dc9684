#pragma once
// One client connection: reads each request under the server's limits, hands it to the
// responder and writes the answer, kept alive between requests. All its handlers run on the
// connection's own strand, so none of them overlap; a waiting connection holds no thread.
#include "service/ConnectionLimiter.h"
#include "service/ServerLimits.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <functional>
#include <memory>
#include <optional>

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
using HttpResponder = std::function<HttpResponse(const HttpRequest&)>;

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

template <class Stream>
class CHttpConnection : public std::enable_shared_from_this<CHttpConnection<Stream>> {
 public:
  // The limits and the responder belong to the server and outlive every connection.
  CHttpConnection(Stream stream, std::unique_ptr<CConnectionLimiter::Ticket> ticket,
                  const ServerLimits& limits, const HttpResponder& responder);
  void Start();

 private:
  using ErrorCode = boost::beast::error_code;
  enum class Phase { kHandshake, kIdle, kReading, kWriting, kClosing };
  enum class AfterWrite { kKeepAlive, kClose };

  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  void OnHandshake(ErrorCode error);
  void WaitForRequest();
  void OnReadable(ErrorCode error);
  void ReadRequest(std::chrono::seconds timeout);
  void OnRead(ErrorCode error, std::size_t bytes);
  void Serve(HttpRequest request);
  struct ExtraHeader {
    boost::beast::http::field field = boost::beast::http::field::unknown;
    const char* value = nullptr;
  };
  void Refuse(boost::beast::http::status status, const char* text, ExtraHeader extra = {});
  void Write(AfterWrite after);
  void OnWritten(AfterWrite after, ErrorCode error, std::size_t bytes);
  void CloseGently();
  void Drain();
  void OnDrained(ErrorCode error, std::size_t bytes);
  void Close();
  void ArmTimer(std::chrono::seconds timeout);
  void OnTimer(unsigned generation, ErrorCode error);

  Stream stream_;
  std::unique_ptr<CConnectionLimiter::Ticket> ticket_;
  const ServerLimits& limits_;
  const HttpResponder& responder_;
  boost::asio::steady_timer timer_;
  unsigned timerGeneration_ = 0;
  bool timedOut_ = false;
  Phase phase_ = Phase::kHandshake;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  HttpResponse response_;
  std::size_t drained_ = 0;
};
