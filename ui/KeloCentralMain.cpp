// The entry function of KeloCentral.
#include "core/KeloMessages.h"
#include "core/Strings.h"
#include "hub/KeloCentral.h"
#include "ui/MainDialog3.h"
#include "ui/UpdateDialogs.h"

#include <QApplication>
#include <cstdlib>

namespace {

// The command line as the program's own flow sees it: the arguments joined by blanks.
std::u16string CommandLineOf(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  return Strings::FromUtf8(line);
}

}  // namespace

int main(int argc, char** argv) {
  // Without a display the program still runs, with its windows off screen.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Kelo Swoop"));
  // A resident program: closing its last window does not end it.
  QApplication::setQuitOnLastWindowClosed(false);
  KeloMessages::Register();
  return KeloCentral::Run(
      CommandLineOf(argc, argv), 0, [] { return std::unique_ptr<IMainDialog>(new CMainDialog3); },
      [] { return std::unique_ptr<IUpdateUI>(new CUpdateDialogs); });
}
