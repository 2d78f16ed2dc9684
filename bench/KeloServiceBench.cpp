// SendMessage against the trivial Ping command of the same kelo-service, over loopback
// with one kept-alive connection: how much the credentials check, the credit transaction
// and the outbox row cost per request.
//   build/bench/KeloServiceBench --benchmark_min_time=3
#include "service/DeliveryWorker.h"
#include "service/PasswordHasher.h"
#include "service/ServiceServer.h"
#include "service/SqliteServiceStore.h"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {
// One service for the whole run: a SQLite store in a temporary folder with a single user "bench",
// the commands on that store, a delivery worker woken by queued messages, and an HTTP server
// running on its own thread.
class BenchService {
 public:
  BenchService() {
    // The process id in the folder name keeps two runs at once from sharing a database file.
    folder_ = std::filesystem::temp_directory_path() / ("kelo-service-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    std::string error;
    store_ = CSqliteServiceStore::Open((folder_ / "bench.db").string(),
                                       CSqliteServiceStore::Durability::kProcessCrash,
                                       CSqliteServiceStore::Opener::kServer, &error);
    // Without the store no benchmark can run, so failing to open it ends the process.
    if (!store_) abort();
    ServiceUser user;
    user.name = "bench";
    user.passwordHash = CPasswordHasher::Hash("secret");
    user.userKey = "benchkey";
    user.phone = "5550100";
    // A billion credits in each pool leave room for the many SendMessage requests of a long run.
    user.creditsFree = 1000000000;
    user.creditsPaid = 1000000000;
    store_->AddUser(user);
    commands_ = std::make_unique<CServiceCommands>(*store_, ServiceOptions{});
    deliverer_ = std::make_unique<CDeliveryWorker>(*store_, "");
    // The callback captures this, so deliverer_ has to exist before any command queues a message;
    // it is created on the line above.
    commands_->SetQueuedCallback([this] { deliverer_->Wake(); });
    server_ = std::make_unique<CServiceServer>(*commands_);
    // Binding happens before the server thread starts, so Port() is known when the constructor
    // returns.
    if (!server_->Bind(ListenOptions{}, &error)) abort();
    deliverer_->Start();
    thread_ = std::thread([this] { server_->Run(); });
  }
  // The server is stopped and its thread joined before the deliverer stops and the store closes,
  // because both use the store; the folder is removed only once the store is closed.
  ~BenchService() {
    server_->Stop();
    thread_.join();
    deliverer_->Stop();
    store_.reset();
    std::filesystem::remove_all(folder_);
  }
  int Port() const { return server_->Port(); }
  CServiceCommands& Commands() { return *commands_; }

 private:
  std::filesystem::path folder_;
  std::unique_ptr<CSqliteServiceStore> store_;
  std::unique_ptr<CServiceCommands> commands_;
  std::unique_ptr<CDeliveryWorker> deliverer_;
  std::unique_ptr<CServiceServer> server_;
  std::thread thread_;
};

// A function-local static: built by the first benchmark that asks for it, shared by all three,
// destroyed at exit.
BenchService& Service() {
  static BenchService service;
  return service;
}

void RunRequests(benchmark::State& state, const std::string& path) {
  httplib::Client client("127.0.0.1", Service().Port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  // The paths are already percent-encoded, so the client must send them as written.
  client.set_url_encode(false);
  auto warm = client.Get(path.c_str());  // signs in once, so the password check is cached
  // rfind with position 0 is a prefix test: the answer has to start with "result=1\n".
  if (!warm || warm->body.rfind("result=1\n", 0) != 0) {
    state.SkipWithError("the service refused the request");
    return;
  }
  for (auto _ : state) {
    auto answer = client.Get(path.c_str());
    // Inside the loop only the HTTP status is checked, not the result line.
    if (!answer || answer->status != 200) {
      state.SkipWithError("request failed");
      return;
    }
    benchmark::DoNotOptimize(answer->body.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// Ping is the baseline that SendMessage is compared against.
void BM_TrivialPing(benchmark::State& state) { RunRequests(state, "/api/http/Ping/?random=ABCD"); }

void BM_SendMessage(benchmark::State& state) {
  RunRequests(
      state,
      "/api/http/SendMessage/?message=Meet%20me%20at%20the%20station%20at%206&dest-number=myself%2c5559999"
      "&send-cost-free=-1&send-cost-paid=-1&username=bench&password=%73%65%63%72%65%74&random=ABCD");
}
// The command alone, without HTTP: what the store and the checks cost.
void BM_SendMessageWithoutHttp(benchmark::State& state) {
  CQueryString query;
  query.Parse(
      "message=Meet%20me&dest-number=myself%2c5559999&send-cost-free=-1&send-cost-paid=-1"
      "&username=bench&password=secret");
  // An untimed first call, like the warm-up request in RunRequests.
  Service().Commands().Handle("SendMessage", query, "http://127.0.0.1", time(nullptr));
  for (auto _ : state) {
    CommandReply reply = Service().Commands().Handle("SendMessage", query, "http://127.0.0.1", time(nullptr));
    if (reply.answer.Result() != 1) {
      state.SkipWithError("the service refused the request");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
}  // namespace

// Real time, since part of each request runs on other threads than the benchmark's.
BENCHMARK(BM_SendMessageWithoutHttp)->UseRealTime();
BENCHMARK(BM_TrivialPing)->UseRealTime();
BENCHMARK(BM_SendMessage)->UseRealTime();
BENCHMARK_MAIN();
