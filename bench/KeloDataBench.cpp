// The field bag by name at 1,000, 10,000 and 160,000 fields: making fields, looking them up,
// and an answer of that many "name=value" lines parsed into a response. Each should cost
// the same per field at every size. Run from a build without sanitizers:
// build/bench/KeloDataBench
#include "core/KeloData.h"
#include "core/Strings.h"
#include "protocol/KeloAPIWorker.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Names as answers carry them: a common stem and a number, so they differ only at the end.
std::vector<std::u16string> Names(int64_t count) {
  std::vector<std::u16string> names;
  names.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) names.push_back(u"contact-phone-" + Strings::FromInt(int32_t(i)));
  return names;
}

void SetDistinctNames(benchmark::State& state) {
  const std::vector<std::u16string> names = Names(state.range(0));
  for (auto _ : state) {
    CKeloData bag;
    for (const std::u16string& name : names) bag.Set(name, u"5551234567");
    benchmark::DoNotOptimize(bag.GetFieldCount());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}

void LookUpByName(benchmark::State& state) {
  const std::vector<std::u16string> names = Names(state.range(0));
  CKeloData bag;
  for (const std::u16string& name : names) bag.Set(name, u"5551234567");
  for (auto _ : state) {
    size_t total = 0;
    for (const std::u16string& name : names) total += bag.ViewValue(name).size();
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}

void ParseAnswer(benchmark::State& state) {
  std::u16string text = u"result=0\n";
  for (const std::u16string& name : Names(state.range(0))) text += name + u"=5551234567\n";
  for (auto _ : state) {
    RefPtr<CKeloResponse> response;
    CKeloAPIWorker::ParseResponseHTTP(200, text, &response);
    benchmark::DoNotOptimize(response.get());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * int64_t(text.size() * sizeof(char16_t)));
  state.SetComplexityN(state.range(0));
}

BENCHMARK(SetDistinctNames)->Arg(1000)->Arg(10000)->Arg(160000)->Complexity(benchmark::oN);
BENCHMARK(LookUpByName)->Arg(1000)->Arg(10000)->Arg(160000)->Complexity(benchmark::oN);
BENCHMARK(ParseAnswer)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(160000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
