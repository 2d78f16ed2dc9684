/*
 * Creates a helper object for each CLSID named under the registry key and gives each the static
 * HostSite. Run then accepts connections and serves each on a detached thread, recording its
 * native handle in open_ under lock_. Stop sets stopping_ and shuts the acceptor and every open
 * handle down, waking blocked calls. Run then waits on idle_, for at most kStopLimit, for open_ to
 * empty; each Serve erases its handle and notifies idle_. The destructor clears each helper's site
 * before releasing them.
 */
#include "tools/skimmerhost/ProxyServer.h"

#include "platform/com/ComRuntime.h"
#include "platform/registry/RegistryKey.h"

#include <sys/socket.h>
#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <thread>

namespace {

constexpr char16_t kHelperObjects[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects";

// The site a helper object is given: this process stands for the browser, and offers
// nothing through it.
class HostSite final : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // Only IUnknown is offered, so a helper asking the site for anything else gets E_NOINTERFACE.
    if (!(iid == IID_IUnknown)) return E_NOINTERFACE;
    *object = this;
    return S_OK;
  }
  // The site is a static object that is never freed, so these counts are fixed values.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
};

HostSite site;

// Keeps ASCII only, for the error message; any other unit prints as '?'.
std::string Utf8(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += char(c < 0x80 ? c : '?');
  return out;
}

}  // namespace

ProxyServer::~ProxyServer() {
  for (ComPtr<IObjectWithSite>& helper : helpers_) helper->SetSite(nullptr);
  helpers_.clear();
}

size_t ProxyServer::LoadHelperObjects() {
  platform::RegistryKey key;
  std::vector<std::u16string> names;
  // A missing key or a failed enumeration yields zero helpers and prints nothing.
  if (platform::RegistryKey::Open(platform::Hive::LocalMachine, kHelperObjects, &key) != ERROR_SUCCESS ||
      key.EnumSubKeys(&names) != ERROR_SUCCESS)
    return 0;
  for (const std::u16string& name : names) {
    CLSID clsid;
    ComPtr<IObjectWithSite> helper;
    HRESULT hr = CLSIDFromString(name.c_str(), &clsid);
    if (SUCCEEDED(hr))
      hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IObjectWithSite, helper.PutVoid());
    // Each step runs only if the one before succeeded, so a failure prints the first failing code.
    if (SUCCEEDED(hr)) hr = helper->SetSite(&site);
    if (FAILED(hr)) {
      std::fprintf(stderr, "SkimmerHost: helper object %s not loaded: 0x%08X\n", Utf8(name).c_str(),
                   unsigned(hr));
      continue;
    }
    helpers_.push_back(helper);
  }
  return helpers_.size();
}

bool ProxyServer::Listen(const std::string& host, const std::string& port) {
  boost::system::error_code ec;
  // "localhost" is mapped by hand because make_address parses only literal addresses.
  const std::string bare = host.size() > 1 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  const auto address = boost::asio::ip::make_address(bare == "localhost" ? "127.0.0.1" : bare, ec);
  if (ec) {
    std::fprintf(stderr, "SkimmerHost: %s is not an address to listen on\n", host.c_str());
    return false;
  }
  const unsigned long number = std::strtoul(port.c_str(), nullptr, 10);
  const boost::asio::ip::tcp::endpoint endpoint(address, static_cast<unsigned short>(number));
  acceptor_.open(endpoint.protocol(), ec);
  // Lets the port be bound again while connections from an earlier run linger.
  if (!ec) acceptor_.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "SkimmerHost: cannot listen on %s:%s: %s\n", host.c_str(), port.c_str(),
                 ec.message().c_str());
    return false;
  }
  return true;
}

std::string ProxyServer::Address() const {
  boost::system::error_code ec;
  const auto endpoint = acceptor_.local_endpoint(ec);
  const std::string host = endpoint.address().is_v6() ? "[" + endpoint.address().to_string() + "]"
                                                      : endpoint.address().to_string();
  return "http://" + host + ":" + std::to_string(endpoint.port()) + "/";
}

void ProxyServer::Run() {
  for (;;) {
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket socket(context_);
    // stopping_ is checked before ec, so the error that Stop causes ends the loop instead of being
    // retried.
    acceptor_.accept(socket, ec);
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stopping_) break;
    }
    if (ec) {
      // Out of descriptors or a connection that went before it was taken: try the next.
      if (ec != boost::asio::error::connection_aborted)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Recorded before the thread starts, so Stop can cut a connection whose thread has not yet
      // begun.
      open_.insert(socket.native_handle());
    }
    try {
      std::thread([this, s = std::move(socket)]() mutable { Serve(std::move(s)); }).detach();
    } catch (const std::system_error&) {
      std::lock_guard<std::mutex> guard(lock_);
      open_.erase(socket.native_handle());
    }
  }
  // Wait for the connections that Stop cut.
  std::unique_lock<std::mutex> guard(lock_);
  // Returns after kStopLimit even if connections remain open.
  idle_.wait_for(guard, kStopLimit, [&] { return open_.empty(); });
}

void ProxyServer::Serve(boost::asio::ip::tcp::socket socket) {
  const int handle = socket.native_handle();
  {
    // The inner scope closes the socket before its handle is erased and Run is notified.
    ProxyConnection connection(std::move(socket), policy_);
    connection.Serve();
  }
  std::lock_guard<std::mutex> guard(lock_);
  open_.erase(handle);
  idle_.notify_all();
}

void ProxyServer::Stop() {
  std::lock_guard<std::mutex> guard(lock_);
  stopping_ = true;
  // Shutting the sockets down wakes the threads blocked on them, the acceptor's included.
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  for (int handle : open_) ::shutdown(handle, SHUT_RDWR);
}
