// The page stream processor with the shipped configuration on 200 KB pages, 8-bit and
// UTF-16: a directory page dense with numbers (about 500 links) and an article with a
// phone number every few kilobytes; against a plain copy of the same bytes through the
// same piece loop. Run by hand from a build without sanitizers:
//   build-rel/bench/SkimmerBench --benchmark_min_time=1
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "SkimmerPages.h"
#include "analysis/KeloBrain.h"

namespace {

using namespace skimmer_bench;


enum Page { kDense8Bit, kDenseWide, kSparse8Bit, kSparseWide };

const std::string& PageBytes(int64_t which) {
  static const std::string pages[] = {MakeDensePage(), Widen(MakeDensePage()), MakeSparsePage(),
                                      Widen(MakeSparsePage())};
  return pages[which];
}

void Label(benchmark::State& state) {
  static const char* const kNames[] = {"dense 8-bit", "dense UTF-16", "sparse 8-bit", "sparse UTF-16"};
  state.SetLabel(kNames[state.range(0)]);
}

// Loads the shipped configuration for the directory page, as the browser filter does for
// each page it opens.
bool InitBrain(CKeloBrain& brain, benchmark::State& state) {
  brain.SetURL(u"http://www.example.com/plumbers");
  brain.SetConfigFile(ConfigPath());
  if (SUCCEEDED(brain.Init())) return true;
  state.SkipWithError("configuration did not load");
  return false;
}

void BM_KeloBrain(benchmark::State& state) {
  const std::string& page = PageBytes(state.range(0));
  std::vector<char> out(65536);
  size_t links = 0;
  for (auto _ : state) {
    CKeloBrain brain;
    if (!InitBrain(brain, state)) return;
    const size_t total = StreamPage(brain, page, out);
    links = total - page.size();
    benchmark::DoNotOptimize(total);
  }
  state.counters["link_bytes"] = static_cast<double>(links);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
  Label(state);
}
BENCHMARK(BM_KeloBrain)->DenseRange(kDense8Bit, kSparseWide)->Unit(benchmark::kMillisecond);

// The dense page in ever smaller pieces: a network may hand the filter a page a few bytes
// at a time, and the cost must stay in proportion to the bytes, not to the square of the
// piece count (64 KB in single bytes once took seconds).
void BM_KeloBrainSmallPieces(benchmark::State& state) {
  const std::string page = PageBytes(kDense8Bit).substr(0, 64 * 1024);
  const size_t pieceSize = static_cast<size_t>(state.range(0));
  std::vector<char> out(65536);
  for (auto _ : state) {
    CKeloBrain brain;
    if (!InitBrain(brain, state)) return;
    benchmark::DoNotOptimize(StreamPage(brain, page, out, pieceSize));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
  state.SetLabel(std::to_string(pieceSize) + "-byte pieces");
}
BENCHMARK(BM_KeloBrainSmallPieces)->Arg(1)->Arg(3)->Arg(16)->Arg(8192)->Unit(benchmark::kMillisecond);

// A text of N numbers with no markup between them is one chunk holding N targets: each new
// match must be checked only against its neighbours, not against every target before it.
void BM_KeloBrainOneLongList(benchmark::State& state) {
  std::string page = "<html><body><p>";
  for (int64_t i = 0; i < state.range(0); ++i) {
    page += std::to_string(200 + i % 700) + "-555-" + std::to_string(1000 + i % 9000) + " ";
  }
  page += "</p></body></html>";
  std::vector<char> out(65536);
  for (auto _ : state) {
    CKeloBrain brain;
    if (!InitBrain(brain, state)) return;
    benchmark::DoNotOptimize(StreamPage(brain, page, out));
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_KeloBrainOneLongList)->Arg(1000)->Arg(4000)->Arg(16000)->Complexity()->Unit(benchmark::kMillisecond);

// The part of each page's cost that is loading the configuration (the processor restores it
// for every page, so BM_KeloBrain includes it; the file's parse is reused while the file
// stays the same, as it does here after the first page).
void BM_LoadConfiguration(benchmark::State& state) {
  for (auto _ : state) {
    CKeloBrain brain;
    if (!InitBrain(brain, state)) return;
  }
}
BENCHMARK(BM_LoadConfiguration)->Unit(benchmark::kMicrosecond);

void BM_PlainCopy(benchmark::State& state) {
  const std::string& page = PageBytes(state.range(0));
  std::vector<char> out(65536);
  for (auto _ : state) {
    std::vector<std::vector<char>> pieces;
    size_t total = 0;
    for (size_t at = 0; at < page.size(); at += kPieceSize) {
      const size_t size = std::min(kPieceSize, page.size() - at);
      pieces.emplace_back(page.data() + at, page.data() + at + size);
      std::memcpy(out.data(), pieces.back().data(), size);
      total += size;
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
  Label(state);
}
BENCHMARK(BM_PlainCopy)->Arg(kDense8Bit)->Arg(kDenseWide)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
