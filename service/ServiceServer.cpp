/*
 * Serves the service over HTTP, or HTTPS when a certificate and key are given, on one listening
 * socket. Bind stores the options, loads the TLS context, creates the connection limiter and opens
 * the acceptor, and it must succeed before Run. Run starts the accept loop on the shared
 * io_context and runs that context on the caller plus extra worker threads. OnAccept passes each
 * admitted socket to a connection object that calls back into Respond through responder_. Respond
 * routes command paths to the commands object and serves two built-in pages either directly or
 * through a redirect.
 */
#include "service/ServiceServer.h"

#include <boost/asio/strand.hpp>

#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {
// Out of descriptors, accepting again at once would spin; connections close meanwhile.
const std::chrono::milliseconds kAcceptPause{100};
// Command targets look like "/api/http/<Command>", optionally with one trailing slash; anything
// deeper falls through to "Not found".
const std::string_view kCommandPrefix = "/api/http/";
// Site pages are served only as "/site/<name>.html", and "/redir" builds its Location header from
// these same two pieces.
const std::string_view kSitePrefix = "/site/";
const std::string_view kSiteSuffix = ".html";

// The default Content-Type for every answer except the site pages and downloaded files.
const char* const kTextType = "text/plain; charset=utf-8";

// Raw string literals, so the HTML is sent exactly as written, with no escaping and no reading
// from disk.
const char* const kIntroPage = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Welcome to Kelo Swoop</title></head>
<body>
<h1>Welcome to Kelo Swoop</h1>
<p>Kelo Swoop sends text messages, contact cards and calendar reminders from your computer
to mobile phones. Type a message in the main window, pick a phone number from a web page or
press the paste-to-phone key, and the service delivers it.</p>
<h2>Your account</h2>
<p>Your account holds your address book, your reminders and your credits. Sending to your own
phone and to other members of the service uses free credits; sending to any other phone uses
premium credits, and the program asks before it spends them.</p>
<p>Sign in with the user name and password your operator gave you.</p>
</body></html>
)HTML";

const char* const kCreditsPage = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Kelo Swoop credits</title></head>
<body>
<h1>Credits</h1>
<p>Free credits pay for messages to your own phone and to other members of the service.
Premium credits pay for messages to any other phone. Ask the operator of this service to add
credits to your account.</p>
</body></html>
)HTML";

// The only two page names the server knows; nullptr means no such page, and both /redir and /site
// check for it.
const char* PageFor(const std::string& name) {
  if (name == "swoop-intro") return kIntroPage;
  if (name == "buy-credits") return kCreditsPage;
  return nullptr;
}

// The Host header goes into links we hand out, so only a plain host[:port] is trusted.
bool IsPlainHost(const std::string& host) {
  // An empty header and anything over 255 characters are refused before the character check runs.
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

// Lower-case letters, digits and '-' only, so a name with '/', '.' or '%' never reaches PageFor.
bool IsPageName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Turns the library's string_view into std::string_view without copying, so the standard substr
// and find can be used.
std::string_view ToStd(beast::string_view text) { return {text.data(), text.size()}; }

// Version 11 means HTTP/1.1; every answer from this file is built here with a status, a body and a
// content type.
HttpResponse TextResponse(http::status status, std::string body, const char* type = kTextType) {
  HttpResponse response{status, 11};
  response.set(http::field::content_type, type);
  response.body() = std::move(body);
  return response;
}
}  // namespace

// responder_ captures this, so each connection calls back into this server's Respond, and the
// server must outlive every connection.
CServiceServer::CServiceServer(CServiceCommands& commands)
    : commands_(commands),
      responder_([this](const HttpRequest& request) { return Respond(request); }),
      acceptor_(io_),
      acceptPause_(io_) {}

CServiceServer::~CServiceServer() = default;

// The certificate is loaded before anything is opened, so a bad key fails Bind without leaving a
// listening socket behind.
bool CServiceServer::Bind(const ListenOptions& options, std::string* error) {
  options_ = options;
  if (!options.tlsCert.empty() || !options.tlsKey.empty()) {
    if (!LoadCertificate(options, error)) return false;
  }
  limiter_ = std::make_unique<CConnectionLimiter>(options.limits.connectionsPerAddress,
                                                  options.limits.connectionsTotal);
  const std::string where = options.host + ":" + std::to_string(options.port);
  beast::error_code failure;
  tcp::resolver resolver(io_);
  // The passive flag resolves for listening, and only the first endpoint is used.
  const auto endpoints =
      resolver.resolve(options.host, std::to_string(options.port), tcp::resolver::passive, failure);
  if (failure || endpoints.empty()) {
    *error = "cannot listen on " + where;
    return false;
  }
  const tcp::endpoint endpoint = endpoints.begin()->endpoint();
  acceptor_.open(endpoint.protocol(), failure);
  // Each step runs only if the one before it succeeded, so the single error check below reports
  // the first failure.
  if (!failure) acceptor_.set_option(tcp::acceptor::reuse_address(true), failure);
  if (!failure) acceptor_.bind(endpoint, failure);
  if (!failure) acceptor_.listen(boost::asio::socket_base::max_listen_connections, failure);
  if (failure) {
    *error = "cannot listen on " + where + ": " + failure.message();
    return false;
  }
  host_ = options.host;
  // The port is read back from the socket, so a requested port 0 yields the port the system
  // actually chose.
  port_ = acceptor_.local_endpoint().port();
  return true;
}

bool CServiceServer::LoadCertificate(const ListenOptions& options, std::string* error) {
  if (options.tlsCert.empty() || options.tlsKey.empty()) {
    *error = "--tls-cert and --tls-key go together";
    return false;
  }
  tls_ = std::make_unique<ssl::context>(ssl::context::tls_server);
  tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  beast::error_code failure;
  tls_->use_certificate_chain_file(options.tlsCert, failure);
  if (!failure) tls_->use_private_key_file(options.tlsKey, ssl::context::pem, failure);
  if (failure) {
    *error = "cannot load the certificate or key";
    return false;
  }
  return true;
}

std::string CServiceServer::BaseUrl() const {
  const std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
}

void CServiceServer::Run() {
  Accept();
  std::vector<std::thread> workers;
  // The caller is one of the runners, so threads = 8 starts 7 workers; with 1 or fewer, only the
  // caller runs the context.
  for (int i = 1; i < options_.threads; ++i) workers.emplace_back([this] { io_.run(); });
  io_.run();
  for (auto& worker : workers) worker.join();
}

void CServiceServer::Stop() { io_.stop(); }

void CServiceServer::Accept() {
  // Each connection gets its own strand, so its handlers never run at the same time even though
  // many threads run io_.
  acceptor_.async_accept(boost::asio::make_strand(io_),
                         beast::bind_front_handler(&CServiceServer::OnAccept, this));
}

void CServiceServer::OnAccept(beast::error_code error, tcp::socket socket) {
  // operation_aborted comes when the acceptor is closed or the context stops, and the loop ends
  // without re-arming.
  if (error == boost::asio::error::operation_aborted) return;
  if (error) {
    acceptPause_.expires_after(kAcceptPause);
    acceptPause_.async_wait([this](beast::error_code) { Accept(); });
    return;
  }
  beast::error_code failure;
  const tcp::endpoint peer = socket.remote_endpoint(failure);
  // When the peer address cannot be read, the connection is admitted under an empty address.
  auto ticket = limiter_->Admit(failure ? std::string() : peer.address().to_string());
  // A full server closes the socket at once and keeps accepting; any other admission passes its
  // ticket to the connection.
  if (ticket->Result() == CConnectionLimiter::Admission::kServerFull) {
    socket.close(failure);
    return Accept();
  }
  // Without it every kept-alive answer waits for the peer's delayed acknowledgement.
  socket.set_option(tcp::no_delay(true), failure);
  PlainStream stream(std::move(socket));
  // The stream type is fixed per server: with a TLS context, every connection is wrapped in TLS,
  // and without one none is.
  if (tls_) {
    std::make_shared<CHttpConnection<TlsStream>>(TlsStream(std::move(stream), *tls_), std::move(ticket),
                                                 options_.limits, responder_)
        ->Start();
  } else {
    std::make_shared<CHttpConnection<PlainStream>>(std::move(stream), std::move(ticket), options_.limits,
                                                   responder_)
        ->Start();
  }
  // The accept is re-armed only after the connection has been handed off, so only one accept is
  // ever pending.
  Accept();
}

HttpResponse CServiceServer::Respond(const HttpRequest& request) const {
  const std::string_view target = ToStd(request.target());
  // The query string is cut off before routing, so "/redir?dest=x" matches "/redir".
  const std::string_view path = target.substr(0, target.find('?'));
  if (path.substr(0, kCommandPrefix.size()) == kCommandPrefix) {
    std::string_view command = path.substr(kCommandPrefix.size());
    if (!command.empty() && command.back() == '/') command.remove_suffix(1);
    // "/api/http/Send/" yields "Send", while "/api/http/" and "/api/http/a/b" fall through to the
    // final "Not found".
    if (!command.empty() && command.find('/') == std::string_view::npos) {
      return RespondToCommand(request, std::string(command));
    }
  } else if (path == "/redir") {
    CQueryString query;
    query.ParseTarget(target);
    const std::string dest = query.GetOr("dest", "");
    // Only known pages are redirected, so dest=buy-credits gives "Location:
    // /site/buy-credits.html" and any other value gives 404.
    if (!PageFor(dest)) return TextResponse(http::status::not_found, "No such page.\n");
    HttpResponse response = TextResponse(http::status::found, "");
    response.set(http::field::location, std::string(kSitePrefix) + dest + std::string(kSiteSuffix));
    return response;
  } else if (path.substr(0, kSitePrefix.size()) == kSitePrefix &&
             path.size() > kSitePrefix.size() + kSiteSuffix.size() &&
             path.substr(path.size() - kSiteSuffix.size()) == kSiteSuffix) {
    const std::string_view name =
        path.substr(kSitePrefix.size(), path.size() - kSitePrefix.size() - kSiteSuffix.size());
    const char* page = IsPageName(name) ? PageFor(std::string(name)) : nullptr;
    if (!page) return TextResponse(http::status::not_found, "No such page.\n");
    return TextResponse(http::status::ok, page, "text/html; charset=utf-8");
  }
  return TextResponse(http::status::not_found, "Not found.\n");
}

HttpResponse CServiceServer::RespondToCommand(const HttpRequest& request, const std::string& command) const {
  const std::string host(request[http::field::host]);
  // A Host header that passes the check is echoed back with the server's scheme; otherwise the
  // bound address is used.
  const std::string siteBase =
      IsPlainHost(host) ? std::string(tls_ ? "https" : "http") + "://" + host : BaseUrl();
  CQueryString query;
  if (!query.ParseTarget(ToStd(request.target()))) {
    // Service-level errors go out as status 200 with the result in the body, and this happens
    // before any command runs.
    return TextResponse(http::status::ok, CAnswer(ServiceResult::kBadArgument).Text());
  }
  // A fault inside a command is answered as a service failure, never as an HTTP 500.
  CommandReply reply;
  try {
    // The current time in Unix seconds is passed in, so commands take the time as an argument
    // instead of reading the clock.
    reply = commands_.Handle(command, query, siteBase, time(nullptr));
  } catch (...) {
    return TextResponse(http::status::ok, CAnswer(ServiceResult::kServerError).Text());
  }
  // A command can answer with a file, which is read whole into memory and sent as an octet stream.
  if (reply.filePath) {
    std::ifstream file(*reply.filePath, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    if (!file) return TextResponse(http::status::not_found, CAnswer(ServiceResult::kNoSuchItem).Text());
    return TextResponse(http::status::ok, content.str(), "application/octet-stream");
  }
  // Otherwise the command chooses the HTTP status, which is cast straight from its integer value.
  return TextResponse(static_cast<http::status>(reply.httpStatus), reply.answer.Text());
}
