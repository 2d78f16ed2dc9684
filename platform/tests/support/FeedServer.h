/*
 * Serves one published feed over HTTP on a loopback port from a single background thread,
 * answering one request per connection and then closing it. The constructor opens the listener and
 * starts the thread. Publish replaces the body, status and content type under the mutex and raises
 * the version that names the ETag. A client that sends that ETag back gets 304 until the next
 * Publish. The test's thread reads the counters while the serving thread updates them, so they are
 * atomics.
 */
#pragma once
// A small HTTP server on loopback that publishes one calendar feed, as an online calendar
// publishes its "secret address": 200 with an ETag, 304 when If-None-Match carries it,
// or a status of the test's choosing. One request per connection.
#include "platform/tests/support/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

class FeedServer {
 public:
  FeedServer() {
    listener_ = ListenOnLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FeedServer() {
    // The flag and the shutdown together end Serve. Join comes before close so the thread is done
    // with the descriptor before it is released.
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }

  std::string Url(const std::string& path = "/calendar.ics") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // A new body gets a new ETag; status 200 serves it, any other status answers with that.
  void Publish(const std::string& body, int status = 200, const std::string& type = "text/calendar") {
    std::lock_guard<std::mutex> hold(lock_);
    body_ = body;
    status_ = status;
    type_ = type;
    ++version_;
  }
  int Requests() const { return requests_; }
  int NotModifiedAnswers() const { return notModified_; }
  std::string LastIfNoneMatch() const {
    std::lock_guard<std::mutex> hold(lock_);
    return lastIfNoneMatch_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd fd{listener_, POLLIN, 0};
      // A 100 ms poll, rather than a blocking accept, lets the loop notice stop_ within that time.
      if (poll(&fd, 1, 100) <= 0) continue;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      Answer(client);
      close(client);
    }
  }

  void Answer(int client) {
    std::string request;
    char buffer[4096];
    // Reads until the blank line that ends the headers and ignores any request body. A peer that
    // closes early gets no answer and is not counted.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = read(client, buffer, sizeof buffer);
      if (got <= 0) return;
      request.append(buffer, static_cast<size_t>(got));
    }
    ++requests_;
    std::lock_guard<std::mutex> hold(lock_);
    // Version 3 gives the ETag "v3" with its quotes. The match below is exact, so a weak or listed
    // If-None-Match never matches.
    const std::string etag = "\"v" + std::to_string(version_) + "\"";
    lastIfNoneMatch_ = HeaderValue(request, "if-none-match");
    std::string head;
    std::string body;
    // Before the first Publish, status_ is 404, so clients get the error page.
    if (status_ == 200 && lastIfNoneMatch_ == etag) {
      ++notModified_;
      head = "HTTP/1.1 304 Not Modified\r\nETag: " + etag + "\r\n";
    } else if (status_ == 200) {
      body = body_;
      head = "HTTP/1.1 200 OK\r\nETag: " + etag + "\r\nContent-Type: " + type_ + "\r\n";
    } else {
      body = "<html><body>error</body></html>";
      head = "HTTP/1.1 " + std::to_string(status_) + " Error\r\nContent-Type: text/html\r\n";
    }
    head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    const std::string answer = head + body;
    for (size_t sent = 0; sent < answer.size();) {
      const ssize_t put = write(client, answer.data() + sent, answer.size() - sent);
      if (put <= 0) return;
      sent += static_cast<size_t>(put);
    }
  }

  static std::string HeaderValue(const std::string& request, const std::string& name) {
    std::string lower = request;
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    // Skips the CRLF, the name and the colon. For "if-none-match" (13 characters), the value
    // starts 16 past the match.
    size_t begin = at + name.size() + 3;
    while (begin < request.size() && request[begin] == ' ') ++begin;
    return request.substr(begin, request.find("\r\n", begin) - begin);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex lock_;
  std::string body_;
  std::string type_ = "text/calendar";
  int status_ = 404;
  int version_ = 0;
  std::string lastIfNoneMatch_;
  std::atomic<int> requests_{0};
  std::atomic<int> notModified_{0};
};
