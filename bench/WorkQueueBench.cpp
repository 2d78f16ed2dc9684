// 1,000 text items through the work queue to a real kelo-service on loopback, against the
// same 1,000 GET requests made with one reused libcurl handle. Run from a build without
// sanitizers: build/bench/WorkQueueBench (it starts build/bin/kelo-service itself).
#include "core/KeloData.h"
#include "core/KeloFieldNames.h"
#include "core/KeloMessages.h"
#include "core/Strings.h"
#include "platform/messages/Window.h"
#include "protocol/HttpClient.h"
#include "protocol/KeloAPI.h"
#include "queue/IWorkItemQuestions.h"
#include "queue/IWorkQueueHost.h"
#include "queue/KeloWorkItemFields.h"
#include "queue/KeloWorkQueue.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

// Passed to posix_spawn so that the service inherits this process's environment, including the
// HOME and XDG folders that main points into the temporary root.
extern char** environ;

namespace {

// The number of items per iteration in both benchmarks and the count their items_per_second rate
// is built on.
constexpr int kItems = 1000;
// The service's address as printed after "listening on ". BM_BareCurlGets appends its path
// directly to it.
std::string g_endpoint;
// The mkdtemp folder that holds the environment folders, the database and the service output; it
// is removed at exit.
std::string g_root;

std::string ServiceProgram() {
  // The service binary is found from the benchmark's own canonical path. For example,
  // build/bench/WorkQueueBench gives build plus "/bin/kelo-service".
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string() +
         "/bin/kelo-service";
}

// Runs the service with both stdout and stderr going to service.out. Without keepRunning it waits
// and returns the exit status, or -1. With keepRunning it stores the pid and polls the output
// every 50 ms, up to 200 times (about 10 seconds), for "listening on ". It returns 0 once found,
// or -1 with the process left running.
int RunService(const std::vector<std::string>& args, std::string* output, pid_t* keepRunning = nullptr) {
  std::vector<char*> argv;
  const std::string program = ServiceProgram();
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string outPath = g_root + "/service.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // This must follow the open: fd 1 has to exist before it is duplicated onto 2.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&actions);
  if (keepRunning) {
    *keepRunning = pid;
    for (int i = 0; i < 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      FILE* f = std::fopen(outPath.c_str(), "r");
      // The buffer is zeroed, and fread is given one byte less than its size, so the text is
      // always NUL-terminated. A file not yet created reads as empty.
      char buffer[512] = {};
      if (f) {
        std::fread(buffer, 1, sizeof buffer - 1, f);
        std::fclose(f);
      }
      *output = buffer;
      if (output->find("listening on ") != std::string::npos) return 0;
    }
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // -1 also covers a service ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The least hub: hands ProcessWorkItem back to the queue and counts finished items.
class BenchHost : public platform::Window, public IWorkQueueHost {
 public:
  explicit BenchHost(CKeloAPI* api) : api_(api) {}
  // Set after the queue is created and cleared before it is released, so that late messages find
  // no queue.
  CKeloWorkQueue* queue = nullptr;
  // Counted in PostProcessWorkItem; the benchmark loop waits until it reaches kItems.
  int finished = 0;

  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM, bool& handled) override {
    // Posted ProcessWorkItem messages drive the queue on this thread. The log timer is killed
    // before WriteLogIfDue, so it fires once per ScheduleLogWrite. WorkItemChange is taken and
    // ignored, and any other message is passed on.
    if (message == KeloMessages::ProcessWorkItem && queue)
      queue->ProcessWorkItems();
    else if (message == WM_TIMER && wParam == kLogTimer && queue && KillTimer(kLogTimer))
      queue->WriteLogIfDue();
    else if (message != KeloMessages::WorkItemChange)
      handled = false;
    return 0;
  }
  platform::HWND GetHubWindow() override { return Handle(); }
  CKeloAPI* GetAPI() override { return api_; }
  std::u16string GetUserValue(std::u16string_view name) override {
    // These match the user that main adds to the service database.
    if (name == KeloField::kUsername) return u"bench";
    if (name == KeloField::kPassword) return u"bench password";
    if (name == KeloField::kUserKey) return u"bench";
    return {};
  }
  bool HasMainWindow() override { return true; }
  HRESULT PreProcessWorkItem(CKeloWorkItem*) override { return S_OK; }
  HRESULT PostProcessWorkItem(CKeloWorkItem*) override {
    ++finished;
    return S_OK;
  }
  HRESULT RequestSignOut() override { return S_OK; }
  void SetNoCurrentLogFound() override {}
  IWorkItemQuestions* GetQuestions() override { return nullptr; }
  HRESULT CreateUpdateWorkItem(CKeloWorkItem**) override { return E_NOTIMPL; }
  // Arms the same timer id that WindowProc watches for.
  HRESULT ScheduleLogWrite(DWORD delayMs) override { return SetTimer(kLogTimer, delayMs) ? S_OK : E_FAIL; }

 private:
  static constexpr UINT_PTR kLogTimer = 1;
  CKeloAPI* api_;
};

// The API is made once, outside the timing, and aimed at the loopback service. Each iteration
// builds a fresh host and queue, enqueues kItems text items and pumps Qt events until all are
// finished. Shutdown is left out of the timing.
void BM_QueueSendsTexts(benchmark::State& state) {
  auto api = RefPtr<CKeloAPI>::Adopt(CKeloAPI::Create());
  api->SetServerOverride(Strings::FromUtf8(g_endpoint));
  for (auto _ : state) {
    BenchHost host(api.get());
    auto queue = RefPtr<CKeloWorkQueue>::Adopt(CKeloWorkQueue::Create());
    host.queue = queue.get();
    queue->Startup(&host);
    for (int i = 0; i < kItems; ++i) {
      std::unique_ptr<CKeloWorkItem> item;
      queue->CreateWorkItem(CKeloWorkItem::Type::kFields, &item);
      CKeloData bag;
      bag.Add(KeloField::kItemType, KeloItemType::kText);
      bag.Add(KeloField::kMessage, u"benchmark text " + Strings::FromInt(i));
      static_cast<CKeloWorkItemFields*>(item.get())->SendData(&bag);
      queue->AddWorkItem(std::move(item));
    }
    while (host.finished < kItems) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    state.PauseTiming();
    queue->Shutdown();
    host.queue = nullptr;
    state.ResumeTiming();
  }
  // The rate is kItems times the number of iterations over the elapsed time. For example, 3
  // iterations in 1.5 s give 2000 items per second.
  state.counters["items_per_second"] =
      benchmark::Counter(kItems, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_QueueSendsTexts)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// A single client is reused for every GET. Any failed request, or a body that does not start with
// "result=1", ends the benchmark with an error.
void BM_BareCurlGets(benchmark::State& state) {
  CHttpClient::InitializeProcess();
  CHttpClient http;
  for (auto _ : state) {
    for (int i = 0; i < kItems; ++i) {
      const std::string url = g_endpoint + "SendMessage/?message=benchmark%20text%20" + std::to_string(i) +
                              "&send-cost-free=-1&send-cost-paid=0&username=bench&password=%62%65%6e%63%68%"
                              "20%70%61%73%73%77%6f%72%64&random=ABCD";
      long status = 0;
      std::string body, error;
      // rfind starting at 0 can match only at the start, so this is a prefix test.
      if (!http.Get(url, &status, &body, &error) || body.rfind("result=1", 0) != 0) {
        state.SkipWithError(("request failed: " + error + body).c_str());
        return;
      }
    }
  }
  state.counters["items_per_second"] =
      benchmark::Counter(kItems, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BareCurlGets)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  char rootTemplate[] = "/tmp/kelo-queue-bench-XXXXXX";
  g_root = mkdtemp(rootTemplate);
  // Each variable gets its own folder under the root, so neither this process nor the spawned
  // service uses the user's real configuration, data or cache.
  for (const char* variable : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                               "XDG_RUNTIME_DIR", "TMPDIR", "KELO_MACHINE_DIR"}) {
    const std::string path = g_root + "/" + variable;
    std::filesystem::create_directories(path);
    setenv(variable, path.c_str(), 1);
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  // The last argument 0 keeps a platform the caller already chose.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // The application must exist before the benchmark pumps events, and the message ids are
  // registered before any are posted.
  QCoreApplication app(argc, argv);
  KeloMessages::Register();
  const std::string db = g_root + "/service.db";
  std::string output;
  // This creates, in a fresh database, the verified, funded user that the host's GetUserValue
  // answers for. The call waits for the service to exit.
  if (RunService({"--db", db, "user", "add", "bench", "bench password", "--phone", "+15550001", "--verified",
                  "--free", "100000000", "--text-cost-free", "1"},
                 &output) != 0) {
    std::fprintf(stderr, "cannot create the benchmark user with %s\n", ServiceProgram().c_str());
    return 1;
  }
  pid_t server = -1;
  // Port 0 lets the system pick a free port; the address actually used is read from the service's
  // output.
  if (RunService({"--db", db, "serve", "--listen", "127.0.0.1:0"}, &output, &server) != 0) {
    std::fprintf(stderr, "kelo-service did not start: %s\n", output.c_str());
    return 1;
  }
  // 13 is the length of "listening on ", and the endpoint runs to the next space or line break.
  // For example, "listening on X\n" gives "X".
  const size_t at = output.find("listening on ") + 13;
  g_endpoint = output.substr(at, output.find_first_of(" \r\n", at) - at);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The server is stopped and reaped before its database and output are deleted.
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  std::filesystem::remove_all(g_root);
  return 0;
}
