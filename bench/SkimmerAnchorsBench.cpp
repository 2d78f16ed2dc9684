// Third-party anchors for the page stream processor, on the same generated pages as
// SkimmerBench: a North American phone regex in RE2 over the raw page and over its text,
// libphonenumber's matcher (region US) over the text a paragraph at a time (on a whole page
// it goes quadratic), and our processor again for the side-by-side figure. BM_Corpus
// scores all three on the labelled pages in analysis/tests/corpus; --corpus [DIR] prints
// their precision and recall kind by kind on that folder's pages (the labelled corpus when no
// folder is given) and every miss and false find of ours and libphonenumber's with the text
// around it. Each region page runs with its region: chosen for ours, the matcher's default
// region for libphonenumber. Run by hand from a build without sanitizers:
//   build-rel/bench/SkimmerAnchorsBench --benchmark_min_time=1
//   build-rel/bench/SkimmerAnchorsBench --corpus
//   build-rel/bench/SkimmerAnchorsBench --corpus analysis/tests/heldout
#include <benchmark/benchmark.h>
#include <phonenumbers/phonenumbermatch.h>
#include <phonenumbers/phonenumbermatcher.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "BenchEnvironment.h"
#include "SkimmerPages.h"
#include "analysis/KeloBrain.h"
#include "analysis/tests/support/CorpusPages.h"
#include "platform/registry/RegistryKey.h"

namespace {

using namespace skimmer_bench;
using namespace analysis_corpus;
using i18n::phonenumbers::PhoneNumberMatch;
using i18n::phonenumbers::PhoneNumberMatcher;


enum Page { kDense, kSparse };
enum Input { kRawPage, kPageText };
enum Method { kOurs, kRe2, kLibPhoneNumber };
const char* const kMethodNames[] = {"ours", "re2", "libphonenumber"};

// Area code and exchange start 2-9; the plain form needs a separator after the area code
// so that long digit runs (IDs, ISBNs) stay out.
const char kPhonePattern[] =
    R"(((?:\+1[-. ]?|\b1[-. ])?(?:\([2-9]\d{2}\) ?|\b[2-9]\d{2}[-. ])[2-9]\d{2}[-. ]\d{4})\b)";

const RE2& PhoneRegex() {
  static const RE2 regex(kPhonePattern);
  return regex;
}

void AppendUtf8(std::string& out, unsigned code) {
  if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Decodes the reference at html[at] ('&') into out; returns the index after it, or at + 1
// with a literal '&' when it is not one we know. A no-break space becomes a plain one so
// that matched text compares with the labels as written.
size_t DecodeReference(const std::string& html, size_t at, std::string& out) {
  const size_t end = html.find(';', at);
  if (end == std::string::npos || end - at > 10) {
    out += '&';
    return at + 1;
  }
  const std::string name = html.substr(at + 1, end - at - 1);
  static const struct {
    const char* name;
    unsigned code;
  } kNamed[] = {{"amp", '&'},  {"lt", '<'},       {"gt", '>'},       {"quot", '"'},    {"apos", '\''},
                {"nbsp", ' '}, {"ndash", 0x2013}, {"mdash", 0x2014}, {"middot", 0xB7}, {"copy", 0xA9}};
  for (const auto& entry : kNamed) {
    if (name == entry.name) {
      AppendUtf8(out, entry.code);
      return end + 1;
    }
  }
  if (name.size() > 1 && name[0] == '#') {
    const bool hex = name[1] == 'x' || name[1] == 'X';
    const std::string digits = name.substr(hex ? 2 : 1);
    const char* const allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
    if (!digits.empty() && digits.size() <= 7 && digits.find_first_not_of(allowed) == std::string::npos) {
      const unsigned code = static_cast<unsigned>(std::stoul(digits, nullptr, hex ? 16 : 10));
      AppendUtf8(out, code == 0xA0 ? ' ' : code);
      return end + 1;
    }
  }
  out += '&';
  return at + 1;
}

// The page's text in paragraphs: tags dropped, script and style left out, every tag but
// the common inline ones ending a paragraph, references decoded.
std::vector<std::string> TextParagraphs(const std::string& html) {
  // The inline elements a browser runs text across, as the processor takes them.
  static const std::set<std::string> kInline = {
      "a",    "abbr", "b",   "em",  "font", "i",    "small", "span", "strong", "sub", "sup",
      "u",    "bdi",  "bdo", "big", "cite", "code", "data",  "del",  "dfn",    "ins", "kbd",
      "mark", "nobr", "q",   "s",   "samp", "time", "tt",    "var",  "wbr"};
  std::string lower = html;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::vector<std::string> paragraphs;
  std::string current;
  auto endParagraph = [&] {
    if (current.find_first_not_of(' ') != std::string::npos) paragraphs.push_back(current);
    current.clear();
  };
  size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '<' && html.compare(i, 4, "<!--") == 0) {
      // Comments, conditional ones too, are no text and do not end a paragraph.
      const size_t close = html.find("-->", i + 2);
      i = close == std::string::npos ? html.size() : close + 3;
    } else if (c == '<') {
      const size_t close = html.find('>', i);
      if (close == std::string::npos) break;
      size_t n = i + 1;
      if (n < close && html[n] == '/') ++n;
      size_t nameEnd = n;
      while (nameEnd < close && std::isalnum(static_cast<unsigned char>(html[nameEnd]))) ++nameEnd;
      const std::string name = lower.substr(n, nameEnd - n);
      const bool opening = html[i + 1] != '/';
      i = close + 1;
      if (opening && (name == "script" || name == "style")) {
        const size_t skip = lower.find("</" + name, i);
        i = skip == std::string::npos ? html.size() : skip;
      }
      if (kInline.count(name) == 0) endParagraph();
    } else if (c == '&') {
      i = DecodeReference(html, i, current);
    } else {
      current += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
      ++i;
    }
  }
  endParagraph();
  return paragraphs;
}

const std::string& PageBytes(int64_t which) {
  static const std::string pages[] = {MakeDensePage(), MakeSparsePage()};
  return pages[which];
}

// The text as RE2 scans it: the paragraphs joined by line breaks.
const std::string& PageText(int64_t which) {
  static const std::string texts[] = {[] {
                                        std::string text;
                                        for (const auto& p : TextParagraphs(PageBytes(kDense)))
                                          text += p + '\n';
                                        return text;
                                      }(),
                                      [] {
                                        std::string text;
                                        for (const auto& p : TextParagraphs(PageBytes(kSparse)))
                                          text += p + '\n';
                                        return text;
                                      }()};
  return texts[which];
}

const std::vector<std::string>& PageParagraphs(int64_t which) {
  static const std::vector<std::string> paragraphs[] = {TextParagraphs(PageBytes(kDense)),
                                                        TextParagraphs(PageBytes(kSparse))};
  return paragraphs[which];
}

const char* PageName(int64_t which) { return which == kDense ? "dense" : "sparse"; }

std::vector<std::string> FindWithRe2(const std::string& text) {
  std::vector<std::string> found;
  re2::StringPiece rest(text);
  std::string match;
  while (RE2::FindAndConsume(&rest, PhoneRegex(), &match)) found.push_back(match);
  return found;
}

// The matched text with an extension (" ext. 12") taken off, since the labels hold the
// number as written without it.
std::string WithoutExtension(const PhoneNumberMatch& match) {
  std::string raw = match.raw_string();
  const std::string& extension = match.number().extension();
  if (extension.empty()) return raw;
  const size_t at = raw.rfind(extension);
  if (at == std::string::npos) return raw;
  raw.erase(at);
  while (!raw.empty() && !std::isdigit(static_cast<unsigned char>(raw.back())) && raw.back() != ')') {
    raw.pop_back();
  }
  return raw;
}

std::vector<std::string> FindWithLibPhoneNumber(const std::vector<std::string>& paragraphs,
                                                const std::string& region = "US") {
  std::vector<std::string> found;
  for (const std::string& paragraph : paragraphs) {
    PhoneNumberMatcher matcher(paragraph, region);
    while (matcher.HasNext()) {
      PhoneNumberMatch match;
      if (!matcher.Next(&match)) break;
      found.push_back(WithoutExtension(match));
    }
  }
  return found;
}

// Streams the page through the processor in browser-sized pieces; returns the text of every
// linked target, or nothing with *failed set when the configuration does not load.
std::vector<std::string> FindWithBrain(const std::string& page, const std::u16string& url, bool* failed,
                                       size_t* outputBytes = nullptr) {
  std::vector<std::string> found;
  CKeloBrain brain;
  brain.SetURL(url);
  brain.SetConfigFile(ConfigPath());
  // The targets are listed once the page has gone through: all of them, not the last few held.
  brain.SetKeep(CKeloBrain::Keep::WholePage);
  *failed = FAILED(brain.Init());
  if (*failed) return found;
  std::vector<char> out(65536);
  const size_t total = StreamPage(brain, page, out);
  for (const CSkimmerTarget* t : brain.GetTargetsForTesting()) {
    if (!t->discarded && t->HasLink()) found.push_back(Strings::ToUtf8(t->text));
  }
  if (outputBytes != nullptr) *outputBytes = total;
  return found;
}

void BM_KeloBrain(benchmark::State& state) {
  const std::string& page = PageBytes(state.range(0));
  size_t found = 0;
  for (auto _ : state) {
    bool failed = false;
    size_t total = 0;
    found = FindWithBrain(page, u"http://www.example.com/plumbers", &failed, &total).size();
    if (failed) {
      state.SkipWithError("configuration did not load");
      return;
    }
    benchmark::DoNotOptimize(total);
  }
  state.counters["numbers"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
  state.SetLabel(std::string(PageName(state.range(0))) + " page, 8-bit");
}
BENCHMARK(BM_KeloBrain)->Arg(kDense)->Arg(kSparse)->Unit(benchmark::kMillisecond);

// Bytes processed are those scanned: the raw page, or its text without tags.
void BM_Re2Phone(benchmark::State& state) {
  const std::string& text = state.range(1) == kRawPage ? PageBytes(state.range(0)) : PageText(state.range(0));
  if (!PhoneRegex().ok()) {
    state.SkipWithError(PhoneRegex().error().c_str());
    return;
  }
  size_t found = 0;
  for (auto _ : state) {
    found = FindWithRe2(text).size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["numbers"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.SetLabel(std::string(PageName(state.range(0))) +
                 (state.range(1) == kRawPage ? " raw page" : " text"));
}
BENCHMARK(BM_Re2Phone)
    ->Args({kDense, kRawPage})
    ->Args({kDense, kPageText})
    ->Args({kSparse, kRawPage})
    ->Args({kSparse, kPageText})
    ->Unit(benchmark::kMillisecond);

// Bytes processed are the text fed to the matcher; page_bytes_per_second relates the time to
// the whole page for comparison with the processor (stripping the tags is not timed).
void BM_PhoneNumberMatcher(benchmark::State& state) {
  const std::vector<std::string>& paragraphs = PageParagraphs(state.range(0));
  size_t textBytes = 0;
  for (const auto& p : paragraphs) textBytes += p.size();
  size_t found = 0;
  for (auto _ : state) {
    found = FindWithLibPhoneNumber(paragraphs).size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["numbers"] = static_cast<double>(found);
  state.counters["page_bytes_per_second"] = benchmark::Counter(
      static_cast<double>(PageBytes(state.range(0)).size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kIsIterationInvariant, benchmark::Counter::kIs1024);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(textBytes));
  state.SetLabel(std::string(PageName(state.range(0))) + " text, " + std::to_string(paragraphs.size()) +
                 " paragraphs");
}
BENCHMARK(BM_PhoneNumberMatcher)->Arg(kDense)->Arg(kSparse)->Unit(benchmark::kMillisecond);

std::string DefaultCorpusDir() { return KELO_SOURCE_DIR "/analysis/tests/corpus"; }

void ChooseRegions(const std::string& regions) {
  platform::RegistryKey key;
  if (platform::RegistryKey::Create(platform::Hive::CurrentUser, u"Software\\Kelo\\Skimmer", &key) !=
      ERROR_SUCCESS)
    return;
  if (regions.empty()) {
    key.DeleteValue(u"Regions");
  } else {
    key.SetValue(u"Regions", platform::RegValue::String(Strings::FromUtf8(regions)));
  }
}

// The matcher's default region for a page: its own, or US (whose exit code is 011).
std::string MatcherRegion(const CorpusPage& page) {
  if (page.region.empty() || page.region == "intl") return "US";
  std::string region = page.region;
  std::transform(region.begin(), region.end(), region.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return region;
}

// The folder's pages with their labels folded.
std::vector<CorpusPage> LoadPages(const std::string& dir) {
  std::vector<CorpusPage> pages = LoadCorpus(dir);
  for (CorpusPage& page : pages) {
    for (std::string& number : page.truth) number = FoldSeparators(number);
  }
  return pages;
}

struct MethodScores {
  KindScores kinds;
  // What the method found on each page, in the order of the pages.
  std::vector<std::vector<std::string>> found;
  bool failed = false;
};

// Scored as CorpusTest scores the processor, kind by kind.
MethodScores ScoreCorpus(Method method, const std::vector<CorpusPage>& pages) {
  MethodScores scores;
  if (pages.empty()) {
    scores.failed = true;
    return scores;
  }
  for (const CorpusPage& page : pages) {
    std::vector<std::string> found;
    if (method == kOurs) {
      ChooseRegions(page.region);
      bool failed = false;
      found = FindWithBrain(page.html, u"http://www.example.com/" + Strings::FromUtf8(page.name), &failed);
      scores.failed = scores.failed || failed;
    } else if (method == kRe2) {
      std::string text;
      for (const auto& p : TextParagraphs(page.html)) text += p + '\n';
      found = FindWithRe2(text);
    } else {
      found = FindWithLibPhoneNumber(TextParagraphs(page.html), MatcherRegion(page));
    }
    for (std::string& number : found) number = FoldSeparators(number);
    AddToKinds(page, ScorePage(page, found), &scores.kinds);
    scores.found.push_back(std::move(found));
  }
  ChooseRegions("");
  return scores;
}

void BM_Corpus(benchmark::State& state) {
  MethodScores scores;
  const std::vector<CorpusPage> pages = LoadPages(DefaultCorpusDir());
  for (auto _ : state) scores = ScoreCorpus(static_cast<Method>(state.range(0)), pages);
  const CorpusScore& score = scores.kinds["overall"];
  if (scores.failed) {
    state.SkipWithError("corpus or configuration did not load");
    return;
  }
  state.counters["found"] = score.found;
  state.counters["wrong"] = score.wrong;
  state.counters["missed"] = score.missed;
  state.counters["precision"] = score.Precision();
  state.counters["recall"] = score.Recall();
  state.SetLabel(kMethodNames[state.range(0)]);
}
BENCHMARK(BM_Corpus)->DenseRange(kOurs, kLibPhoneNumber)->Iterations(1)->Unit(benchmark::kMillisecond);

// `text` cut back to whole UTF-8 characters at both ends.
std::string WholeCharacters(std::string text) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  size_t begin = 0;
  while (begin < text.size() && (byte(begin) & 0xC0) == 0x80) ++begin;
  text.erase(0, begin);
  size_t lead = text.size();
  while (lead > 0 && (byte(lead - 1) & 0xC0) == 0x80) --lead;
  if (lead > 0 && byte(lead - 1) >= 0xC0) {
    const size_t need = byte(lead - 1) >= 0xF0 ? 4 : byte(lead - 1) >= 0xE0 ? 3 : 2;
    if (text.size() - (lead - 1) < need) text.erase(lead - 1);
  }
  return text;
}

// The page's text with `number` in it and kContextChars either side, the paragraphs joined
// by " | "; empty when the text does not hold the number as written.
std::string ContextOf(const CorpusPage& page, const std::string& number) {
  constexpr size_t kContextChars = 40;
  std::string text;
  for (const auto& p : TextParagraphs(page.html))
    text += (text.empty() ? "" : " | ") + FoldSeparators(CollapseSpace(p));
  const size_t at = text.find(number);
  if (number.empty() || at == std::string::npos) return {};
  const size_t from = at > kContextChars ? at - kContextChars : 0;
  std::string context = text.substr(from, at - from + number.size() + kContextChars);
  return WholeCharacters(context);
}

// Found, wrong and missed page by page, ours beside libphonenumber's.
void PrintPages(const std::vector<CorpusPage>& pages, const MethodScores* scores) {
  std::printf("\n%-26s %-17s %-17s\n%-26s", "", "ours", "libphonenumber", "page");
  for (int m = 0; m < 2; ++m) std::printf(" %5s %5s %5s", "found", "wrong", "miss");
  std::printf("\n");
  for (size_t i = 0; i < pages.size(); ++i) {
    std::printf("%-26s", pages[i].name.c_str());
    for (Method method : {kOurs, kLibPhoneNumber}) {
      if (i >= scores[method].found.size()) continue;
      const CorpusScore s = ScorePage(pages[i], scores[method].found[i]);
      std::printf(" %5d %5d %5d", s.found, s.wrong, s.missed);
    }
    std::printf("\n");
  }
}

void PrintDifference(const CorpusPage& page, const char* what, const std::string& number) {
  const std::string context = ContextOf(page, number);
  std::printf("  %-24s %s: \"%s\"", page.name.c_str(), what, number.c_str());
  if (!context.empty()) std::printf("  [...%s...]", context.c_str());
  std::printf("\n");
}

// Every false find and every miss of one method, page by page, as ScorePage counts them.
void PrintDifferences(const std::vector<CorpusPage>& pages, const MethodScores& scores) {
  for (size_t i = 0; i < pages.size() && i < scores.found.size(); ++i) {
    const CorpusPage& page = pages[i];
    std::multiset<std::string> left(page.truth.begin(), page.truth.end());
    for (const std::string& raw : scores.found[i]) {
      const std::string number = CollapseSpace(raw);
      const auto it = left.find(number);
      if (it != left.end()) {
        left.erase(it);
      } else {
        PrintDifference(page, "linked, not a number", number);
      }
    }
    for (const std::string& number : left) {
      PrintDifference(page, "not linked", number);
    }
  }
}

int PrintCorpus(const std::string& dir) {
  const std::vector<CorpusPage> pages = LoadPages(dir);
  MethodScores scores[3];
  for (Method method : {kOurs, kRe2, kLibPhoneNumber}) scores[method] = ScoreCorpus(method, pages);
  if (scores[kOurs].failed) {
    std::printf("corpus or configuration did not load (%s)\n", dir.c_str());
    return 1;
  }
  std::printf("%s: %zu pages\n", dir.c_str(), pages.size());
  std::printf("%-12s %-29s %-29s %-29s\n", "", "ours", "libphonenumber", "re2");
  std::printf("%-12s", "kind");
  for (int m = 0; m < 3; ++m) std::printf(" %5s %5s %5s %5s %5s", "found", "wrong", "miss", "prec", "recall");
  std::printf("\n");
  for (const auto& [kind, ours] : scores[kOurs].kinds) {
    std::printf("%-12s", kind.c_str());
    for (Method method : {kOurs, kLibPhoneNumber, kRe2}) {
      const CorpusScore& s = scores[method].kinds[kind];
      std::printf(" %5d %5d %5d %5.3f %5.3f", s.found, s.wrong, s.missed, s.Precision(), s.Recall());
    }
    std::printf("\n");
  }
  PrintPages(pages, scores);
  for (Method method : {kOurs, kLibPhoneNumber}) {
    std::printf("\n%s:\n", kMethodNames[method]);
    PrintDifferences(pages, scores[method]);
  }
  return 0;
}

// The folder after --corpus ("--corpus DIR" or "--corpus=DIR"), the labelled corpus when none
// is given; empty when --corpus is absent.
std::string CorpusArgument(int argc, char** argv) {
  const std::string flag = "--corpus";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind(flag + "=", 0) == 0) return arg.substr(flag.size() + 1);
    if (arg != flag) continue;
    if (i + 1 < argc && argv[i + 1][0] != '-') return argv[i + 1];
    return DefaultCorpusDir();
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // Region pages choose regions: in settings of a folder of its own, never the user's.
  const std::string root = IsolateBenchFolders("skimmer-anchors");
  int result = 0;
  const std::string corpus = CorpusArgument(argc, argv);
  if (!corpus.empty()) {
    result = PrintCorpus(corpus);
  } else {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
      result = 1;
    } else {
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
    }
  }
  std::filesystem::remove_all(root);
  return result;
}
