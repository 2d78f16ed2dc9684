#include "hub/KeloCentral.h"

#include "core/TraceLog.h"
#include "hub/CentralHub.h"
#include "platform/kernel/NamedMutex.h"
#include "platform/messages/MessageLoop.h"
#include "platform/messages/SessionEnd.h"

#include <new>

namespace KeloCentral {
namespace {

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
  if (hub->ClientServer().CheckAlreadyRunning()) {
    platform::RemoteWindow running;
    if (SUCCEEDED(hub->ClientServer().FindOtherInstance(&running))) {
      hub->ClientServer().SendCommandLine(line, running);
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
  return 0;
}

}  // namespace KeloCentral
