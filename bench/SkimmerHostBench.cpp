// 200 KB pages fetched through SkimmerHost with the page filter active, with it switched
// off, and straight from the origin; one at a time and 100 at once, from two origins: one
// that answers from memory at loopback speed (what the proxy itself costs), and one that
// behaves like a web server across a network (a wait before the first byte, then a few MB/s),
// where a proxy's cost is judged against the time the page takes to come. Counters: the time
// to the first byte of the answer, the share of pages whose first byte reached the client
// before the origin sent its last, and SkimmerHost's processor time per page. A table of the
// ratios to the direct fetch closes the run (the best of the repetitions when there are several).
//   build/bench/SkimmerHostBench --benchmark_min_time=2s --benchmark_repetitions=3
// Needs the programs of the same build tree in build/bin (SkimmerHost, kelo-regsvr and
// libSkimmer_IE.so).
#include "platform/kernel/NamedMutex.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPageSize = 200 * 1024;
constexpr int kPages = 5;
constexpr int kParallel = 100;
constexpr size_t kSendSlice = 16384;
// The network-like origin: its wait before the first byte and its bandwidth per page.
constexpr auto kNetworkFirstByte = std::chrono::milliseconds(30);
constexpr double kNetworkBytesPerSecond = 4e6;

enum class Pace { Memory, Network };

std::string BinDir() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin").string();
}

// Realistic text: paragraphs, links and now and then a phone number.
std::string MakePage(int seed) {
  std::string page = "<html><head><title>Directory " + std::to_string(seed) + "</title></head><body>\n";
  for (int i = 0; page.size() < kPageSize; ++i) {
    page +=
        "<div class=\"entry\"><h3>Office " + std::to_string(i) + "</h3><p>Open weekdays from nine to five. ";
    page += "See <a href=\"/offices/" + std::to_string(i) + "\">directions</a> and parking details.</p>";
    if (i % 7 == seed % 7) page += "<p>Phone: (503) 555-01" + std::to_string(10 + i % 90) + "</p>";
    page += "</div>\n";
  }
  return page + "</body></html>\n";
}

int Listen(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 512) != 0) abort();
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

bool SendAll(int fd, const char* data, size_t size) {
  while (size) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

// A plain origin: one thread per connection, one answer per connection. Each request names a
// fetch number ("/page<n>"); the origin notes when it sent that fetch's last byte.
class Origin {
 public:
  explicit Origin(Pace pace) : pace_(pace) {
    for (int i = 0; i < kPages; ++i) pages_.push_back(MakePage(i));
    fd_ = Listen(&port_);
    thread_ = std::thread([this] {
      for (;;) {
        const int client = accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        std::thread([this, client] { Serve(client); }).detach();
      }
    });
  }
  ~Origin() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int Port() const { return port_; }
  Clock::time_point LastByteSent(int fetch) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = lastByte_.find(fetch);
    return it == lastByte_.end() ? Clock::time_point::max() : it->second;
  }

 private:
  void Serve(int client) {
    const auto accepted = Clock::now();
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, size_t(n));
    }
    const size_t digit = request.find("/page") + 5;
    const int fetch = std::atoi(request.c_str() + digit);
    const std::string& page = pages_[size_t(fetch) % pages_.size()];
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
        "\r\nConnection: close\r\n\r\n";
    // Paced from the request's arrival: each slice leaves when the bandwidth allows.
    const auto firstByte = accepted + (pace_ == Pace::Network ? kNetworkFirstByte : Clock::duration::zero());
    std::this_thread::sleep_until(firstByte);
    bool sent = SendAll(client, head.data(), head.size());
    for (size_t at = 0; sent && at < page.size(); at += kSendSlice) {
      if (pace_ == Pace::Network)
        std::this_thread::sleep_until(firstByte +
                                      std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(at / kNetworkBytesPerSecond)));
      sent = SendAll(client, page.data() + at, std::min(kSendSlice, page.size() - at));
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      lastByte_[fetch] = Clock::now();
    }
    close(client);
  }

  Pace pace_;
  std::vector<std::string> pages_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::map<int, Clock::time_point> lastByte_;
};

pid_t Spawn(const std::vector<std::string>& args, int* out) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipeFds[2];
  if (out && pipe(pipeFds) != 0) abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out) posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) abort();
  posix_spawn_file_actions_destroy(&actions);
  if (out) {
    close(pipeFds[1]);
    *out = pipeFds[0];
  }
  return pid;
}

// A private settings store with the filter registered, and SkimmerHost running on it.
class Host {
 public:
  Host() {
    root_ = std::filesystem::temp_directory_path() / ("skimmerhost-bench-" + std::to_string(getpid()));
    for (const char* sub : {"config", "data", "cache", "runtime", "machine", "tmp"})
      std::filesystem::create_directories(root_ / sub);
    std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
    setenv("KELO_MACHINE_DIR", (root_ / "machine").c_str(), 1);
    setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    const std::string bin = BinDir();
    int status = 0;
    waitpid(Spawn({bin + "/kelo-regsvr", bin + "/libSkimmer_IE.so"}, nullptr), &status, 0);
    if (status != 0) abort();
    int out = -1;
    pid_ = Spawn({bin + "/SkimmerHost", "--listen", "127.0.0.1:0", "--loopback-only"}, &out);
    std::string line;
    char c;
    while (read(out, &c, 1) == 1 && c != '\n') line += c;
    close(out);
    port_ = std::atoi(line.c_str() + line.rfind(':') + 1);
    if (!port_) abort();
  }
  ~Host() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(root_);
  }
  int Port() const { return port_; }
  // SkimmerHost's processor time so far (user and system): on a shared machine a steadier
  // measure of what the proxy costs than the wall clock.
  double CpuSeconds() const {
    FILE* stat = std::fopen(("/proc/" + std::to_string(pid_) + "/stat").c_str(), "r");
    if (!stat) return 0;
    char text[1024] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, stat);
    std::fclose(stat);
    // The fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
    const char* at = std::strrchr(text, ')');
    unsigned long long utime = 0, stime = 0;
    if (!n || !at ||
        std::sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
      return 0;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
  }
  void SwitchOn(bool on) {
    activator_.reset();
    if (on) activator_ = platform::NamedMutex::Create(u"Kelo.SkimmerActivator", false);
  }

 private:
  std::filesystem::path root_;
  pid_t pid_ = 0;
  int port_ = 0;
  std::unique_ptr<platform::NamedMutex> activator_;
};

Origin* origins[2] = {nullptr, nullptr};
Host* host = nullptr;
std::atomic<int> fetchNumber{0};

struct Fetch {
  size_t bytes = 0;
  double firstByteSeconds = 0;
  bool firstBeforeOriginDone = false;
};

// One GET through the proxy (port) or straight (proxyPort 0).
Fetch Get(Origin* origin, int proxyPort) {
  const int fetch = fetchNumber++;
  const int port = proxyPort ? proxyPort : origin->Port();
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Fetch f;
  const auto start = Clock::now();
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) abort();
  const std::string path = "/page" + std::to_string(fetch);
  const std::string target = proxyPort ? "http://127.0.0.1:" + std::to_string(origin->Port()) + path : path;
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  SendAll(fd, request.data(), request.size());
  char buffer[65536];
  Clock::time_point first = start;
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    if (!f.bytes) first = Clock::now();
    f.bytes += size_t(n);
  }
  close(fd);
  f.firstByteSeconds = std::chrono::duration<double>(first - start).count();
  f.firstBeforeOriginDone = f.bytes && first < origin->LastByteSent(fetch);
  return f;
}

enum Route { kDirect, kFilterOff, kFilterOn };

// The best seconds per round of each (origin, parallel, route) over the runs, for the table.
std::map<std::tuple<int, int, int>, double> best;

void BM_Fetch(benchmark::State& state) {
  const Route route = Route(state.range(0));
  const int parallel = int(state.range(1));
  Origin* origin = origins[state.range(2)];
  host->SwitchOn(route == kFilterOn);
  const int proxy = route == kDirect ? 0 : host->Port();
  double firstByte = 0;
  int64_t fetched = 0, bytes = 0, early = 0;
  const auto start = Clock::now();
  const double hostCpuStart = host->CpuSeconds();
  for (auto _ : state) {
    std::vector<Fetch> results(static_cast<size_t>(parallel), Fetch{});
    std::vector<std::thread> threads;
    for (int i = 0; i < parallel; ++i)
      threads.emplace_back([&, i] { results[size_t(i)] = Get(origin, proxy); });
    for (std::thread& t : threads) t.join();
    for (const Fetch& f : results) {
      if (f.bytes < kPageSize) state.SkipWithError("short answer");
      firstByte += f.firstByteSeconds;
      bytes += int64_t(f.bytes);
      early += f.firstBeforeOriginDone;
      ++fetched;
    }
  }
  const double perRound = std::chrono::duration<double>(Clock::now() - start).count() /
                          double(std::max<int64_t>(1, int64_t(state.iterations())));
  const auto key = std::make_tuple(int(state.range(2)), parallel, int(route));
  if (!best.count(key) || perRound < best[key]) best[key] = perRound;
  state.SetBytesProcessed(bytes);
  state.counters["pages"] = benchmark::Counter(double(fetched), benchmark::Counter::kIsRate);
  state.counters["ttfb_ms"] = fetched ? 1000 * firstByte / double(fetched) : 0;
  state.counters["early"] = fetched ? double(early) / double(fetched) : 0;
  state.counters["host_cpu_ms"] = fetched ? 1000 * (host->CpuSeconds() - hostCpuStart) / double(fetched) : 0;
}

void Routes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"route", "parallel", "origin"});
  for (int origin : {int(Pace::Memory), int(Pace::Network)})
    for (int parallel : {1, kParallel})
      for (int route : {kDirect, kFilterOff, kFilterOn}) b->Args({route, parallel, origin});
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Fetch)->Apply(Routes);

void PrintRatios() {
  std::printf("\n%-8s %8s %11s %11s %11s %8s %8s\n", "origin", "parallel", "direct ms", "off ms", "on ms",
              "off/dir", "on/dir");
  for (int origin : {int(Pace::Memory), int(Pace::Network)})
    for (int parallel : {1, kParallel}) {
      const auto at = [&](int route) {
        const auto it = best.find({origin, parallel, route});
        return it == best.end() ? 0.0 : it->second;
      };
      const double direct = at(kDirect), off = at(kFilterOff), on = at(kFilterOn);
      if (direct <= 0) continue;
      std::printf("%-8s %8d %11.2f %11.2f %11.2f %8.2f %8.2f\n", origin ? "network" : "memory", parallel,
                  1000 * direct, 1000 * off, 1000 * on, off / direct, on / direct);
    }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  Host theHost;
  Origin memoryOrigin(Pace::Memory), networkOrigin(Pace::Network);
  host = &theHost;
  origins[int(Pace::Memory)] = &memoryOrigin;
  origins[int(Pace::Network)] = &networkOrigin;
  benchmark::RunSpecifiedBenchmarks();
  PrintRatios();
  benchmark::Shutdown();
  return 0;
}
