/*
 * Serves one browser connection. Serve reads one request head at a time into the shared buffer_,
 * and Handle checks the target and the policy before choosing a path. A plain-http GET goes
 * through a ProtocolClient, and its head and body are pumped out to the browser as the filter
 * yields them. CONNECT becomes a raw byte tunnel. Any other method is relayed to the origin
 * unfiltered and always closes the connection. Each path returns a Next, and Serve reads another
 * request only while that Next and keepAlive_ both allow it. Bytes read past a head stay in
 * buffer_ for whatever comes next: a pass-through body, the tunnel's first bytes or the next
 * request.
 */
#include "tools/skimmerhost/ProxyConnection.h"

#include "platform/urlmon/ProtocolClient.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <cstdio>

namespace http = boost::beast::http;
using platform::ProtocolClient;

namespace {

using namespace std::chrono_literals;

// A request whose head grows past 64 KiB is answered 431 and the connection closes.
constexpr size_t kHeaderLimit = 64 * 1024;
// A pass-through body is held whole in memory before it is sent, so a Content-Length above 64 MiB
// gets 413 instead.
constexpr uint64_t kPassThroughBodyLimit = 64ull << 20;
// The most bytes one Pump is asked to read in a pass of FilteredGet.
constexpr size_t kChunkLimit = 256 * 1024;
// How long FilteredGet waits for the download between checks on whether the browser has left.
constexpr auto kWaitStep = 500ms;
// How long the browser waits at most for what was read to be passed on.
constexpr auto kPumpBudget = 20ms;
// Size of the stack buffer used by both relays, and the largest step in which a request body is
// read.
constexpr size_t kRelayBuffer = 64 * 1024;
// What was read is pumped on without a wait while more is ready, up to this much, so that a
// page read in small pieces goes out in few chunks and system calls.
constexpr size_t kWriteBatch = 64 * 1024;

// ASCII case-blind equality; each byte is cast to unsigned char so that bytes above 127 never
// reach tolower as negative values.
bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Copies nothing; the result points into Beast's storage and lives only as long as that storage.
std::string_view View(boost::beast::string_view text) { return {text.data(), text.size()}; }

// Headers that belong to one hop, or that the proxy sets itself, never passed on.
bool IsHopHeader(std::string_view name) {
  // Only the incoming name is lowered before comparing, so every entry here must stay lowercase.
  static const char* const kHop[] = {"connection",
                                     "proxy-connection",
                                     "keep-alive",
                                     "proxy-authorization",
                                     "proxy-authenticate",
                                     "te",
                                     "trailer",
                                     "transfer-encoding",
                                     "upgrade",
                                     "host",
                                     "accept-encoding"};
  for (const char* hop : kHop) {
    // Comparing lengths first keeps the byte loop from running past the end of the shorter name.
    if (name.size() != std::strlen(hop)) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(name[i])) == hop[i];
    if (same) return true;
  }
  return false;
}

// An answer's header that the decoded, re-chunked body makes wrong.
bool IsBodyFramingHeader(std::string_view name) {
  // WriteHead adds its own Transfer-Encoding and Connection headers, so any the origin sent are
  // dropped here.
  return IsHopHeader(name) || SameNoCase(name, "content-length") || SameNoCase(name, "content-encoding");
}

std::u16string Widen(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (unsigned char c : text) out += char16_t(c);  // header bytes, one to one
  return out;
}

std::string Narrow(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  // Units above 0xFF become '?'. A byte string therefore survives Widen followed by Narrow, but
  // arbitrary UTF-16 text does not.
  for (char16_t c : text) out += char(c <= 0xFF ? c : '?');
  return out;
}

// Rebuilds each non-hop field as "Name: value\r\n" in request order; a repeated field stays on
// separate lines.
std::string ForwardedHeaders(const ProxyConnection::Request& request) {
  std::string out;
  for (const auto& field : request) {
    if (IsHopHeader(View(field.name_string()))) continue;
    out.append(View(field.name_string())).append(": ").append(View(field.value())).append("\r\n");
  }
  return out;
}

// Lowercase hex with no prefix, as a chunk-size line needs; 300 gives "12c". Twenty chars hold the
// 16 digits of a 64-bit size and the terminator.
std::string Hex(size_t n) {
  char text[20];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

}  // namespace

ProxyConnection::ProxyConnection(Socket socket, Policy policy) : socket_(std::move(socket)), policy_(policy) {
  // Answers go out in whole chunks; Nagle would hold a chunk's tail (or the last, empty
  // chunk) back until the browser acknowledged the one before.
  boost::system::error_code ec;
  // The error is ignored; without the option, answers only go out later.
  socket_.set_option(boost::asio::ip::tcp::no_delay(true), ec);
}

bool ProxyConnection::IsLoopbackHost(std::string_view host) {
  if (SameNoCase(host, "localhost")) return true;
  if (host == "[::1]" || host == "::1") return true;
  in_addr v4{};
  const std::string text(host);
  // inet_pton takes only the dotted-quad form, so "127.1" or "0x7f.1" never count.
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

bool ProxyConnection::SplitAuthority(std::string_view authority, std::string* host, std::string* port) {
  std::string_view rest = authority;
  std::string defaultPort = "443";
  if (rest.size() > 7 && SameNoCase(rest.substr(0, 7), "http://")) {
    rest.remove_prefix(7);
    defaultPort = "80";
    rest = rest.substr(0, rest.find_first_of("/?#"));
  }
  // An empty authority, or one carrying userinfo before '@', is refused.
  if (rest.empty() || rest.find('@') != std::string_view::npos) return false;
  size_t portAt = std::string_view::npos;
  if (rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    *host = std::string(rest.substr(0, close + 1));
    if (close + 1 < rest.size()) {
      // Anything after ']' other than a colon and a port fails.
      if (rest[close + 1] != ':') return false;
      portAt = close + 2;
    }
  } else {
    // Without brackets, the first colon splits the authority, so an unbracketed IPv6 address fails
    // on a port such as "1:2".
    const size_t colon = rest.find(':');
    *host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) portAt = colon + 1;
  }
  *port = portAt == std::string_view::npos ? defaultPort : std::string(rest.substr(portAt));
  // The CONNECT form is never cut at '/', so a host such as "h/x" is caught here. The length check
  // also comes before stoi, so stoi never overflows.
  if (host->empty() || host->find_first_of("/?#") != std::string::npos || port->empty() || port->size() > 5)
    return false;
  for (char c : *port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  // Port 0 is refused; "65535" passes and "65536" does not.
  return std::stoi(*port) > 0 && std::stoi(*port) < 65536;
}

// A fresh parser reads only the head on each pass. The first five errors mean the browser closed
// or the socket was shut, so the loop ends quietly with no answer. Any other error still gets a
// status.
void ProxyConnection::Serve() {
  boost::system::error_code ec;
  while (keepAlive_) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    http::read_header(socket_, buffer_, parser, ec);
    if (ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
        ec == boost::asio::error::connection_reset || ec == boost::asio::error::operation_aborted ||
        ec == boost::asio::error::bad_descriptor)
      break;
    if (ec == http::error::header_limit) {
      Answer(431, "The request's headers are too large.\n");
      break;
    }
    if (ec) {
      Answer(400, "That was not an HTTP request: " + ec.message() + "\n");
      break;
    }
    // Follows the request's HTTP version and Connection header; once this is false, the loop ends
    // after the current request.
    keepAlive_ = parser.get().keep_alive();
    if (Handle(parser.get()) == Next::Close) break;
  }
  // Errors are ignored because the peer may already be gone.
  socket_.shutdown(Socket::shutdown_both, ec);
  socket_.close(ec);
}

// The target is parsed before the policy check, and the policy check comes before CONNECT, so
// LoopbackOnly also covers tunnels. "CONNECT example.com:443" under LoopbackOnly gets 403.
ProxyConnection::Next ProxyConnection::Handle(const Request& request) {
  const std::string target(View(request.target()));
  std::string host, port;
  if (!SplitAuthority(target, &host, &port))
    return Answer(400, "SkimmerHost is an HTTP proxy: ask it for absolute http:// addresses.\n");
  if (policy_ == Policy::LoopbackOnly && !IsLoopbackHost(host))
    return Answer(403, "This SkimmerHost serves loopback addresses only.\n");
  if (request.method() == http::verb::connect) {
    Tunnel(host, port);
    return Next::Close;
  }
  // A GET or POST that names a bare "host:port" passes SplitAuthority but is refused here.
  if (!SameNoCase(std::string_view(target).substr(0, 7), "http://"))
    return Answer(400, "Only http:// addresses can be fetched; https goes through CONNECT.\n");
  if (request.method() == http::verb::get) return FilteredGet(request, target);
  const size_t pathAt = target.find('/', 7);
  return PassThrough(request, host, port,
                     pathAt == std::string::npos ? "/" : std::string_view(target).substr(pathAt));
}

// The whole answer goes out in one write with its Content-Length. A failed write yields Close
// whatever next was.
ProxyConnection::Next ProxyConnection::Answer(unsigned status, std::string_view text, Next next) {
  std::string answer =
      "HTTP/1.1 " + std::to_string(status) + " " +
      std::string(View(http::obsolete_reason(static_cast<http::status>(status)))) +
      "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(text.size()) +
      (next == Next::Close ? "\r\nConnection: close" : "") + "\r\n\r\n" + std::string(text);
  return Write(answer) ? next : Next::Close;
}

// boost::asio::write keeps writing until every byte is sent or an error occurs.
bool ProxyConnection::Write(std::string_view bytes) {
  boost::system::error_code ec;
  boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

// A 300-byte body with More writes "12c\r\n", the body and "\r\n"; with Last it ends
// "\r\n0\r\n\r\n" instead. An empty body with More would write a "0" size line and end the stream
// early, which is why FilteredGet only calls this with bytes.
bool ProxyConnection::WriteChunk(std::string_view body, ChunkEnd end) {
  const std::string size = Hex(body.size()) + "\r\n";
  constexpr std::string_view kCrlf = "\r\n", kLast = "\r\n0\r\n\r\n";
  // One gathered write, the body in place; the last chunk rides along when the body ends.
  const std::array<boost::asio::const_buffer, 3> pieces = {
      boost::asio::buffer(size), boost::asio::buffer(body.data(), body.size()),
      boost::asio::buffer(end == ChunkEnd::Last ? kLast.data() : kCrlf.data(),
                          end == ChunkEnd::Last ? kLast.size() : kCrlf.size())};
  boost::system::error_code ec;
  boost::asio::write(socket_, pieces, ec);
  return !ec;
}

// A zero timeout keeps poll from blocking. Peeking a zero-length read means an orderly close,
// while data waiting (such as a pipelined request) reports false and is left in the socket.
bool ProxyConnection::ClientGone() {
  pollfd p{socket_.native_handle(), POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR)) return true;
  char probe;
  return recv(socket_.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Header lines are split on CRLF, and any line without a colon is dropped along with the framing
// headers.
bool ProxyConnection::WriteHead(ProtocolClient& client, bool* chunked) {
  DWORD status = 0;
  std::u16string headers;
  client.HasResponse(&status, &headers);
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                     std::string(View(http::obsolete_reason(static_cast<http::status>(status)))) + "\r\n";
  const std::string raw = Narrow(headers);
  for (size_t at = 0; at < raw.size();) {
    size_t end = raw.find("\r\n", at);
    if (end == std::string::npos) end = raw.size();
    const std::string_view line(raw.data() + at, end - at);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && !IsBodyFramingHeader(line.substr(0, colon)))
      head.append(line).append("\r\n");
    // Skips past the CRLF; on the last line end equals the size, so at passes the size and the
    // loop stops.
    at = end + 2;
  }
  *chunked = !(status < 200 || status == 204 || status == 304);
  if (*chunked) head += "Transfer-Encoding: chunked\r\n";
  head += keepAlive_ ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return Write(head);
}

// Redirects are not followed here, so the browser receives each 3xx and follows it itself. The
// loop sends the head as soon as it exists, then gathers body bytes into batches and writes them
// as chunks. It ends when the download ends, the head write fails, the browser leaves or the
// download fails before any head.
ProxyConnection::Next ProxyConnection::FilteredGet(const Request& request, const std::string& url) {
  ProtocolClient::Options options;
  options.bindOptions = BINDINFO_OPTIONS_DISABLEAUTOREDIRECTS;  // the browser follows redirects itself
  options.requestHeaders = Widen(ForwardedHeaders(request));
  ComPtr<ProtocolClient> client = ProtocolClient::Create(options);
  if (!client) return Answer(500, "Out of memory.\n");
  const HRESULT started = client->Start(Widen(url));
  // E_PENDING means the download started and will finish later, so only other failures are
  // answered 502.
  if (FAILED(started) && started != E_PENDING) {
    client->Terminate();
    char text[64];
    std::snprintf(text, sizeof text, "The download did not start: 0x%08X\n", unsigned(started));
    return Answer(502, text);
  }
  std::string body;
  bool headersSent = false, chunked = true, lastSent = false;
  HRESULT result = S_OK;
  std::u16string resultText;
  // The answer's head is never held back: it is the browser's first byte.
  const auto sendHeadOnce = [&] {
    if (headersSent || !client->HasResponse(nullptr, nullptr)) return true;
    return headersSent = WriteHead(*client.Get(), &chunked);
  };
  for (;;) {
    // The reports are taken in first, without a read, so that the head goes out before the
    // filter works through any of the body, which under load can take a while.
    if (!headersSent) client->Pump(&body, 0, kPumpBudget);
    if (!sendHeadOnce()) break;
    client->Pump(&body, kChunkLimit, kPumpBudget);
    // Batching: if a pump yields 10 KiB and the download has more ready right away, the loop reads
    // again before writing, until 64 KiB or the end.
    if (headersSent && body.size() < kWriteBatch && !client->Ended() &&
        client->Wait(std::chrono::milliseconds::zero())) {
      // Checked here too: while the origin floods and the filter holds it, nothing is written
      // that would fail, and the download would run on for a browser that left.
      if (ClientGone()) break;
      continue;
    }
    if (!sendHeadOnce()) break;
    // Done only once the download has ended and its result can be read.
    const bool done = client->Ended() && client->HasResult(&result, &resultText);
    if (headersSent && !body.empty()) {
      // The terminating chunk goes out only after a successful end. For a status without a body,
      // any bytes are discarded unwritten.
      const bool last = done && SUCCEEDED(result) && chunked;
      if (chunked && !WriteChunk(body, last ? ChunkEnd::Last : ChunkEnd::More)) break;
      body.clear();
      lastSent = last;
    }
    if (done) break;
    // A failure before any head ends the loop; the code below turns it into a 502.
    if (!headersSent && client->HasResult(&result, &resultText) && FAILED(result)) break;
    // The browser's socket is checked only when Wait returns false.
    if (!client->Wait(kWaitStep) && ClientGone()) break;
  }
  // Read before Terminate, so it records how the download stood when the loop stopped.
  const bool ended = client->Ended();
  client->Terminate();
  if (!headersSent) {
    if (ClientGone()) return Next::Close;
    return Answer(502, "The origin did not answer: " + Narrow(resultText) + "\n");
  }
  // A body cut short ends without its last chunk, so the browser sees it was cut.
  if (!ended || FAILED(result)) return Next::Close;
  // Needed when the last bytes went out as a More chunk or no body came at all; the answer is then
  // "0\r\n\r\n" alone.
  if (chunked && !lastSent && !Write("0\r\n\r\n")) return Next::Close;
  return keepAlive_ ? Next::KeepAlive : Next::Close;
}

// The body is completed from buffer_ and then the socket; a chunked request body is refused with
// 411. With Content-Length 100 and 30 bytes already buffered, at most 70 more are read.
ProxyConnection::Next ProxyConnection::PassThrough(const Request& request, const std::string& host,
                                                   const std::string& port, std::string_view path) {
  // The body (if any) follows the header in the same stream.
  boost::system::error_code ec;
  std::string body;
  const auto length = request.find(http::field::content_length);
  if (request.find(http::field::transfer_encoding) != request.end()) {
    return Answer(411, "Send the request's body with a Content-Length.\n");
  } else if (length != request.end()) {
    uint64_t size = 0;
    try {
      size = std::stoull(std::string(View(length->value())));
    } catch (...) {
      return Answer(400, "Bad Content-Length.\n");
    }
    if (size > kPassThroughBodyLimit) return Answer(413, "The request's body is too large.\n");
    while (buffer_.size() < size) {
      // Each read is capped at what the body still lacks, so the next request's bytes stay in the
      // socket.
      const size_t n =
          socket_.read_some(buffer_.prepare(std::min<uint64_t>(kRelayBuffer, size - buffer_.size())), ec);
      if (ec) return Next::Close;
      buffer_.commit(n);
    }
    body.assign(static_cast<const char*>(buffer_.data().data()), size);
    buffer_.consume(size);
  }
  boost::asio::ip::tcp::resolver resolver(socket_.get_executor());
  Socket origin(socket_.get_executor());
  // The resolver takes addresses without brackets: "[::1]" becomes "::1".
  const std::string bare = host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  auto endpoints = resolver.resolve(bare, port, ec);
  if (!ec) boost::asio::connect(origin, endpoints, ec);
  if (ec) return Answer(502, "The origin cannot be reached: " + ec.message() + "\n");
  // The request is rewritten in origin form, e.g. "POST /x HTTP/1.1" with "Host: h:8080".
  // Content-Length is restated from the body read, and Connection: close lets the origin's close
  // mark the end.
  std::string head =
      std::string(View(request.method_string())) + " " + std::string(path) + " HTTP/1.1\r\nHost: " + host +
      (port == "80" ? "" : ":" + port) + "\r\n" + ForwardedHeaders(request) +
      (length != request.end() ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : "") +
      "Connection: close\r\n\r\n";
  boost::asio::write(origin, boost::asio::buffer(head), ec);
  if (!ec && !body.empty()) boost::asio::write(origin, boost::asio::buffer(body), ec);
  if (ec) return Answer(502, "The origin did not take the request.\n");
  // The origin closes after its answer, so its bytes go through as they are.
  char relay[kRelayBuffer];
  // Bytes that arrive together with an error, eof included, are still written before the loop
  // ends.
  for (;;) {
    const size_t n = origin.read_some(boost::asio::buffer(relay), ec);
    if (n && !Write(std::string_view(relay, n))) break;
    if (ec) break;
  }
  // The origin's answer is not parsed, so its end is only known from the close, and the browser's
  // connection closes with it.
  return Next::Close;
}

// Resolves and connects first, so an unreachable origin still gets a 502.
void ProxyConnection::Tunnel(const std::string& host, const std::string& port) {
  boost::system::error_code ec;
  boost::asio::ip::tcp::resolver resolver(socket_.get_executor());
  Socket origin(socket_.get_executor());
  const std::string bare = host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  auto endpoints = resolver.resolve(bare, port, ec);
  if (!ec) boost::asio::connect(origin, endpoints, ec);
  if (ec) {
    Answer(502, "The origin cannot be reached: " + ec.message() + "\n");
    return;
  }
  if (!Write("HTTP/1.1 200 Connection Established\r\n\r\n")) return;
  // Bytes the browser sent right behind its request belong to the tunnel.
  if (buffer_.size()) {
    boost::asio::write(origin, buffer_.data(), ec);
    buffer_.consume(buffer_.size());
    if (ec) return;
  }
  // poll waits with no timeout; Stop's shutdown of socket_ is what wakes it during a stop.
  pollfd fds[2] = {{socket_.native_handle(), POLLIN, 0}, {origin.native_handle(), POLLIN, 0}};
  char relay[kRelayBuffer];
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      // POLLHUP and POLLERR are treated as readable, so the read reports the close as an error and
      // the tunnel ends.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Socket& from = i == 0 ? socket_ : origin;
      Socket& to = i == 0 ? origin : socket_;
      const size_t n = from.read_some(boost::asio::buffer(relay), ec);
      if (n) {
        boost::system::error_code writeError;
        boost::asio::write(to, boost::asio::buffer(relay, n), writeError);
        if (writeError) done = true;
      }
      // An eof from either side ends the whole tunnel; a half-close is not carried through.
      if (ec) done = true;
    }
    if (done) break;
  }
  // Only the origin is closed here; Serve shuts and closes socket_.
  origin.close(ec);
}
