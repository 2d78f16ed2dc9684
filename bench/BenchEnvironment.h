#pragma once
// What the benchmarks that run the program's own objects share: a fresh set of folders for
// everything the program would write (so a run never touches the user's own settings), and
// a widget application on the offscreen platform for those that build windows.
#include <benchmark/benchmark.h>
#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <string>

// Points HOME, the XDG folders, TMPDIR and KELO_MACHINE_DIR below a new folder named after
// `prefix` in /tmp and answers that folder.
inline std::string IsolateBenchFolders(const std::string& prefix) {
  std::string rootTemplate = "/tmp/" + prefix + "-XXXXXX";
  const std::string root = mkdtemp(rootTemplate.data());
  for (const char* variable : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                               "XDG_RUNTIME_DIR", "TMPDIR", "KELO_MACHINE_DIR"}) {
    const std::string path = root + "/" + variable;
    std::filesystem::create_directories(path);
    setenv(variable, path.c_str(), 1);
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  return root;
}

// The whole main of a benchmark that builds windows.
inline int RunWidgetBenchmarks(int argc, char** argv, const std::string& prefix) {
  const std::string root = IsolateBenchFolders(prefix);
  {
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  std::filesystem::remove_all(root);
  return 0;
}
