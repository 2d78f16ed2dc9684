// The page stream processor with the shipped configuration on a 200 KB directory page,
// against a plain copy of the same bytes through the same piece loop. Run by hand from a
// build without sanitizers:
//   build-rel/bench/SkimmerBench --benchmark_min_time=1
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "analysis/KeloBrain.h"

namespace {

constexpr size_t kPieceSize = 8192;

std::string ConfigPath() {
  std::string file = __FILE__;
  return file.substr(0, file.rfind('/')) + "/../data/skimmerconfig.xml";
}

// Listings with a name, a phone number, an address, prices and dates: about 2% of the
// text is phone numbers.
std::string MakePage() {
  std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Plumbers &amp; Electricians - "
      "Directory</title><style>td.tel { width: 120px }</style><script>var t = { id: 5551234 };</script>"
      "</head><body><div id=\"top\"><a href=\"/\">Home</a></div><table class=\"results\">\n";
  int n = 0;
  while (page.size() < 200 * 1024) {
    ++n;
    const std::string a = std::to_string(200 + n % 700);
    const std::string b = std::to_string(100 + (n * 7) % 900);
    const std::string c = std::to_string(1000 + (n * 13) % 9000);
    page += "<tr><td class=\"name\"><b>Smith &amp; Sons Plumbing #" + std::to_string(n) +
            "</b><br>Licensed&nbsp;&amp;&nbsp;insured since 19" + std::to_string(50 + n % 50) +
            ". Friendly service for homes and businesses, free estimates on all jobs, "
            "senior discounts available, serving the whole county.</td><td class=\"tel\">(" +
            a + ") " + b + "-" + c + "</td><td>" + std::to_string(n) + " Main Street, Suite " +
            std::to_string(n % 300) + "<br>Springfield &middot; Open 8:00 - 17:30 &middot; from $" +
            std::to_string(40 + n % 60) +
            "</td><td><a href=\"http://example.com/biz?id=" + std::to_string(n) +
            "&amp;ref=list\">Details</a></td></tr>\n";
  }
  page += "</table><p>Call us toll free: 1-800-555-0199</p></body></html>";
  return page;
}

const std::string& Page() {
  static const std::string page = MakePage();
  return page;
}

void BM_KeloBrain(benchmark::State& state) {
  const std::string& page = Page();
  std::vector<char> out(65536);
  size_t links = 0;
  for (auto _ : state) {
    CKeloBrain brain;
    brain.SetURL(u"http://www.example.com/plumbers");
    brain.SetConfigFile(ConfigPath());
    if (FAILED(brain.Init())) {
      state.SkipWithError("configuration did not load");
      return;
    }
    brain.SendStartOfStream();
    size_t total = 0;
    auto drain = [&] {
      while (brain.GetAvailableCount(0) > 0) {
        size_t written = 0;
        brain.Output(out.data(), out.size(), &written);
        if (written == 0) break;
        total += written;
      }
    };
    for (size_t at = 0; at < page.size(); at += kPieceSize) {
      brain.Input(page.data() + at, std::min(kPieceSize, page.size() - at));
      drain();
    }
    brain.SendEndOfStream();
    drain();
    links = total - page.size();
    benchmark::DoNotOptimize(total);
  }
  state.counters["link_bytes"] = static_cast<double>(links);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_KeloBrain)->Unit(benchmark::kMillisecond);

void BM_PlainCopy(benchmark::State& state) {
  const std::string& page = Page();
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
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
