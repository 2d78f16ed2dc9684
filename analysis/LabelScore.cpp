#include "analysis/LabelScore.h"

#include <algorithm>

#include "analysis/SkimmerTargetConfig.h"
#include "core/Strings.h"

namespace {

bool IsWordChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c >= 0xC0 || c == u'#';
}

char16_t Fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

}  // namespace

void CLabelScore::Load(const CSkimmerTargetConfig& config) {
  raise_ = SplitWords(config.GetOption(u"label-raise"));
  lower_ = SplitWords(config.GetOption(u"label-lower"));
  change_ = Strings::ToInt(config.GetOption(u"label-score"));
  shapes_.reset();
  for (const auto* list : {&raise_, &lower_}) {
    for (const std::u16string& word : *list) shapes_.set(ShapeOf(word));
  }
}

std::vector<std::u16string> CLabelScore::SplitWords(std::u16string_view list) {
  std::vector<std::u16string> words;
  size_t at = 0;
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
  return (std::min<size_t>(word.size(), 15) << 5) | (Fold(word[0]) & 31);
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
    if (!shapes_.test(ShapeOf(word))) {
      end = start;
      continue;
    }
    auto same = [word](const std::u16string& listed) {
      return listed.size() == word.size() && std::equal(word.begin(), word.end(), listed.begin(),
                                                        [](char16_t a, char16_t b) { return Fold(a) == b; });
    };
    if (std::any_of(raise_.begin(), raise_.end(), same)) return change_;
    if (std::any_of(lower_.begin(), lower_.end(), same)) return -change_;
    end = start;
  }
  return 0;
}
