/*
 * Drives one connection through its phases: an optional TLS handshake, a read of one request,
 * checks of size, header count, target length and the admission ticket, then the responder's
 * answer or a short text refusal, then a write. After a kept-alive answer the plain stream waits
 * for readability without a parser, while the TLS stream reads at once; after a closing answer the
 * connection half-closes and drains. Each callback holds a shared pointer, so the connection lives
 * as long as an operation is pending. Reads are guarded by timer_, whose generation count picks
 * idle close or 408, with the stream's expiry a few seconds behind as backstop.
 */
#include "service/HttpConnection.h"

#include <boost/asio/ip/tcp.hpp>

#include <iterator>

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {
// Content type of every body written by Refuse.
const char* const kTextType = "text/plain; charset=utf-8";
// After an answer that closes the connection, what the client still sends is read and
// dropped for a while: closing with unread data resets the connection, and the client
// could lose the answer.
const std::chrono::seconds kDrainTimeout{2};
// Drain closes once more than 8u << 20 = 8 × 1,048,576 = 8,388,608 bytes have been read and
// dropped.
const std::size_t kDrainMaxBytes = 8u << 20;
// Size of each read during the drain; those bytes are never committed to buffer_, so the buffer
// does not grow with them.
const std::size_t kDrainChunkBytes = 16 * 1024;
// A backstop beside the connection's own timer: the stream closes itself past this.
const std::chrono::seconds kBackstopSlack{5};
}  // namespace

// timer_ takes the stream's executor, so OnTimer runs in the same serialized context as the read
// handlers and can set timedOut_ without a lock.
template <class Stream>
CHttpConnection<Stream>::CHttpConnection(Stream stream, std::unique_ptr<CConnectionLimiter::Ticket> ticket,
                                         const ServerLimits& limits, const HttpResponder& responder)
    : stream_(std::move(stream)),
      ticket_(std::move(ticket)),
      limits_(limits),
      responder_(responder),
      timer_(stream_.get_executor()) {}

template <class Stream>
void CHttpConnection<Stream>::Start() {
  // The handshake is bounded only by the stream's own expiry; timer_ is first armed in
  // ReadRequest, so a stalled handshake ends with the stream closing itself.
  if constexpr (kTls) {
    beast::get_lowest_layer(stream_).expires_after(limits_.headTimeout);
    stream_.async_handshake(
        boost::asio::ssl::stream_base::server,
        beast::bind_front_handler(&CHttpConnection::OnHandshake, this->shared_from_this()));
  } else {
    ReadRequest(limits_.headTimeout);
  }
}

template <class Stream>
void CHttpConnection<Stream>::OnHandshake(ErrorCode error) {
  // A failed or expired handshake closes without any answer, since no HTTP can be written before
  // TLS is established.
  if (error) return Close();
  ReadRequest(limits_.headTimeout);
}

template <class Stream>
void CHttpConnection<Stream>::WaitForRequest() {
  // Bytes left in buffer_ by the previous read are a pipelined request already received, so
  // reading starts at once with only the head timeout.
  if (buffer_.size() > 0) return ReadRequest(limits_.headTimeout);
  if constexpr (kTls) {
    // Decrypted bytes may already wait inside the TLS layer, where the socket cannot show
    // them, so the idle time and the head's time run as one.
    ReadRequest(limits_.keepAliveTimeout + limits_.headTimeout);
  } else {
    // While idle, timer_ alone bounds the wait, and the stream's expiry is lifted so it cannot end
    // the wait first; a readability wait reads nothing, so the head timeout starts only when the
    // first byte arrives.
    phase_ = Phase::kIdle;
    ArmTimer(limits_.keepAliveTimeout);
    beast::get_lowest_layer(stream_).expires_never();
    beast::get_lowest_layer(stream_).socket().async_wait(
        tcp::socket::wait_read,
        beast::bind_front_handler(&CHttpConnection::OnReadable, this->shared_from_this()));
  }
}

template <class Stream>
void CHttpConnection<Stream>::OnReadable(ErrorCode error) {
  // After OnTimer or anything else has moved the phase on, or the socket was closed, a late
  // readable event ends the connection instead of starting a read.
  if (error || phase_ != Phase::kIdle) return Close();
  ReadRequest(limits_.headTimeout);
}

template <class Stream>
void CHttpConnection<Stream>::ReadRequest(std::chrono::seconds timeout) {
  // A fresh parser per request, since a beast parser handles one message; its limits must be set
  // again on each new one.
  phase_ = Phase::kReading;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(limits_.maxHeadBytes));
  parser_->body_limit(limits_.maxBodyBytes);
  ArmTimer(timeout);
  // The stream expiry runs kBackstopSlack past timer_, so timer_ normally fires first and the read
  // is answered 408; e.g. a head timeout of 10 s arms timer_ at 10 s and the stream at 15 s.
  beast::get_lowest_layer(stream_).expires_after(timeout + kBackstopSlack);
  http::async_read(stream_, buffer_, *parser_,
                   beast::bind_front_handler(&CHttpConnection::OnRead, this->shared_from_this()));
}

template <class Stream>
void CHttpConnection<Stream>::OnRead(ErrorCode error, std::size_t) {
  // Cancelling first stops timer_ from firing during the answer; if it already fired, timedOut_
  // takes precedence over whatever error the cancelled read reported.
  timer_.cancel();
  if (timedOut_) return Refuse(http::status::request_timeout, "The request took too long to arrive.\n");
  if (error == http::error::header_limit) {
    return Refuse(http::status::request_header_fields_too_large, "The request head is too large.\n");
  }
  if (error == http::error::body_limit)
    return Refuse(http::status::payload_too_large, "The request is too large.\n");
  if (error) {
    // A request broken off midway gets 400; nothing received, a clean end of stream, or the
    // backstop's timeout just closes, the last because beast has already closed the timed-out
    // stream.
    const bool partial = parser_->got_some() && error != http::error::end_of_stream;
    if (partial && error != beast::error::timeout) return Refuse(http::status::bad_request, "Bad request.\n");
    return Close();
  }
  HttpRequest request = parser_->release();
  // Counted after parsing, since the parser's header limit bounds the head's bytes, not how many
  // fields it holds.
  if (static_cast<std::size_t>(std::distance(request.begin(), request.end())) > limits_.maxHeaderCount) {
    return Refuse(http::status::request_header_fields_too_large, "The request has too many headers.\n");
  }
  if (request.target().size() > limits_.maxTargetBytes) {
    return Refuse(http::status::uri_too_long, "The request address is too long.\n");
  }
  // Admission is checked only once a full request has arrived, so a client over its limit still
  // receives a 503 with Retry-After: 1 instead of a bare reset.
  if (ticket_->Result() != CConnectionLimiter::Admission::kAdmitted) {
    return Refuse(http::status::service_unavailable, "Too many connections from your address.\n",
                  {http::field::retry_after, "1"});
  }
  Serve(std::move(request));
}

template <class Stream>
void CHttpConnection<Stream>::Serve(HttpRequest request) {
  const bool head = request.method() == http::verb::head;
  if (request.method() != http::verb::get && !head) {
    return Refuse(http::status::method_not_allowed, "Only GET is served.\n",
                  {http::field::allow, "GET, HEAD"});
  }
  // The answer takes the request's version and keep-alive so an HTTP/1.0 client gets a matching
  // reply; prepare_payload sets Content-Length before a HEAD body is cleared.
  response_ = responder_(request);
  response_.version(request.version());
  response_.keep_alive(request.keep_alive());
  response_.prepare_payload();
  if (head) response_.body().clear();  // the length stays that of the GET answer
  Write(request.keep_alive() ? AfterWrite::kKeepAlive : AfterWrite::kClose);
}

template <class Stream>
void CHttpConnection<Stream>::Refuse(http::status status, const char* text, ExtraHeader extra) {
  // Reset so no header of an earlier answer carries over; a refusal always closes, since the
  // stream may still hold unread bytes of the refused request.
  response_ = {};
  if (extra.value) response_.set(extra.field, extra.value);
  response_.result(status);
  response_.version(11);
  response_.set(http::field::content_type, kTextType);
  response_.body() = text;
  response_.keep_alive(false);
  response_.prepare_payload();
  Write(AfterWrite::kClose);
}

template <class Stream>
void CHttpConnection<Stream>::Write(AfterWrite after) {
  // Only the stream's expiry bounds the write; OnTimer ignores the kWriting phase.
  phase_ = Phase::kWriting;
  beast::get_lowest_layer(stream_).expires_after(limits_.writeTimeout);
  http::async_write(stream_, response_,
                    beast::bind_front_handler(&CHttpConnection::OnWritten, this->shared_from_this(), after));
}

template <class Stream>
void CHttpConnection<Stream>::OnWritten(AfterWrite after, ErrorCode error, std::size_t) {
  if (error) return Close();
  // Frees the answer's memory before a possibly long wait for the next request.
  response_ = {};
  if (after == AfterWrite::kClose) return CloseGently();
  WaitForRequest();
}

template <class Stream>
void CHttpConnection<Stream>::CloseGently() {
  // TLS sends its close_notify and then closes whatever the outcome; the plain stream half-closes
  // its sending side so the client sees the answer end, then drains under one 2-second expiry for
  // the whole drain.
  phase_ = Phase::kClosing;
  if constexpr (kTls) {
    beast::get_lowest_layer(stream_).expires_after(kDrainTimeout);
    stream_.async_shutdown([self = this->shared_from_this()](ErrorCode) { self->Close(); });
  } else {
    ErrorCode ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
    beast::get_lowest_layer(stream_).expires_after(kDrainTimeout);
    // Pipelined bytes already received are dropped, because no further request is served.
    buffer_.consume(buffer_.size());
    Drain();
  }
}

template <class Stream>
void CHttpConnection<Stream>::Drain() {
  beast::get_lowest_layer(stream_).async_read_some(
      buffer_.prepare(kDrainChunkBytes),
      beast::bind_front_handler(&CHttpConnection::OnDrained, this->shared_from_this()));
}

template <class Stream>
void CHttpConnection<Stream>::OnDrained(ErrorCode error, std::size_t bytes) {
  drained_ += bytes;
  // The drain ends on the client's close, on the 2-second expiry, or past 8 MiB, whichever comes
  // first.
  if (error || drained_ > kDrainMaxBytes) return Close();
  Drain();
}

template <class Stream>
void CHttpConnection<Stream>::Close() {
  // kClosing makes a late idle wait or timer see the connection as over; closing the socket aborts
  // any pending operation, whose handler then drops its shared pointer.
  phase_ = Phase::kClosing;
  timer_.cancel();
  ErrorCode ignored;
  beast::get_lowest_layer(stream_).socket().close(ignored);
}

template <class Stream>
void CHttpConnection<Stream>::ArmTimer(std::chrono::seconds timeout) {
  // Each arming bumps the generation: arm for idle as 4, data arrives, ReadRequest arms 5; if wait
  // 4 had already completed, OnTimer(4) returns without acting.
  const unsigned generation = ++timerGeneration_;
  timer_.expires_after(timeout);
  timer_.async_wait(
      beast::bind_front_handler(&CHttpConnection::OnTimer, this->shared_from_this(), generation));
}

// A wait that ended in the same turn as the read it guards is stale: the generation tells.
template <class Stream>
void CHttpConnection<Stream>::OnTimer(unsigned generation, ErrorCode error) {
  if (error || generation != timerGeneration_) return;
  // An idle timeout closes outright, as no request has begun and no 408 is owed.
  if (phase_ == Phase::kIdle) return Close();
  // Writing and closing are bounded by the stream's expiry instead.
  if (phase_ != Phase::kReading) return;
  // The read ends as aborted and is answered 408 there, on the same strand.
  timedOut_ = true;
  beast::get_lowest_layer(stream_).cancel();
}

// Explicit instantiations for both stream types, since the members are defined here rather than in
// the header.
template class CHttpConnection<PlainStream>;
template class CHttpConnection<TlsStream>;
