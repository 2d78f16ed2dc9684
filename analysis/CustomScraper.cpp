#include "analysis/CustomScraper.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <new>
#include <vector>

#include "analysis/PageText.h"
#include "analysis/SkimmerTarget.h"
#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "core/TraceLog.h"

namespace {

constexpr int32_t kMaxTokens = 11;
// Text further in front than this says nothing about the number's owner.
constexpr int64_t kMaxTextChunk = 2000;

constexpr std::u16string_view kLabels[] = {u"telephone", u"phonenumber", u"number",  u"phone",    u"ph",
                                           u"p",         u"fax",         u"f",       u"mobile",   u"cell",
                                           u"m",         u"home",        u"h",       u"business", u"work",
                                           u"w",         u"b",           u"contact", u"call"};
constexpr size_t kLongestLabel = 11;

// The labels of each length, in their order: a token is compared only with those as long.
const std::vector<std::u16string_view>& LabelsOfLength(size_t length) {
  static const std::array<std::vector<std::u16string_view>, kLongestLabel + 1> kByLength = [] {
    std::array<std::vector<std::u16string_view>, kLongestLabel + 1> table;
    for (std::u16string_view label : kLabels) table[label.size()].push_back(label);
    return table;
  }();
  return kByLength[length];
}

// Asked for every character of the text in front of each number: a table for ASCII.
constexpr bool IsDelimiterSlow(char16_t c) {
  switch (c) {
    case u'(':
    case u')':
    case u'{':
    case u'}':
    case u'[':
    case u']':
    case u';':
    case u'*':
    case u':':
    case u'-':
    case u'?':
    case u'!':
    case u'.':
    case u',':
    case u'\n':
    case u'\r':
    case u'\t':
    case u' ':
      return true;
    default:
      return false;
  }
}

struct DelimiterTable {
  bool is[128] = {};
  constexpr DelimiterTable() {
    for (char16_t c = 0; c < 128; ++c) is[c] = IsDelimiterSlow(c);
  }
};
constexpr DelimiterTable kDelimiters;

bool IsDelimiter(char16_t c) { return c < 128 && kDelimiters.is[c]; }

// Character by character: asked at every 'o', '&' and 'w' of a text, it mostly fails at the
// second one.
bool StartsWith(std::u16string_view text, size_t at, std::u16string_view what) {
  if (text.size() - at < what.size()) return false;
  for (size_t k = 0; k < what.size(); ++k) {
    if (text[at + k] != what[k]) return false;
  }
  return true;
}

// Undoes the non-breaking spaces and ampersands a page wrote out twice ("&amp;nbsp;"
// arrives here as "&nbsp;"). One pass: no replacement can open or hide another.
std::u16string ReplaceReferences(std::u16string_view text) {
  static constexpr struct {
    std::u16string_view name;
    char16_t character;
  } kReplaced[] = {{u"&nbsp;", u' '}, {u"&nbsp", u' '}, {u"&amp;", u'&'}, {u"&amp", u'&'}};
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'&') {
      bool replaced = false;
      for (const auto& r : kReplaced) {
        if (!StartsWith(text, i, r.name)) continue;
        out.push_back(r.character);
        i += r.name.size() - 1;
        replaced = true;
        break;
      }
      if (replaced) continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// Whether a web or mail address ("www.", "WWW." or an '@') starts at i.
bool AddressAt(std::u16string_view text, size_t i) {
  const char16_t c = text[i];
  return c == u'@' || (c == u'w' && StartsWith(text, i, u"www.")) || (c == u'W' && StartsWith(text, i, u"WWW."));
}

bool LooksLikeAddress(std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (AddressAt(text, i)) return true;
  }
  return false;
}

// Removes every "or call", searching on from where the last one was taken out.
void RemoveOrCall(std::u16string* text) {
  static constexpr std::u16string_view kWhat = u"or call";
  size_t to = 0;
  for (size_t i = 0; i < text->size(); ++i) {
    if ((*text)[i] == u'o' && StartsWith(*text, i, kWhat)) {
      i += kWhat.size() - 1;
      continue;
    }
    (*text)[to++] = (*text)[i];
  }
  text->resize(to);
}

bool IsPunctuation(char16_t c) {
  return (c >= u'!' && c <= u'/') || (c >= u':' && c <= u'@') || (c >= u'[' && c <= u'`') ||
         (c >= u'{' && c <= u'~');
}

// label is lower case.
bool EqualsLabel(std::u16string_view token, std::u16string_view label) {
  if (token.size() != label.size()) return false;
  for (size_t i = 0; i < token.size(); ++i) {
    char16_t c = token[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    if (c != label[i]) return false;
  }
  return true;
}

}  // namespace

int32_t CCustomScraper::FilterTextChunk(std::u16string_view input, std::u16string* cleaned) {
  // Most text holds neither a reference to undo nor "or call": it is then scored where it
  // lies, and the one pass that tells so also looks for an address.
  bool references = false;
  bool orCall = false;
  bool address = false;
  // What the pass looks at is rare in most text: found eight characters at a time.
  auto next = [input](size_t from) { return Strings::FindAnyOf<u'&', u'o', u'@', u'w', u'W'>(input, from); };
  for (size_t i = next(0); i < input.size(); i = next(i + 1)) {
    switch (input[i]) {
      case u'&':
        references = references || StartsWith(input, i, u"&nbsp") || StartsWith(input, i, u"&amp");
        break;
      case u'o':
        orCall = orCall || StartsWith(input, i, u"or call");
        break;
      case u'@':
      case u'w':
      case u'W':
        address = address || AddressAt(input, i);
        break;
      default:
        break;
    }
  }
  std::u16string rewritten;
  const bool rewrite = references || orCall;
  if (rewrite) {
    rewritten = references ? ReplaceReferences(input) : std::u16string(input);
    RemoveOrCall(&rewritten);
    address = LooksLikeAddress(rewritten);
  }
  const std::u16string_view text = rewrite ? std::u16string_view(rewritten) : input;
  int32_t score = address ? 50 : 25;
  std::u16string local;
  std::u16string& joined = cleaned ? *cleaned : local;
  joined.clear();
  int32_t tokens = 0;
  int32_t digits = 0;
  size_t at = 0;
  while (at < text.size() && tokens < kMaxTokens) {
    while (at < text.size() && IsDelimiter(text[at])) ++at;
    if (at >= text.size()) break;
    size_t end = at;
    // The token's digits are counted on the way to its end.
    for (; end < text.size() && !IsDelimiter(text[end]); ++end) {
      digits += (text[end] >= u'0' && text[end] <= u'9') ? 1 : 0;
    }
    const std::u16string_view token = text.substr(at, end - at);
    if (token.size() <= kLongestLabel) {
      for (std::u16string_view label : LabelsOfLength(token.size())) {
        if (EqualsLabel(token, label)) score += 7;
      }
    }
    if (!joined.empty()) joined.push_back(u' ');
    joined += token;
    ++tokens;
    at = end;
  }
  score += std::abs(tokens - 3);
  const int32_t length = static_cast<int32_t>(joined.size());
  if (length < 3) score += 30;
  if (length < 6) score += 24 - 4 * length;
  if (length > 0) score += digits * 120 / length;
  return score;
}

HRESULT CCustomScraper::Scrape(const CPageText& page, CSkimmerTarget* target) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!target) return hr = E_POINTER;
  try {
    hr = ScrapeText(page, target);
    if (SUCCEEDED(hr)) hr = ScrapeTitle(page, target);
  } catch (const std::bad_alloc&) {
    TraceAllocationFailed();
    hr = E_OUTOFMEMORY;
  }
  return hr;
}

HRESULT CCustomScraper::ScrapeText(const CPageText& page, CSkimmerTarget* target) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  const CKeloBrokenHTML& html = page.GetHTML();
  int32_t chunk = target->chunk;
  int64_t boundary = target->startChar;
  // A walk that finds no name goes on back: it ends at the scrapers' reach as at the page's start.
  const int64_t reachFrom = target->startChar - CPageText::kScrapeReach;
  const auto reachable = [&](int32_t index) {
    const PageChunk* at = page.GetChunk(index);
    return at && at->endChar >= reachFrom ? at : nullptr;
  };
  int32_t limit = 30;
  int32_t best = 100;
  int32_t taken = 0;
  while (limit < best) {
    // The text back to the next separator, then past any further separators.
    const PageChunk* current = reachable(chunk);
    if (!current || current->kind != PageChunk::kContent) break;
    int64_t budget = kMaxTextChunk;
    ranges_.clear();
    while (current && current->kind == PageChunk::kContent) {
      const int64_t from = std::max(current->startChar, boundary - budget);
      if (from < boundary && budget > 0) {
        ranges_.emplace_back(from, boundary);
        budget -= boundary - from;
      }
      --chunk;
      current = reachable(chunk);
      if (current) boundary = current->endChar;
    }
    // Gathered back to front, decoded front to back into one text.
    text_.clear();
    for (auto range = ranges_.rbegin(); range != ranges_.rend(); ++range) {
      html.AppendDecodedText(page.ToPos(range->first), page.ToPos(range->second), &text_, &bytes_);
    }
    while (current && current->kind == PageChunk::kSeparator) {
      --chunk;
      current = reachable(chunk);
      if (current) boundary = current->endChar;
    }
    const int32_t candidate = FilterTextChunk(text_, &cleaned_) + taken;
    ++taken;
    if (!cleaned_.empty()) {
      if (candidate < 100 && candidate < best) {
        best = candidate;
        hr = target->Add(u"name", cleaned_, candidate);
        if (FAILED(hr)) return hr;
      }
      limit += 10;
      if (limit >= 80) break;
    }
  }
  return hr;
}

HRESULT CCustomScraper::ScrapeTitle(const CPageText& page, CSkimmerTarget* target) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  const std::u16string& title = page.GetDecodedTitle();
  if (!titleScored_ || title != titleSource_) {
    std::u16string_view part = title;
    for (size_t i = 0; i < title.size(); ++i) {
      if (!IsPunctuation(title[i])) continue;
      if (i >= 2) part = part.substr(0, i);
      break;
    }
    titleScore_ = FilterTextChunk(part, &titleName_) + 25;
    titleSource_ = title;
    titleScored_ = true;
  }
  if (!titleName_.empty() && titleScore_ < 100) hr = target->Add(u"name", titleName_, titleScore_);
  return hr;
}
