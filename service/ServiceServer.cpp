#include "service/ServiceServer.h"

#include <httplib.h>

#include <ctime>
#include <fstream>
#include <sstream>

namespace {
const char* const kTextType = "text/plain; charset=utf-8";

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

const char* PageFor(const std::string& name) {
  if (name == "swoop-intro") return kIntroPage;
  if (name == "buy-credits") return kCreditsPage;
  return nullptr;
}

// The Host header goes into links we hand out, so only a plain host[:port] is trusted.
bool IsPlainHost(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}
}  // namespace

CServiceServer::CServiceServer(CServiceCommands& commands) : commands_(commands) {}

CServiceServer::~CServiceServer() = default;

bool CServiceServer::Bind(const ListenOptions& options, std::string* error) {
  if (!options.tlsCert.empty() || !options.tlsKey.empty()) {
    if (options.tlsCert.empty() || options.tlsKey.empty()) {
      *error = "--tls-cert and --tls-key go together";
      return false;
    }
    server_ = std::make_unique<httplib::SSLServer>(options.tlsCert.c_str(), options.tlsKey.c_str());
    tls_ = true;
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) {
    *error = "cannot load the certificate or key";
    return false;
  }
  // Without it every kept-alive answer waits for the peer's delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(1000000);
  server_->set_keep_alive_timeout(options.keepAliveSeconds);
  const int threads = options.threads > 0 ? options.threads : 1;
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  Route();
  host_ = options.host;
  port_ = options.port == 0 ? server_->bind_to_any_port(options.host)
                            : (server_->bind_to_port(options.host, options.port) ? options.port : -1);
  if (port_ <= 0) {
    *error = "cannot listen on " + options.host + ":" + std::to_string(options.port);
    return false;
  }
  return true;
}

std::string CServiceServer::BaseUrl() const {
  const std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
}

void CServiceServer::Run() { server_->listen_after_bind(); }

void CServiceServer::Stop() {
  if (server_) server_->stop();
}

void CServiceServer::Route() {
  server_->Get(R"(/api/http/([^/]+)/?)",
               [this](const httplib::Request& request, httplib::Response& response) {
                 CQueryString query;
                 const std::string host = request.get_header_value("Host");
                 const std::string siteBase =
                     IsPlainHost(host) ? std::string(tls_ ? "https" : "http") + "://" + host : BaseUrl();
                 if (!query.ParseTarget(request.target)) {
                   response.set_content(CAnswer(ServiceResult::kBadArgument).Text(), kTextType);
                   return;
                 }
                 CommandReply reply = commands_.Handle(request.matches[1], query, siteBase, time(nullptr));
                 if (reply.filePath) {
                   std::ifstream file(*reply.filePath, std::ios::binary);
                   std::ostringstream content;
                   content << file.rdbuf();
                   if (!file) {
                     response.status = 404;
                     response.set_content(CAnswer(ServiceResult::kNoSuchItem).Text(), kTextType);
                     return;
                   }
                   response.set_content(content.str(), "application/octet-stream");
                   return;
                 }
                 response.status = reply.httpStatus;
                 response.set_content(reply.answer.Text(), kTextType);
               });

  server_->Get("/redir", [](const httplib::Request& request, httplib::Response& response) {
    CQueryString query;
    query.ParseTarget(request.target);
    const std::string dest = query.GetOr("dest", "");
    if (!PageFor(dest)) {
      response.status = 404;
      response.set_content("No such page.\n", kTextType);
      return;
    }
    response.set_redirect("/site/" + dest + ".html");
  });

  server_->Get(R"(/site/([a-z0-9-]+)\.html)",
               [](const httplib::Request& request, httplib::Response& response) {
                 const char* page = PageFor(request.matches[1]);
                 if (!page) {
                   response.status = 404;
                   response.set_content("No such page.\n", kTextType);
                   return;
                 }
                 response.set_content(page, "text/html; charset=utf-8");
               });

  // A fault inside a command is answered as a service failure, never as an HTTP 500.
  server_->set_exception_handler(
      [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        response.status = 200;
        response.set_content(CAnswer(ServiceResult::kServerError).Text(), kTextType);
      });
}
