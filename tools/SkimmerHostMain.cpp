// SkimmerHost --listen HOST:PORT [--loopback-only]
// The browser stand-in: a filtering HTTP proxy that loads the registered browser helper
// objects (the page filter's loader among them) the way a browser does. Port 0 picks a
// free port; the first line on standard output names the address. SIGTERM or SIGINT end
// it with exit code 0.
#include "tools/skimmerhost/ProxyServer.h"

#include <malloc.h>
#include <pthread.h>
#include <QCoreApplication>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

int Usage() {
  std::fprintf(stderr, "usage: SkimmerHost --listen HOST:PORT [--loopback-only]\n");
  return 2;
}

bool SplitListen(const std::string& text, std::string* host, std::string* port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  *host = text.substr(0, colon);
  *port = text.substr(colon + 1);
  for (char c : *port)
    if (c < '0' || c > '9') return false;
  return port->size() <= 5 && std::stoul(*port) < 65536;
}

// Every page builds and drops a few hundred KB of analysis state on its own connection
// thread. Left to its defaults, the allocator hands that memory back to the system after each
// page and faults it in again for the next, a large share of the processor time when many
// pages load at once; keep it for the next page instead.
constexpr int kKeepFreedBytes = 64 << 20;
constexpr int kLargestHeapBlock = 4 << 20;

void KeepFreedMemoryForNextPages() {
  mallopt(M_TRIM_THRESHOLD, kKeepFreedBytes);
  mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
}

}  // namespace

int main(int argc, char** argv) {
  // Signals are taken by one waiting thread; every thread started later inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  KeepFreedMemoryForNextPages();

  std::string listen;
  auto policy = ProxyConnection::Policy::AnyHost;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--listen") == 0 && i + 1 < argc)
      listen = argv[++i];
    else if (std::strcmp(argv[i], "--loopback-only") == 0)
      policy = ProxyConnection::Policy::LoopbackOnly;
    else
      return Usage();
  }
  std::string host, port;
  if (!SplitListen(listen, &host, &port)) return Usage();

  // The page filter's watchdog timers run on worker threads of Qt's, one for every page that
  // loads. The GLib event loop costs each of them a dispatcher of its own to set up and tear
  // down, a tenth of the proxy's processor time when many pages load at once; this process
  // shows no window and needs nothing from GLib, so Qt's own event loop serves.
  qputenv("QT_NO_GLIB", "1");
  QCoreApplication application(argc, argv);
  ProxyServer server(policy);
  server.LoadHelperObjects();
  if (!server.Listen(host, port)) return 1;
  std::printf("SkimmerHost listening on %s\n", server.Address().c_str());
  std::fflush(stdout);

  std::thread stopper([&] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.Stop();
  });
  server.Run();
  stopper.join();
  return 0;
}
