// skimmer-filter [--url URL] [--config FILE] [--piece-size N] [--wide] < page.html > out.html
// Streams a page through the page stream processor in pieces, as the browser filter does,
// and writes what comes out. --wide turns the (UTF-8) page into UTF-16 first; the output
// is then UTF-16 too. --targets lists every target found on standard error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/KeloBrain.h"
#include "core/Strings.h"

namespace {

// Reads a whole stream a block at a time (the page can be large; a character at a time
// through the C++ streams costs more than the page analysis itself).
bool ReadAll(FILE* in, std::string* out) {
  char block[65536];
  size_t n = 0;
  while ((n = std::fread(block, 1, sizeof block, in)) > 0) out->append(block, n);
  return !std::ferror(in);
}

int Usage() {
  std::fprintf(stderr,
               "usage: skimmer-filter [--url URL] [--config FILE] [--piece-size N] [--wide] [--targets]"
               " < page.html > out.html\n");
  return 2;
}

bool Drain(CKeloBrain& brain, std::vector<char>& buffer) {
  while (brain.GetAvailableCount(0) > 0) {
    size_t written = 0;
    if (FAILED(brain.Output(buffer.data(), buffer.size(), &written))) return false;
    if (written == 0) return true;
    if (std::fwrite(buffer.data(), 1, written, stdout) != written) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url = "http://localhost/";
  std::string config;
  size_t pieceSize = 8192;
  bool wide = false;
  bool listTargets = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--url" && i + 1 < argc) {
      url = argv[++i];
    } else if (arg == "--config" && i + 1 < argc) {
      config = argv[++i];
    } else if (arg == "--piece-size" && i + 1 < argc) {
      char* end = nullptr;
      const long n = std::strtol(argv[++i], &end, 10);
      if (!end || *end || n <= 0 || n > (1 << 26)) return Usage();
      pieceSize = static_cast<size_t>(n);
    } else if (arg == "--wide") {
      wide = true;
    } else if (arg == "--targets") {
      listTargets = true;
    } else {
      return Usage();
    }
  }
  std::string page;
  if (!ReadAll(stdin, &page)) {
    std::fprintf(stderr, "skimmer-filter: the page could not be read\n");
    return 1;
  }
  if (wide) {
    const std::u16string text = Strings::FromUtf8(page);
    page.clear();
    Strings::AppendUtf16Le(text, &page);
  }

  CKeloBrain brain;
  brain.SetURL(Strings::FromUtf8(url));
  if (!config.empty()) brain.SetConfigFile(config);
  // The list at the end names every target of the page, not only those still held.
  if (listTargets) brain.SetKeep(CKeloBrain::Keep::WholePage);
  if (FAILED(brain.Init()))
    std::fprintf(stderr, "skimmer-filter: the configuration did not load; no links\n");
  brain.SendStartOfStream();
  std::vector<char> buffer(65536);
  for (size_t at = 0; at < page.size(); at += pieceSize) {
    const size_t size = std::min(pieceSize, page.size() - at);
    if (FAILED(brain.Input(page.data() + at, size)) || !Drain(brain, buffer)) {
      std::fprintf(stderr, "skimmer-filter: processing failed\n");
      return 1;
    }
  }
  brain.SendEndOfStream();
  if (!Drain(brain, buffer) || !brain.IsEndOfStream()) {
    std::fprintf(stderr, "skimmer-filter: the page did not come out whole\n");
    return 1;
  }
  std::fflush(stdout);
  if (listTargets) {
    for (const CSkimmerTarget* t : brain.GetTargetsForTesting()) {
      std::fprintf(
          stderr, "%s\t%s\t%d\t%s\n", t->discarded ? "discarded" : "linked", Strings::ToUtf8(t->text).c_str(),
          t->score,
          Strings::ToUtf8(!t->HasLink() ? u""
                                          : Strings::View(const_cast<CSkimmerTarget*>(t)->GetValue(u"name")))
              .c_str());
    }
  }
  return 0;
}
