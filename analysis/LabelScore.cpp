/*
 * Scores a number by the label words in front of it. Load folds the two option lists into one
 * vector sorted by shape and sets a bit per shape. Adjust walks back word by word from the
 * number's place and stops at a digit. For each word, a clear shape bit rejects it before ChangeOf
 * searches the list. A lowering '#' is handed to ChangeOfHash, which can turn it into the raise of
 * a phone word just before it.
 */
#include "analysis/LabelScore.h"

#include <algorithm>

#include "analysis/SkimmerTargetConfig.h"
#include "core/Strings.h"

namespace {

// Digits are not word characters, so a number ends a word and Adjust sees it as a separator.
bool IsWordChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c >= 0xC0 || c == u'#';
}

char16_t Fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

}  // namespace

CLabelScore::Options CLabelScore::OptionsOf(const CSkimmerTargetConfig& config) {
  return {std::u16string(config.GetOption(u"label-raise")), std::u16string(config.GetOption(u"label-lower")),
          std::u16string(config.GetOption(u"label-score"))};
}

std::shared_ptr<const CLabelScore> CLabelScore::Make(const Options& options) {
  auto made = std::make_shared<CLabelScore>();
  made->Load(options);
  return made;
}

void CLabelScore::Load(const Options& options) {
  change_ = Strings::ToInt(options[2]);
  listed_.clear();
  shapes_.reset();
  // Raising words take +change_, lowering ones -change_; with "label-score" 0 both lists get 0 and
  // IsEmpty holds.
  for (const auto& [list, change] : {std::pair{&options[0], change_}, std::pair{&options[1], -change_}}) {
    for (std::u16string& word : SplitWords(*list)) {
      shapes_.set(ShapeOf(word));
      listed_.push_back({ShapeOf(word), std::move(word), change});
    }
  }
  // Stable, so within one shape the raising words stay ahead of the lowering ones and win a word
  // listed in both.
  std::stable_sort(listed_.begin(), listed_.end(),
                   [](const Listed& a, const Listed& b) { return a.shape < b.shape; });
}

std::vector<std::u16string> CLabelScore::SplitWords(std::u16string_view list) {
  std::vector<std::u16string> words;
  size_t at = 0;
  // Using <= gives the piece after the last '|' its turn; "tel|" yields "tel" and then an empty
  // piece, which is dropped.
  while (at <= list.size()) {
    size_t bar = list.find(u'|', at);
    if (bar == std::u16string_view::npos) bar = list.size();
    std::u16string word;
    for (char16_t c : list.substr(at, bar - at)) word.push_back(Fold(c));
    if (!word.empty()) words.push_back(std::move(word));
    at = bar + 1;
  }
  return words;
}

size_t CLabelScore::ShapeOf(std::u16string_view word) {
  // Lengths cap at 15, so a shape is at most (15<<5)|31 = 511 and fits the 512 bits. "tel":
  // (3<<5)|('t'&31) = 96|20 = 116. The word must not be empty.
  return (std::min<size_t>(word.size(), 15) << 5) | (Fold(word[0]) & 31);
}

int32_t CLabelScore::ChangeOf(std::u16string_view word) const {
  const size_t shape = ShapeOf(word);
  auto it = std::lower_bound(listed_.begin(), listed_.end(), shape,
                             [](const Listed& listed, size_t s) { return listed.shape < s; });
  for (; it != listed_.end() && it->shape == shape; ++it) {
    // Listed words were folded when split, so only the page's side is folded here.
    if (it->word.size() == word.size() && std::equal(word.begin(), word.end(), it->word.begin(),
                                                     [](char16_t a, char16_t b) { return Fold(a) == b; })) {
      return it->change;
    }
  }
  return 0;
}

int32_t CLabelScore::ChangeOfHash(std::u16string_view before, int32_t change) const {
  // A '#' right behind a phone word says "number" ("Phone # is ..."), not "ID".
  size_t end = before.size();
  // Stopping at a digit leaves an empty word, so a number before the '#' keeps the lowering
  // change.
  while (end > 0 && !IsWordChar(before[end - 1]) && !(before[end - 1] >= u'0' && before[end - 1] <= u'9'))
    --end;
  size_t start = end;
  while (start > 0 && IsWordChar(before[start - 1]) && before[start - 1] != u'#') --start;
  const std::u16string_view word = before.substr(start, end - start);
  const int32_t named = word.empty() || !shapes_.test(ShapeOf(word)) ? 0 : ChangeOf(word);
  return named > 0 ? named : change;
}

int32_t CLabelScore::Adjust(std::u16string_view before) const {
  // Only the words right in front count: "Order 1234, call 651 555 0100" is a call.
  if (IsEmpty()) return 0;
  size_t end = before.size();
  for (int looked = 0; looked < kWordsLooked && end > 0; ++looked) {
    while (end > 0 && !IsWordChar(before[end - 1])) {
      // A digit between the label and the number: the label is about that one.
      if (before[end - 1] >= u'0' && before[end - 1] <= u'9') return 0;
      --end;
    }
    size_t start = end;
    // '#' is a word of its own ("Order #", "#12"): the letters before it are another.
    if (start > 0 && before[start - 1] == u'#') {
      --start;
    } else {
      while (start > 0 && IsWordChar(before[start - 1]) && before[start - 1] != u'#') --start;
    }
    if (start == end) break;
    const std::u16string_view word = before.substr(start, end - start);
    end = start;
    // Most words fail the shape test and never reach the search.
    if (!shapes_.test(ShapeOf(word))) continue;
    const int32_t change = ChangeOf(word);
    if (change == 0) continue;
    return change < 0 && word == u"#" ? ChangeOfHash(before.substr(0, end), change) : change;
  }
  return 0;
}
