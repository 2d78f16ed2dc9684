/*
 * Turns a "pattern" element into a flat list of descriptions and matches them against a scanner's
 * candidate. Restore reads the segment tree, then BuildDescriptions starts from one empty
 * description and has ApplySegment append each top-level segment to every description, recursing
 * into children; optional and parenthesised segments call DoubleDescriptions, so the list grows as
 * variants appear. Each finished description carries needs and opens masks, and the pattern keeps
 * a fewest-elements bound, which Match uses to skip candidates and start places before walking a
 * description.
 */
#include "analysis/SkimmerPattern.h"

#include <algorithm>
#include <new>
#include <unordered_set>

#include "analysis/TargetScanner.h"
#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "core/TraceLog.h"

namespace {

std::u16string Trim(std::u16string_view text) {
  auto space = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
  size_t first = 0;
  size_t last = text.size();
  while (first < last && space(text[first])) ++first;
  while (last > first && space(text[last - 1])) --last;
  return std::u16string(text.substr(first, last - first));
}

// Widens each byte as unsigned and compares it with one UTF-16 unit, so the lengths must agree and
// only constants whose units are all below 256 can match: "44" equals u"44".
bool SameText(std::string_view element, const std::u16string& constant) {
  if (element.size() != constant.size()) return false;
  for (size_t i = 0; i < element.size(); ++i) {
    if (static_cast<char16_t>(static_cast<unsigned char>(element[i])) != constant[i]) return false;
  }
  return true;
}

bool StartsWithText(std::string_view element, const std::u16string& prefix) {
  return element.size() >= prefix.size() && SameText(element.substr(0, prefix.size()), prefix);
}

}  // namespace

void CSkimmerPattern::RemoveAll() {
  segments_.clear();
  descriptions_.clear();
  minElements_ = 0;
  commonNeeds_ = 0;
}

HRESULT CSkimmerPattern::ListElements(const KeloXML::Node& patterns, std::vector<PatternElement>* elements) {
  if (!elements) return E_POINTER;
  elements->clear();
  try {
    for (const KeloXML::Node& child : patterns.EachChildElement()) {
      if (!child.NameIs(u"pattern")) continue;
      PatternElement& listed = elements->emplace_back();
      listed.element = child;
      listed.region = child.Attribute(u"reg");
    }
  } catch (const std::bad_alloc&) {
    TraceAllocationFailed();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT CSkimmerPattern::Restore(const KeloXML::Node& node) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  RemoveAll();
  // Score and region are reset here, not in RemoveAll, so a failed restore empties segments and
  // descriptions but keeps the score and region it read.
  score_ = 50;
  region_.clear();
  if (!node) return hr = E_POINTER;
  try {
    int32_t score = 0;
    if (node.HasAttribute(u"score") && Strings::ScanInt(node.Attribute(u"score"), &score)) score_ = score;
    region_ = node.Attribute(u"reg");
    for (const KeloXML::Node& child : node.EachChildElement()) {
      if (!child.NameIs(u"segment")) continue;
      std::unique_ptr<PatternSegment> segment;
      // Top-level segments start at depth 1; the first failure stops the loop, and
      // BuildDescriptions then never runs.
      hr = RestoreSegment(child, 1, &segment);
      if (FAILED(hr)) break;
      segments_.push_back(std::move(segment));
    }
    if (SUCCEEDED(hr)) hr = BuildDescriptions();
  } catch (const std::bad_alloc&) {
    TraceAllocationFailed();
    hr = E_OUTOFMEMORY;
  }
  if (FAILED(hr)) RemoveAll();
  return hr;
}

HRESULT CSkimmerPattern::RestoreSegment(const KeloXML::Node& node, int depth,
                                        std::unique_ptr<PatternSegment>* out) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  // Depth 1 is a top-level segment, so at most 32 levels nest; a 33rd fails the whole pattern with
  // E_FAIL.
  if (depth > kMaxDepth) return hr = E_FAIL;
  auto segment = std::make_unique<PatternSegment>();
  // Each flag is set by the attribute's presence alone, whatever its value: optional="false" still
  // makes the segment optional.
  segment->optional = node.HasAttribute(u"optional");
  segment->parens = node.HasAttribute(u"parens");
  segment->letters = node.HasAttribute(u"letters");
  segment->constant = node.HasAttribute(u"constant");
  segment->format = node.HasAttribute(u"format");
  segment->complex = node.HasAttribute(u"complex");
  segment->text = Trim(node.Attribute(u"text"));
  segment->prefix = Trim(node.Attribute(u"prefix"));
  int32_t score = 0;
  if (node.HasAttribute(u"score") && Strings::ScanInt(node.Attribute(u"score"), &score))
    segment->score = score;
  for (const KeloXML::Node& child : node.EachChildElement()) {
    if (!child.NameIs(u"segment")) continue;
    std::unique_ptr<PatternSegment> nested;
    hr = RestoreSegment(child, depth + 1, &nested);
    if (FAILED(hr)) return hr;
    segment->children.push_back(std::move(nested));
  }
  *out = std::move(segment);
  return hr;
}

HRESULT CSkimmerPattern::BuildDescriptions() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  try {
    descriptions_.clear();
    // Every variant grows from one empty description scored with the pattern's score, and each
    // top-level segment is applied to all descriptions made so far.
    auto first = std::make_unique<PatternDescription>();
    first->score = score_;
    descriptions_.push_back(std::move(first));
    for (const auto& segment : segments_) {
      Receivers all;
      for (const auto& d : descriptions_) all.push_back(d.get());
      hr = ApplySegment(*segment, all);
      if (FAILED(hr)) break;
    }
  } catch (const std::bad_alloc&) {
    TraceAllocationFailed();
    hr = E_OUTOFMEMORY;
  }
  if (FAILED(hr)) descriptions_.clear();
  minElements_ = 0;
  commonNeeds_ = 0;
  bool anyText = false;
  for (size_t i = 0; i < descriptions_.size(); ++i) {
    // Each "*n" pair takes at least one element, every other character exactly one.
    const std::u16string& text = descriptions_[i]->text;
    uint64_t& needs = descriptions_[i]->needs;
    needs = 0;
    for (size_t k = 0; k < text.size(); ++k) {
      // For a complex text "A*5B" this adds the bits of A and B, skipping both the '*' and the
      // count character after it.
      if (descriptions_[i]->complex && text[k] == u'*') {
        ++k;
        continue;
      }
      needs |= TargetScanner::DescriptionBit(text[k]);
    }
    if (!text.empty()) {
      // Only descriptions with text take part, so commonNeeds_ ends as the bits every nonempty
      // description needs; a candidate missing any of them matches none.
      commonNeeds_ = anyText ? commonNeeds_ & needs : needs;
      anyText = true;
    }
    descriptions_[i]->opens = OpensOf(*descriptions_[i]);
    const auto stars = static_cast<int32_t>(std::count(text.begin(), text.end(), u'*'));
    // A "*n" pair is two characters but at least one element, so subtracting the stars counts it
    // once: "A*5B" has 4 characters and 1 star, so it needs at least 3 elements.
    const int32_t least = static_cast<int32_t>(text.size()) - stars;
    if (i == 0 || least < minElements_) minElements_ = least;
  }
  return hr;
}

uint64_t CSkimmerPattern::OpensOf(const PatternDescription& d) {
  const std::u16string& text = d.text;
  if (text.empty()) return 0;
  if (!d.complex || text[0] != u'*') return TargetScanner::DescriptionBit(text[0]);
  // A "*n" pair starts at a run of at most n characters; runs of 36 and more all share
  // the bit of uncommon characters.
  const int32_t needed = text.size() < 2 ? 0 : TargetScanner::CountOf(text[1]);
  uint64_t opens = 0;
  for (int32_t n = 1; n <= needed && n <= 36; ++n) {
    opens |= TargetScanner::DescriptionBit(TargetScanner::CountChar(n));
  }
  return opens;
}

HRESULT CSkimmerPattern::DoubleDescriptions(const Receivers& receivers, Receivers* copies) {
  copies->clear();
  if (receivers.empty()) return S_OK;
  if (descriptions_.size() + receivers.size() > kMaxDescriptions) {
    TraceMessage(1, "CSkimmerPattern::DoubleDescriptions: too many variants");
    return E_FAIL;
  }
  size_t last = 0;
  for (size_t i = 0; i < descriptions_.size(); ++i) {
    // Finds the list position of the last receiver; if it is not in the list, the copies go right
    // after the first description.
    if (descriptions_[i].get() == receivers.back()) last = i;
  }
  std::vector<std::unique_ptr<PatternDescription>> made;
  // Copying in reverse mirrors the receivers: [A, B] doubled becomes [A, B, B', A'], with copies
  // [B', A'].
  for (auto it = receivers.rbegin(); it != receivers.rend(); ++it) {
    made.push_back(std::make_unique<PatternDescription>(**it));
    copies->push_back(made.back().get());
  }
  descriptions_.insert(descriptions_.begin() + static_cast<ptrdiff_t>(last + 1),
                       std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
  return S_OK;
}

HRESULT CSkimmerPattern::ApplySegment(const PatternSegment& segment, const Receivers& receivers) {
  HRESULT hr = S_OK;
  Receivers targets = receivers;
  Receivers copies;
  // The copies stay without the segment, so every variant exists with and without it.
  if (segment.optional) {
    hr = DoubleDescriptions(targets, &copies);
    if (FAILED(hr)) return hr;
  }
  // Every applied segment takes a fresh id, parenthesised or not, so each ')' pairs only with the
  // '(' pushed by this call.
  const int32_t parensId = nextParens_++;
  if (segment.parens) {
    hr = DoubleDescriptions(targets, &copies);
    if (FAILED(hr)) return hr;
    // With the mirrored copies, targets become [A, B, B', A'] and the odd positions B and A' get
    // the '('; positions i and 2n-1-i always differ in parity, so of each description and its copy
    // exactly one has parentheses.
    targets.insert(targets.end(), copies.begin(), copies.end());
    for (size_t i = 1; i < targets.size(); i += 2) {
      PatternDescription* d = targets[i];
      d->text.push_back(u'(');
      // The '(' takes one candidate element of its own, with letters allowed and no constant or
      // prefix.
      d->entries.push_back({std::u16string(), true, std::u16string()});
      d->pendingClose.push_back(parensId);
    }
  }
  for (PatternDescription* d : targets) {
    d->score += segment.score;
    if (segment.constant) {
      // A constant segment becomes one count character for its length plus one entry holding the
      // whole text: "44" adds the count character for 2 and requires that one element read exactly
      // "44".
      d->text.push_back(TargetScanner::CountChar(static_cast<int64_t>(segment.text.size())));
      d->entries.push_back({segment.text, true, std::u16string()});
    } else {
      d->text += segment.text;
      for (char16_t c : segment.text) {
        // Each character of the text takes one element; with format the element must be exactly
        // that character, otherwise any text passes, subject to letters and prefix.
        d->entries.push_back(
            {segment.format ? std::u16string(1, c) : std::u16string(), segment.letters, segment.prefix});
      }
      if (segment.complex && !segment.format) d->complex = true;
    }
  }
  for (const auto& child : segment.children) {
    std::unordered_set<const PatternDescription*> before;
    // The set of descriptions taken before the child runs tells the ones it inserts apart from
    // older ones that were not targets.
    for (const auto& d : descriptions_) before.insert(d.get());
    hr = ApplySegment(*child, targets);
    if (FAILED(hr)) return hr;
    // Variants the child made (with and without an optional part, with and without
    // parentheses) all descend from our targets and receive the later children too.
    std::unordered_set<const PatternDescription*> receiving(targets.begin(), targets.end());
    Receivers grown;
    for (const auto& d : descriptions_) {
      if (receiving.count(d.get()) || !before.count(d.get())) grown.push_back(d.get());
    }
    targets = std::move(grown);
  }
  if (segment.parens) {
    for (const auto& d : descriptions_) {
      if (!d->pendingClose.empty() && d->pendingClose.back() == parensId) {
        d->pendingClose.pop_back();
        d->text.push_back(u')');
        d->entries.push_back({std::u16string(), true, std::u16string()});
      }
    }
  }
  return hr;
}

// The caller already found the text, so only each entry's per-element checks remain, entry i
// against element at + i.
bool CSkimmerPattern::MatchSimple(const PatternDescription& d, const TargetScanner& scanner,
                                  int32_t at) const {
  for (size_t i = 0; i < d.entries.size(); ++i) {
    const DescriptionEntry& entry = d.entries[i];
    const int32_t ordinal = at + static_cast<int32_t>(i);
    if (!entry.constant.empty() && !SameText(scanner.GetElementChars(ordinal), entry.constant)) return false;
    if (!entry.prefix.empty() && !StartsWithText(scanner.GetElementChars(ordinal), entry.prefix))
      return false;
    if (!entry.lettersAllowed && scanner.GetElementHasLetters(ordinal)) return false;
  }
  return true;
}

// Walks the description and the candidate's elements together from element s; on success *last is
// the last element consumed.
bool CSkimmerPattern::MatchComplex(const PatternDescription& d, const TargetScanner& scanner, int32_t s,
                                   int32_t* last) const {
  const std::u16string_view candidate = scanner.GetDescription();
  const int32_t count = scanner.GetElementCount();
  int32_t i = s;
  size_t k = 0;
  while (k < d.text.size()) {
    // Each step is checked against the entry of the description character it starts at.
    const DescriptionEntry& entry = d.entries[k];
    auto lettersFail = [&](int32_t at) { return !entry.lettersAllowed && scanner.GetElementHasLetters(at); };
    if (d.text[k] == u'*') {
      if (k + 1 >= d.text.size()) return false;
      int32_t needed = TargetScanner::CountOf(d.text[k + 1]);
      if (needed <= 0) return false;
      if (i < count && !entry.prefix.empty() && !StartsWithText(scanner.GetElementChars(i), entry.prefix))
        return false;
      // Consecutive Run elements must add up to exactly n: for "*5", runs of 2 and 3 match as two
      // elements, while runs of 3 and 3 fail because 3 exceeds the 2 still needed.
      while (true) {
        if (i >= count || lettersFail(i)) return false;
        const TargetScanner::Element& run = scanner.GetElement(i);
        if (run.kind != TargetScanner::ElementKind::Run || run.count > needed) return false;
        needed -= run.count;
        ++i;
        if (needed == 0) break;
      }
      k += 2;
      continue;
    }
    if (i >= count || lettersFail(i) || candidate[i] != d.text[k]) return false;
    // A country code or other constant is checked here as in a simple description.
    if (!entry.constant.empty() && !SameText(scanner.GetElementChars(i), entry.constant)) return false;
    if (!entry.prefix.empty() && !StartsWithText(scanner.GetElementChars(i), entry.prefix)) return false;
    ++i;
    ++k;
  }
  if (i == s) return false;
  *last = i - 1;
  return true;
}

HRESULT CSkimmerPattern::Match(MatchCursor* cursor, const TargetScanner& scanner, StreamPos* start,
                               StreamPos* end, int32_t* score) const {
  if (!cursor || !start || !end || !score) return E_POINTER;
  // No candidate, too few elements, or a commonly needed character missing returns S_FALSE without
  // moving the cursor.
  if (!scanner.HasCandidate()) return S_FALSE;
  const std::u16string_view candidate = scanner.GetDescription();
  const int32_t count = scanner.GetElementCount();
  if (count < minElements_) return S_FALSE;
  const uint64_t present = scanner.GetDescriptionMask();
  if ((commonNeeds_ & ~present) != 0) return S_FALSE;
  // The cursor holds a description index and a start offset; a match returns with the cursor still
  // on its description, so the next call resumes there.
  while (cursor->description >= 0 && cursor->description < static_cast<int32_t>(descriptions_.size())) {
    const PatternDescription& d = *descriptions_[cursor->description];
    // Most descriptions need a character the candidate lacks: no need to look further.
    if (!d.text.empty() && cursor->offset >= 0 && (d.needs & ~present) == 0) {
      if (!d.complex) {
        while (true) {
          const size_t at = candidate.find(d.text, static_cast<size_t>(cursor->offset));
          if (at == std::u16string_view::npos) break;
          // The offset moves one past this start before the checks, so neither a rejected nor a
          // returned start is tried again, while an overlapping match one element later still is.
          cursor->offset = static_cast<int32_t>(at) + 1;
          const int32_t last = static_cast<int32_t>(at + d.text.size() - 1);
          if (!MatchSimple(d, scanner, static_cast<int32_t>(at)) ||
              scanner.ContinuesChain(static_cast<int32_t>(at), last))
            continue;
          *start = scanner.GetElementStart(static_cast<int32_t>(at));
          *end = scanner.GetElementEnd(last);
          *score = d.score;
          return S_OK;
        }
      } else {
        for (int32_t s = cursor->offset; s < count; ++s) {
          cursor->offset = s + 1;
          // Most places of the candidate cannot start a match: no need to walk the description.
          if ((d.opens & TargetScanner::DescriptionBit(candidate[static_cast<size_t>(s)])) == 0) continue;
          int32_t last = 0;
          if (!MatchComplex(d, scanner, s, &last) || scanner.ContinuesChain(s, last)) continue;
          *start = scanner.GetElementStart(s);
          *end = scanner.GetElementEnd(last);
          *score = d.score;
          return S_OK;
        }
      }
    }
    // An exhausted description, or one with no text, a negative offset or a missing needed
    // character, moves on to the next description from offset 0.
    ++cursor->description;
    cursor->offset = 0;
  }
  return S_FALSE;
}
