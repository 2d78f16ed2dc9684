#include "hub/KeloCentral.h"

#include "core/TraceLog.h"
#include "hub/CentralHub.h"
#include "platform/kernel/NamedMutex.h"
#include "platform/messages/MessageLoop.h"
#include "platform/messages/SessionEnd.h"

#include <cstdio>
#include <new>

namespace KeloCentral {
namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitHandOverFailed = 1;

// Mark, for programs outside the system, that the program runs. Held until the process
// ends; nothing waits on them.
void CreatePresenceMutexes() {
  static std::unique_ptr<platform::NamedMutex> local = platform::NamedMutex::Create(u"Kelo.KeloCentral", false);
  static std::unique_ptr<platform::NamedMutex> global =
      platform::NamedMutex::Create(u"Global\\Kelo.KeloCentral", false);
}

}  // namespace

int Run(std::u16string_view commandLine, int /*showCmd*/, const MainDialogFactory& mainDialogFactory) {
  const std::u16string line(commandLine);
  TraceStart();
  TraceLogOpen();
  TraceLogWrite("KeloCentral::Run: cmd line %S", line);
  CreatePresenceMutexes();

  auto* hub = new (std::nothrow) CCentralHub(mainDialogFactory);
  if (!hub) {
    TraceAllocationFailed();
    return 0;
  }
  int exitCode = kExitSuccess;
  if (hub->ClientServer().CheckAlreadyRunning()) {
    if (FAILED(hub->ClientServer().HandOver(line))) {
      // A request the running instance never took is lost unless its sender hears of it.
      std::fputs("KeloCentral: the running instance did not confirm that it took the command line\n", stderr);
      TraceLogWrite("KeloCentral::Run: the running instance did not take the command line");
      exitCode = kExitHandOverFailed;
    }
  } else {
    int action = CCentralHub::kStartHub;
    hub->ProcessCmdLine(line.c_str(), &action);
    if (action != CCentralHub::kLeave) {
      hub->Startup();
      // The session's end (or SIGTERM) shuts the hub down cleanly before the process ends.
      platform::SessionEnd::Install(hub->Handle());
      if (action == CCentralHub::kProcessAgain) hub->ProcessCmdLine(line.c_str(), &action);
      if (action == CCentralHub::kShowMainWindow) hub->ShowMainWindow();
      platform::MessageLoop::Run();
      hub->Shutdown();
    }
  }
  TraceLogWrite("KeloCentral::Run: exit");
  TraceLogClose();
  TraceStop();
  delete hub;
  return exitCode;
}

}  // namespace KeloCentral
