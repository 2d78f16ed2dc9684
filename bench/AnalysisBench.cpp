// Tokenizing and scanning a large page (8-bit and UTF-16) against a plain copy of the
// same bytes. Run by hand from a build without sanitizers:
//   build-rel/bench/AnalysisBench --benchmark_min_time=1
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SkimmerPages.h"
#include "analysis/KeloBrokenHTML.h"
#include "analysis/SkimmerPattern.h"
#include "analysis/SkimmerTargetConfig.h"
#include "analysis/TargetScanner.h"
#include "core/KeloXML.h"
#include "core/Strings.h"

namespace {

// Both benchmarks cut the page at this size. The 8-bit page is just over 200 KiB, so it makes 51
// pieces, and the UTF-16 one makes about twice as many.
constexpr size_t kPieceSize = 4096;

// A directory-style page: a head with style and script, then table rows of names, phone
// numbers, addresses, references and links, about 200 KB.
std::string MakePage() {
  // The head has '<', '&&' and a quoted '<td>' inside the script, and '&amp;' inside an attribute,
  // so the tokenizer meets markup-like text outside real tags before the rows start.
  std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Plumbers &amp; Electricians - "
      "Directory</title><style>body { font: 13px/1.4 sans-serif } td.tel { width: 120px }"
      " .ad { margin: 5px 10px }</style><script>var tracker = { id: 5551234, "
      "load: function() { if (a < b && c > d) return '<td>'; } };</script></head><body>"
      "<div id=\"top\"><a href=\"/\">Home</a> | <a href=\"/search?q=plumber&amp;city=springfield\">"
      "Search</a></div><table class=\"results\">\n";
  int n = 0;
  // Rows are added until the size passes 200 KiB. The last row crosses that limit, so the page
  // ends up a little larger.
  while (page.size() < 200 * 1024) {
    ++n;
    // The three parts of each row's phone number are an area part of 200 to 899, then 100 to 999,
    // then 1000 to 9999. For n = 1 they give "(201) 107-1013".
    const std::string a = std::to_string(200 + n % 700);
    const std::string b = std::to_string(100 + (n * 7) % 900);
    const std::string c = std::to_string(1000 + (n * 13) % 9000);
    // Besides the phone number, each row has other digit runs: the row number, a year, a street
    // and suite number, the hours "8:00 - 17:30", a link id and a comment number. The scanner
    // therefore sees many digits that are not the phone.
    page += "<tr class='row" + std::to_string(n % 2) + "'><td class=\"name\"><b>Smith &amp; Sons Plumbing #" +
            std::to_string(n) + "</b><br>Licensed&nbsp;&amp;&nbsp;insured since 19" +
            std::to_string(50 + n % 50) + "</td><td class=\"tel\">(" + a + ") " + b + "-" + c + "</td><td>" +
            std::to_string(n) + " Main Street, Suite " + std::to_string(n % 300) +
            "<br>Springfield &middot; Open 8:00 - 17:30</td>"
            "<td><a href=\"http://example.com/biz?id=" +
            std::to_string(n) + "&amp;ref=list\" title='Details &gt; more'>Details</a> <!-- ad slot " +
            std::to_string(n) + " --></td></tr>\n";
  }
  // The tail adds a number written with dashes and a two-byte UTF-8 sequence, so the page does not
  // end as pure ASCII.
  page += "</table><p>Call us toll free: 1-800-555-0199 &mdash; caf\xC3\xA9 hours</p></body></html>";
  return page;
}

using skimmer_bench::Widen;

// Both forms are function statics built on first use. That first use comes before either timing
// loop, so building the page is never timed.
const std::string& PageBytes(bool wide) {
  static const std::string narrow = MakePage();
  static const std::string widened = Widen(narrow);
  return wide ? widened : narrow;
}

// Each pattern's XML is parsed into a document whose first child element is restored into a
// CSkimmerPattern, which is then handed to the config.
std::unique_ptr<CSkimmerTargetConfig> MakeConfig() {
  auto config = std::make_unique<CSkimmerTargetConfig>();
  config->SetType(u"vcard");
  const char* patterns[] = {
      R"(<pattern score="60"><segment text="1" optional="" constant=""/><segment text="3" parens=""/>)"
      R"(<segment text="34"/></pattern>)",
      R"(<pattern score="70"><segment text="*A" complex=""/></pattern>)",
      R"(<pattern score="40"><segment text="3"/><segment text="4" letters=""/></pattern>)",
  };
  for (const char* xml : patterns) {
    KeloXML::Node document;
    KeloXML::CreateXMLDocument(Strings::FromUtf8(xml), &document);
    auto pattern = std::make_unique<CSkimmerPattern>();
    pattern->Restore(document.FirstChildElement());
    config->AddPattern(std::move(pattern));
  }
  return config;
}

// The page stream processor's walk: markup items skipped, content chunks with a digit fed
// to the scanner with references decoded (text that cannot open a candidate skipped),
// every candidate matched.
int64_t TokenizeAndScan(const std::string& bytes, const CSkimmerTargetConfig& config) {
  // The whole page is added in kPieceSize pieces, and the end of the stream is marked before any
  // walking. The walk then runs over complete input.
  CKeloBrokenHTML html;
  for (size_t at = 0; at < bytes.size(); at += kPieceSize) {
    html.AddBytes(bytes.data() + at, std::min(kPieceSize, bytes.size() - at));
  }
  html.SetEndOfStream(true);
  int64_t matches = 0;
  StreamPos pos = html.Begin();
  while (!html.AtEnd(pos)) {
    const StreamPos lt = html.FindFirstOf(pos, u"<");
    // A text run between pos and the next '<' is scanned only if it is non-empty and holds a
    // digit. A search that finds nothing reads as being at the end.
    if (lt != pos && !html.AtEnd(html.FindFirstOf(pos, lt, u"0123456789"))) {
      // A fresh scanner is made for each text run, so no candidate reaches across a tag.
      TargetScanner scanner(config.GetType(), &html);
      // This draws every match for the current candidate through one cursor and counts each one.
      auto match = [&] {
        if (!scanner.HasCandidate()) return;
        MatchCursor cursor;
        StreamPos start, end;
        int32_t score = 0;
        std::u16string region;
        while (config.FindNextMatch(&cursor, scanner, &start, &end, &score, &region)) ++matches;
      };
      // The stops are the characters that can open a candidate, plus '&'. This way references get
      // decoded and fed rather than skipped over.
      CKeloBrokenHTML::CharTable stops = CKeloBrokenHTML::MakeCharTable(scanner.GetOpeners());
      stops[u'&'] = true;
      for (StreamPos at = pos; at < lt;) {
        if (!scanner.IsOpen()) {
          // While no candidate is open, the walk jumps to the next stop. std::min turns a stop at
          // or past lt into lt, which ends the run.
          at = std::min(html.FindFirstOf(at, lt, stops), lt);
          if (at >= lt) break;
        }
        StreamPos next;
        // DecodeReference hands back the character at `at`, decoded if it is a reference, and sets
        // next past it. The scanner gets the character together with its start position.
        scanner.Feed(html.DecodeReference(at, lt, &next), at);
        match();
        at = next;
      }
      // Flushing at lt closes any candidate still open at the end of the run, so it can be matched
      // once more.
      scanner.Flush(lt);
      match();
    }
    if (html.AtEnd(lt)) break;
    // The tag name is passed to DoNotOptimize so its lookup stays in the timed work.
    const std::u16string name = html.GetTagName(lt);
    benchmark::DoNotOptimize(name);
    const StreamPos end = html.SkipTag(lt);
    if (html.AtEnd(end)) break;
    pos = end;
  }
  return matches;
}

// This is the comparison baseline: the same bytes, cut into the same pieces, each copied into its
// own new heap block. The clear() frees the previous iteration's blocks inside the timed loop.
void BM_PlainCopy(benchmark::State& state) {
  const std::string& bytes = PageBytes(state.range(0) != 0);
  std::vector<std::unique_ptr<char[]>> pieces;
  for (auto _ : state) {
    pieces.clear();
    for (size_t at = 0; at < bytes.size(); at += kPieceSize) {
      const size_t size = std::min(kPieceSize, bytes.size() - at);
      pieces.emplace_back(new char[size]);
      std::memcpy(pieces.back().get(), bytes.data() + at, size);
    }
    benchmark::DoNotOptimize(pieces.data());
    benchmark::ClobberMemory();
  }
  // Throughput counts the bytes fed, so the UTF-16 run reports the same text as twice the bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
  state.SetLabel(state.range(0) ? "UTF-16" : "8-bit");
}

void BM_TokenizeAndScan(benchmark::State& state) {
  const std::string& bytes = PageBytes(state.range(0) != 0);
  // The config is built once, outside the loop, so only tokenizing and scanning are timed.
  const auto config = MakeConfig();
  int64_t matches = 0;
  for (auto _ : state) {
    matches = TokenizeAndScan(bytes, *config);
    benchmark::DoNotOptimize(matches);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
  // This reports the count from the last iteration. Every iteration walks the same page.
  state.counters["matches"] = static_cast<double>(matches);
  state.SetLabel(state.range(0) ? "UTF-16" : "8-bit");
}

// Argument 0 selects the 8-bit page and 1 the UTF-16 one.
BENCHMARK(BM_PlainCopy)->Arg(0)->Arg(1);
BENCHMARK(BM_TokenizeAndScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
