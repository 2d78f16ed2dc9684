#pragma once
// The labelled pages of analysis/tests/corpus and their scoring, shared by the corpus test
// and the side-by-side benchmark. A page's kind is the part of its name before the first
// '-' ("markup-shop.html" is of kind "markup"); pages named without one are "general".
// A page named "region-xx" is for region xx: it runs with only that region chosen.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace analysis_corpus {

struct CorpusPage {
  std::string name;
  std::string kind;
  // The region code the page is for; empty for the default choice.
  std::string region;
  std::string html;
  std::vector<std::string> truth;
};

// White space runs read as one space: a number broken over lines of the source is one
// number, however each side writes the break.
inline std::string CollapseSpace(const std::string& text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    const bool isSpace = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (isSpace && space) continue;
    out += isSpace ? ' ' : c;
    space = isSpace;
  }
  return out;
}

inline std::vector<CorpusPage> LoadCorpus(const std::string& dir) {
  std::vector<std::filesystem::path> paths;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    if (entry.path().extension() == ".html") paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<CorpusPage> pages;
  for (const auto& path : paths) {
    CorpusPage page;
    page.name = path.filename().string();
    const std::string stem = path.stem().string();
    const size_t dash = stem.find('-');
    page.kind = dash == std::string::npos ? "general" : stem.substr(0, dash);
    if (page.kind == "region") page.region = stem.substr(dash + 1);
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    page.html = bytes.str();
    std::ifstream labels(std::filesystem::path(path).replace_extension(".txt"));
    for (std::string line; std::getline(labels, line);) {
      if (!line.empty() && line[0] != '#') page.truth.push_back(CollapseSpace(line));
    }
    pages.push_back(std::move(page));
  }
  return pages;
}

// The separators a reader takes for one another, folded on both sides of the comparison: a
// method may hand back a no-break space or a non-breaking hyphen as written or as a plain one.
inline std::string FoldSeparators(const std::string& text) {
  static const struct {
    const char* from;
    char to;
  } kFolds[] = {{"\u00A0", ' '}, {"\u2007", ' '}, {"\u2009", ' '}, {"\u202F", ' '}, {"\u00B7", '-'},
                {"\u2010", '-'}, {"\u2011", '-'}, {"\u2012", '-'}, {"\u2013", '-'}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool folded = false;
    for (const auto& fold : kFolds) {
      const size_t length = std::strlen(fold.from);
      if (text.compare(i, length, fold.from) == 0) {
        out += fold.to;
        i += length;
        folded = true;
        break;
      }
    }
    if (!folded) out += text[i++];
  }
  return out;
}

struct CorpusScore {
  int found = 0;
  int wrong = 0;
  int missed = 0;
  std::string details;
  double Precision() const { return found / std::max(1.0, double(found + wrong)); }
  double Recall() const { return found / std::max(1.0, double(found + missed)); }
  void Add(const CorpusScore& other) {
    found += other.found;
    wrong += other.wrong;
    missed += other.missed;
    details += other.details;
  }
};

// Each labelled number found once counts, any other find is wrong, labels left over are missed.
inline CorpusScore ScorePage(const CorpusPage& page, const std::vector<std::string>& linked) {
  CorpusScore score;
  std::multiset<std::string> left;
  for (const std::string& number : page.truth) left.insert(FoldSeparators(number));
  for (const std::string& raw : linked) {
    const std::string number = FoldSeparators(CollapseSpace(raw));
    const auto it = left.find(number);
    if (it != left.end()) {
      ++score.found;
      left.erase(it);
    } else {
      ++score.wrong;
      score.details += "  linked but not a number: " + number + " (" + page.name + ")\n";
    }
  }
  for (const std::string& number : left) {
    ++score.missed;
    score.details += "  not linked: " + number + " (" + page.name + ")\n";
  }
  return score;
}

// Scores by kind, with "regions" over every region page and "overall" over all pages.
using KindScores = std::map<std::string, CorpusScore>;

inline void AddToKinds(const CorpusPage& page, const CorpusScore& score, KindScores* kinds) {
  (*kinds)[page.kind == "region" ? "regions" : page.kind].Add(score);
  if (page.kind == "region") (*kinds)["region " + page.region].Add(score);
  (*kinds)["overall"].Add(score);
}

}  // namespace analysis_corpus
