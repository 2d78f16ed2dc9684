// Filling the sent-items page from a long history and sorting it, the way the main window
// does after a sign-in and on a header click: ten thousand items must not freeze the window.
#include "core/KeloData.h"
#include "core/KeloFieldNames.h"
#include "queue/KeloWorkItemFields.h"
#include "queue/KeloWorkQueue.h"
#include "ui/HistoryDialog.h"

#include "BenchEnvironment.h"

#include <benchmark/benchmark.h>
#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// A queue (not started, so nothing is sent) holding finished text items to varied numbers.
RefPtr<CKeloWorkQueue> History(int count) {
  auto queue = RefPtr<CKeloWorkQueue>::Adopt(CKeloWorkQueue::Create());
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<CKeloWorkItem> item;
    queue->CreateWorkItem(CKeloWorkItem::Type::kFields, &item);
    CKeloData bag;
    bag.Set(KeloField::kItemType, KeloItemType::kText);
    bag.Set(KeloField::kFunction, KeloFunction::kSendData);
    bag.Set(KeloField::kMessage, u"Message number " + std::u16string(size_t(i % 97), u'x'));
    bag.Set(KeloField::kDestNumber, u"+1 555 " + std::u16string(1, char16_t(u'0' + i % 10)) + u"100");
    static_cast<CKeloWorkItemFields*>(item.get())->SendData(&bag);
    item->SetStatus(i % 7 == 0 ? CKeloWorkItem::kError : CKeloWorkItem::kDone);
    queue->AddWorkItem(std::move(item));
  }
  return queue;
}

void BM_PopulateLogList(benchmark::State& state) {
  CHistoryDialog page(nullptr);
  page.SetQueueForTesting(History(int(state.range(0))));
  for (auto _ : state) {
    page.PopulateLogList();
    benchmark::DoNotOptimize(page.List());
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PopulateLogList)
    ->RangeMultiplier(10)
    ->Range(100, 10000)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

// Each iteration sorts by the message text, alternating the direction.
void BM_SortByMessage(benchmark::State& state) {
  CHistoryDialog page(nullptr);
  page.SetQueueForTesting(History(int(state.range(0))));
  page.PopulateLogList();
  for (auto _ : state) page.OnColumnClick(CHistoryDialog::kDataColumn);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SortByMessage)
    ->RangeMultiplier(10)
    ->Range(100, 10000)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return RunWidgetBenchmarks(argc, argv, "kelo-history-bench"); }
