// Filling the message compose view with a text handed over by a request, the way the main
// window does: the cost should grow with the text's length, not with its square.
#include "core/KeloData.h"
#include "core/KeloFieldNames.h"
#include "hub/UserContacts.h"
#include "ui/SendMessageView3.h"

#include <benchmark/benchmark.h>
#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Lines of 70 characters joined by CR-LF, as a page's text arrives.
std::u16string PageText(size_t length) {
  std::u16string text(length, u'x');
  for (size_t at = 70; at + 1 < length; at += 72) text.replace(at, 2, u"\r\n");
  return text;
}

void BM_FillMessageView(benchmark::State& state) {
  CUserContacts book;
  CSendMessageView3 view(nullptr, &book);
  CKeloData bag;
  bag.Set(KeloField::kItemType, KeloItemType::kText);
  bag.Set(u"message", PageText(static_cast<size_t>(state.range(0))));
  bag.Set(u"dest-number", u"+1 555 0100");
  for (auto _ : state) {
    view.EditData(&bag);
    benchmark::DoNotOptimize(view.MessageCount());
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_FillMessageView)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 18)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  char rootTemplate[] = "/tmp/kelo-compose-bench-XXXXXX";
  const std::string root = mkdtemp(rootTemplate);
  for (const char* variable : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                               "XDG_RUNTIME_DIR", "TMPDIR", "KELO_MACHINE_DIR"}) {
    const std::string path = root + "/" + variable;
    std::filesystem::create_directories(path);
    setenv(variable, path.c_str(), 1);
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(root);
  return 0;
}
