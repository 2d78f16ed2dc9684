#pragma once
// The process flow of KeloCentral: decide whether this process becomes the running
// instance or hands its command line to the one that runs, and run the hub.
#include "hub/IMainDialog.h"
#include "updates/IUpdateUI.h"

#include <string_view>

namespace KeloCentral {

// The process's exit code: 0; 1 when the running instance did not take the command line;
// 2 when it could not tell whether an instance already runs.
// updateUIFactory makes what shows the update check's messages and question.
int Run(std::u16string_view commandLine, int showCmd, const MainDialogFactory& mainDialogFactory,
        const UpdateUIFactory& updateUIFactory = nullptr);

}  // namespace KeloCentral
