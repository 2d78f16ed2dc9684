#pragma once
// The browser stand-in: creates every registered browser helper object (so that the page
// filter's loader registers it in this process's URL session), then accepts browser
// connections and serves each on a thread of its own. Stop ends accepting, cuts the open
// connections and lets the helper objects go.
#include "tools/skimmerhost/ProxyConnection.h"

#include "platform/com/ComPtr.h"
#include "platform/com/ObjectWithSite.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class ProxyServer {
 public:
  static constexpr std::chrono::seconds kStopLimit{10};

  explicit ProxyServer(ProxyConnection::Policy policy) : policy_(policy) {}
  ~ProxyServer();

  // Creates the helper objects; how many were made, the failures on standard error.
  size_t LoadHelperObjects();
  // Binds and listens; false with a message on standard error.
  bool Listen(const std::string& host, const std::string& port);
  // "http://HOST:PORT/" as bound.
  std::string Address() const;
  // Accepts until Stop.
  void Run();
  // From any thread.
  void Stop();

 private:
  void Serve(boost::asio::ip::tcp::socket socket);

  ProxyConnection::Policy policy_;
  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_{context_};
  std::vector<ComPtr<IObjectWithSite>> helpers_;
  std::mutex lock_;
  std::condition_variable idle_;
  std::set<int> open_;  // native handles of the connections being served
  bool stopping_ = false;
};
