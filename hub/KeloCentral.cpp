#include "hub/KeloCentral.h"

#include "core/TraceLog.h"
#include "hub/CentralHub.h"
#include "platform/folders/KnownFolders.h"
#include "platform/kernel/LastError.h"
#include "platform/kernel/NamedMutex.h"
#include "platform/messages/MessageLoop.h"
#include "platform/messages/SessionEnd.h"

#include <cstdio>
#include <new>
#include <string>

namespace KeloCentral {
namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitHandOverFailed = 1;
// The exit code of a start that could not tell whether an instance already runs.
constexpr int kExitCannotTellIfRunning = 2;

std::unique_ptr<platform::NamedMutex> CreatePresenceMutex(std::u16string_view name) {
  auto mutex = platform::NamedMutex::Create(name, false);
  if (!mutex) {
    TraceLogWrite("KeloCentral::Run: going on without the mutex %S (error %d)", std::u16string(name),
                  static_cast<int>(platform::GetLastError()));
  }
  return mutex;
}

// Mark, for programs outside the system, that the program runs. Held until the process
// ends; nothing waits on them.
void CreatePresenceMutexes() {
  static std::unique_ptr<platform::NamedMutex> local = CreatePresenceMutex(u"Kelo.KeloCentral");
  static std::unique_ptr<platform::NamedMutex> global = CreatePresenceMutex(u"Global\\Kelo.KeloCentral");
}

void ReportCannotTellIfRunning() {
  const unsigned error = static_cast<unsigned>(platform::GetLastError());
  const std::string folder = platform::KnownFolders::UserRuntimeLocation();
  TraceLogWrite("KeloCentral::Run: the single-instance mutex could not be made (error %d)",
                static_cast<int>(error));
  std::fprintf(stderr,
               "KeloCentral: cannot tell whether KeloCentral already runs, so it does not start: the "
               "single-instance lock could not be made in %s (error %u). That folder must belong to "
               "this user with mode 0700; remove it if another account made it.\n",
               folder.c_str(), error);
}

}  // namespace

int Run(std::u16string_view commandLine, int /*showCmd*/, const MainDialogFactory& mainDialogFactory,
        const UpdateUIFactory& updateUIFactory) {
  const std::u16string line(commandLine);
  TraceStart();
  TraceLogOpen();
  TraceLogWrite("KeloCentral::Run: cmd line %S", line);
  CreatePresenceMutexes();

  auto* hub = new (std::nothrow) CCentralHub(mainDialogFactory, updateUIFactory);
  if (!hub) {
    TraceAllocationFailed();
    return 0;
  }
  int exitCode = kExitSuccess;
  bool alreadyRunning = false;
  if (FAILED(hub->ClientServer().CheckAlreadyRunning(&alreadyRunning))) {
    ReportCannotTellIfRunning();
    exitCode = kExitCannotTellIfRunning;
  } else if (alreadyRunning) {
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
