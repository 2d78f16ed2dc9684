// SendMessage and Ping per second from 32 concurrent clients, against 1, 2 and 4
// kelo-service processes sharing one PostgreSQL database, and against one process on a
// SQLite file. Each client signs in as its own user, as a crowd of users would. The
// PostgreSQL server is a throwaway one in a temporary folder, as in the service tests.
//   build/bench/ServiceProcessesBench --benchmark_min_time=3
#include "platform/tests/support/ChildProcess.h"
#include "service/tests/support/PostgresServer.h"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

namespace {
const int kClients = 32;
const int kThreadsPerProcess = 8;
enum Store { kSqlite = 0, kPostgres = 1 };

// The build tree's kelo-service, beside this program's folder (build it first).
std::string Program() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" /
          "kelo-service")
      .string();
}

// Service processes on one database, started at their first use and kept to the end.
class Cluster {
 public:
  Cluster(Store store, int processes) {
    folder_ =
        std::filesystem::temp_directory_path() / ("kelo-processes-bench-" + std::to_string(getpid()) + "-" +
                                                  std::to_string(store) + "-" + std::to_string(processes));
    std::filesystem::create_directories(folder_);
    if (store == kPostgres) {
      std::string why;
      PostgresServer* server = PostgresServer::Shared(&why);
      if (!server) abort();
      db_ = server->NewDatabase();
    } else {
      db_ = (folder_ / "bench.db").string();
    }
    for (int user = 0; user < kClients; ++user) {
      ChildProcess::Run(Program(),
                        {"--db", db_, "user", "add", "u" + std::to_string(user), "secret", "--phone",
                         "5550100", "--free", "1000000000", "--paid", "1000000000"},
                        std::chrono::seconds(30));
    }
    for (int i = 0; i < processes; ++i) {
      auto process = std::make_unique<ChildProcess>(
          Program(), std::vector<std::string>{"--db", db_, "serve", "--listen", "127.0.0.1:0", "--threads",
                                              std::to_string(kThreadsPerProcess)});
      process->Start();
      const std::string marker = "listening on ";
      if (!WaitUntil([&] { return process->Output().find(marker) != std::string::npos; },
                     std::chrono::seconds(30)))
        abort();
      const std::string output = process->Output();
      const size_t colon = output.find(':', output.find("//", output.find(marker)) + 2);
      ports_.push_back(std::stoi(output.substr(colon + 1)));
      processes_.push_back(std::move(process));
    }
  }
  ~Cluster() {
    processes_.clear();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  int Port(int client) const { return ports_[client % ports_.size()]; }

 private:
  std::filesystem::path folder_;
  std::string db_;
  std::vector<int> ports_;
  std::vector<std::unique_ptr<ChildProcess>> processes_;
};

Cluster& ClusterFor(Store store, int processes) {
  static std::mutex mutex;
  static std::map<std::pair<int, int>, std::unique_ptr<Cluster>> clusters;
  std::lock_guard lock(mutex);
  auto& cluster = clusters[{store, processes}];
  if (!cluster) cluster = std::make_unique<Cluster>(store, processes);
  return *cluster;
}

void RunRequests(benchmark::State& state, bool send) {
  const auto store = static_cast<Store>(state.range(0));
  const int processes = static_cast<int>(state.range(1));
  const int client = state.thread_index();
  httplib::Client http("127.0.0.1", ClusterFor(store, processes).Port(client));
  http.set_keep_alive(true);
  http.set_tcp_nodelay(true);
  http.set_url_encode(false);
  http.set_read_timeout(60, 0);
  const std::string path =
      send ? "/api/http/SendMessage/"
             "?message=Meet%20me%20at%20the%20station%20at%206&dest-number=myself%2c5559999"
             "&send-cost-free=-1&send-cost-paid=-1&username=u" +
                 std::to_string(client) + "&password=secret"
           : "/api/http/Ping/?random=ABCD";
  // Signs in once, so the slow password check is cached before the timing.
  auto warm =
      http.Get(("/api/http/LoginUser/?username=u" + std::to_string(client) + "&password=secret").c_str());
  if (!warm || warm->body.rfind("result=1\n", 0) != 0) {
    state.SkipWithError("the service refused the sign-in");
    return;
  }
  for (auto _ : state) {
    auto answer = http.Get(path.c_str());
    if (!answer || answer->body.rfind("result=1\n", 0) != 0) {
      state.SkipWithError("request failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Ping(benchmark::State& state) { RunRequests(state, false); }
void BM_SendMessage(benchmark::State& state) { RunRequests(state, true); }

void Configurations(benchmark::internal::Benchmark* b) {
  b->ArgNames({"postgres", "processes"});
  b->Args({kSqlite, 1});
  for (int processes : {1, 2, 4}) b->Args({kPostgres, processes});
  b->Threads(kClients)->UseRealTime();
}
}  // namespace

BENCHMARK(BM_Ping)->Apply(Configurations);
BENCHMARK(BM_SendMessage)->Apply(Configurations);
BENCHMARK_MAIN();
