// kelo-api: sends one command to the service through the program's own protocol stack
// and prints the answer, one "name=value" pair a line. Exit code 0 when the result is 1.
//   kelo-api [--server URL] COMMAND [name=value ...]
// Without --server the configured endpoint ("API"/"Server" setting) is used.
#include "core/KeloMessages.h"
#include "core/Strings.h"
#include "core/TraceLog.h"
#include "protocol/KeloAPI.h"
#include "protocol/KeloResponse.h"

#include <QCoreApplication>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

// Bridges the asynchronous callback to a blocking wait: OnKeloResponse stores the response under
// the lock and wakes Wait.
class Waiter : public IKeloCallback {
 public:
  HRESULT OnKeloResponse(int32_t, CKeloResponse* response) override {
    std::lock_guard<std::mutex> guard(lock_);
    response_ = RefPtr<CKeloResponse>(response);
    done_.notify_all();
    return S_OK;
  }
  // The transport's own time-outs end every exchange; this only guards against the worse.
  RefPtr<CKeloResponse> Wait() {
    std::unique_lock<std::mutex> wait(lock_);
    // The predicate covers spurious wakeups and a response that arrives before Wait starts. After
    // three minutes without a response, a null pointer comes back.
    done_.wait_for(wait, std::chrono::minutes(3), [&] { return static_cast<bool>(response_); });
    return response_;
  }

 private:
  std::mutex lock_;
  std::condition_variable done_;
  RefPtr<CKeloResponse> response_;
};

int Usage() {
  std::fprintf(stderr,
               "usage: kelo-api [--server URL] COMMAND [name=value ...]\n"
               "  sends COMMAND to the service and prints the answer's pairs, one per line.\n"
               "  example: kelo-api --server http://127.0.0.1:8080/api/http/ LoginUser username=ann password=pw\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  KeloMessages::Register();
  int first = 1;
  std::u16string server;
  // "--server" is recognized only as the first argument, with the URL right after it.
  if (argc > 2 && std::string(argv[1]) == "--server") {
    server = Strings::FromUtf8(argv[2]);
    first = 3;
  }
  // A first remaining argument that starts with '-' is an unknown option, not a command, so it
  // gets the usage text (exit 2).
  if (first >= argc || argv[first][0] == '-') return Usage();
  TraceLogOpen();
  auto api = RefPtr<CKeloAPI>::Adopt(CKeloAPI::Create());
  CKeloRequest* raw = nullptr;
  if (!api || FAILED(api->CreateRequest(&raw))) return 1;
  auto request = RefPtr<CKeloRequest>::Adopt(raw);
  request->SetCommand(Strings::FromUtf8(argv[first]));
  for (int i = first + 1; i < argc; ++i) {
    const std::string pair = argv[i];
    // Splits at the first '=', so "note=a=b" gives the name "note" and the value "a=b"; an empty
    // name such as "=x" is rejected.
    const size_t equals = pair.find('=');
    if (equals == std::string::npos || equals == 0 ||
        FAILED(request->SetArgument(Strings::FromUtf8(pair.substr(0, equals)), Strings::FromUtf8(pair.substr(equals + 1))))) {
      std::fprintf(stderr, "kelo-api: not an argument of the form name=value: %s\n", pair.c_str());
      return 2;
    }
  }
  if (!server.empty()) api->SetServerOverride(server);
  auto waiter = RefPtr<Waiter>::Adopt(new Waiter);
  // The callback has to be set before DoRequest, since the answer reaches only the callback.
  request->SetCallback(waiter.get(), 0);
  api->DoRequest(request.get());
  RefPtr<CKeloResponse> response = waiter->Wait();
  int result = 0;
  if (response) {
    int count = 0;
    response->GetResponseCount(&count);
    for (int i = 0; i < count; ++i) {
      std::u16string name, value;
      response->GetResponsePair(i, &name, &value);
      std::printf("%s=%s\n", Strings::ToUtf8(name).c_str(), Strings::ToUtf8(value).c_str());
    }
    int32_t code = 0;
    response->GetResult(&code);
    // Exit code 0 only when the answer's result code equals kResultSuccess; any other code, or no
    // answer, gives 1.
    result = code == kResultSuccess ? 0 : 1;
  } else {
    std::fprintf(stderr, "kelo-api: no answer\n");
    result = 1;
  }
  // The API object is released before the trace log is closed, so any tracing done while it shuts
  // down still has an open log.
  api.reset();
  TraceLogClose();
  return result;
}
