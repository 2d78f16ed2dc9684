// Filling the message compose view with a text handed over by a request, the way the main
// window does: the cost should grow with the text's length, not with its square.
#include "core/KeloData.h"
#include "core/KeloFieldNames.h"
#include "hub/UserContacts.h"
#include "ui/SendMessageView3.h"

#include "BenchEnvironment.h"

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
  bag.Set(KeloField::kDestNumber, u"+1 555 0100");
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

int main(int argc, char** argv) { return RunWidgetBenchmarks(argc, argv, "kelo-compose-bench"); }
