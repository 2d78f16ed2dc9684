#include "analysis/TargetFinder.h"

#include <algorithm>
#include <new>

#include "analysis/HtmlReference.h"
#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "core/TraceLog.h"

namespace {

// Drops every set that holds another set of the list: a candidate that holds the larger
// holds the smaller too, so only the smaller decides whether a candidate can match.
void KeepLeastNeeds(std::vector<uint64_t>* needs) {
  std::vector<uint64_t> least;
  for (uint64_t set : *needs) {
    const bool holdsAnother = std::any_of(
        needs->begin(), needs->end(), [set](uint64_t other) { return other != set && (other & ~set) == 0; });
    if (!holdsAnother) least.push_back(set);
  }
  *needs = std::move(least);
}

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f'; }

bool IsPunctuation(char16_t c) {
  return (c >= u'!' && c <= u'/') || (c >= u':' && c <= u'@') || (c >= u'[' && c <= u'`') ||
         (c >= u'{' && c <= u'~');
}

}  // namespace

void CTargetFinder::Prepare(const CSkimmerConfig& configuration, const std::u16string& url) {
  searches_.clear();
  for (const auto& config : configuration.GetTargets()) {
    const std::u16string& type = config->GetType();
    if (!config->AppliesTo(url.c_str()) || (type != u"vcal" && type != u"vcard")) continue;
    PrepareSearch(*config);
  }
  for (TargetSearch& search : searches_) search.overlapOnly = !CanLink(*search.config);
}

void CTargetFinder::PrepareSearch(const CSkimmerTargetConfig& config) {
  const std::u16string& type = config.GetType();
  TargetSearch& search = searches_.emplace_back();
  search.config = &config;
  search.minLength = type == u"vcal" ? 5 : 6;
  for (size_t k = 0; k < config.GetPatterns().size(); ++k) {
    const CSkimmerPattern& pattern = *config.GetPatterns()[k];
    const int32_t least = pattern.GetMinElements();
    if (k == 0 || least < search.minElements) search.minElements = least;
    for (const auto& description : pattern.GetDescriptions()) {
      if (description->text.empty()) continue;
      const uint64_t needs = description->needs;
      if (std::find(search.needs.begin(), search.needs.end(), needs) == search.needs.end())
        search.needs.push_back(needs);
    }
  }
  KeepLeastNeeds(&search.needs);
  search.require = config.GetOption(u"require-whitespace");
  search.scanner = std::make_unique<TargetScanner>(type, &html_);
  CKeloBrokenHTML::CharTable stops = CKeloBrokenHTML::MakeCharTable(search.scanner->GetOpeners());
  stops[u'&'] = true;
  search.stops = CKeloBrokenHTML::MakeByteSet(stops);
}

void CTargetFinder::Clear() {
  targets_.clear();
  longestTarget_ = 0;
  lost_.clear();
  lostTargets_.clear();
  nextOrder_ = 0;
}

void CTargetFinder::Restart() {
  Clear();
  lastSearched_ = -1;
}

std::vector<const CSkimmerTarget*> CTargetFinder::ListAll() {
  for (size_t i = lostTargets_.size(); i < lost_.size(); ++i) {
    auto target = std::make_unique<CSkimmerTarget>();
    DescribeUnlinked(lost_[i], target.get());
    target->valueDeferred = false;  // a lost match never had a value
    target->discarded = true;
    lostTargets_.push_back(std::move(target));
  }
  std::vector<const CSkimmerTarget*> out;
  for (auto* list : {&targets_, &lostTargets_}) {
    for (const auto& target : *list) {
      if (target->textDeferred) {
        target->text = html_.GetDecodedText(target->start, target->end);
        if (target->valueDeferred) target->value = CSkimmerTarget::Normalize(target->text);
        target->textDeferred = target->valueDeferred = false;
      }
      out.push_back(target.get());
    }
  }
  // In page order, matches at one place in the order found: the list as it would stand had
  // the lost ones been kept in it.
  std::sort(out.begin(), out.end(), [](const CSkimmerTarget* a, const CSkimmerTarget* b) {
    return a->startChar != b->startChar ? a->startChar < b->startChar : a->order < b->order;
  });
  return out;
}

bool CTargetFinder::ContainsDigit(const PageChunk& chunk) const {
  static const CKeloBrokenHTML::ByteSet kDigits =
      CKeloBrokenHTML::MakeByteSet(CKeloBrokenHTML::MakeCharTable(u"0123456789"));
  const StreamPos to = chunk.end;
  const uint8_t* bytes = html_.IsWide() ? nullptr : html_.GetPieceBytes(chunk.start.piece);
  if (bytes && to.piece == chunk.start.piece) {
    return CKeloBrokenHTML::FindByte(bytes + chunk.start.offset, bytes + to.offset, kDigits) <
           bytes + to.offset;
  }
  return html_.FindFirstOf(chunk.start, to, kDigits) < to;
}

HRESULT CTargetFinder::SearchNewChunks() {
  HRESULT hr = S_OK;
  if (page_.GetFirstBodyChunk() < 0) return hr;
  for (int32_t i = lastSearched_ + 1; i < page_.GetChunkCount(); ++i) {
    PageChunk& chunk = page_.ChunkAt(i);
    chunk.state = PageChunk::kNew;
    if (chunk.kind == PageChunk::kContent && ContainsDigit(chunk)) {
      hr = LookForTargets(chunk);
      if (FAILED(hr)) return hr;
    }
    lastSearched_ = i;
  }
  return hr;
}

// One walk over the chunk feeds every target type's scanner, so references are decoded and
// skipped text is scanned once however many types there are. Matches are stored type by
// type afterwards, in the order a walk per type would give: overlaps of equal length are
// settled by which came first.
//
// A type whose targets can never be linked (the dates of the shipped configuration) matters
// only where it overlaps a target that can: it is looked for only in chunks where one was
// found.
HRESULT CTargetFinder::LookForTargets(PageChunk& chunk) {
  found_.clear();
  WalkChunk(chunk, Searches::Linkable);
  if (found_.empty()) return S_OK;
  WalkChunk(chunk, Searches::OverlapOnly);
  std::stable_sort(found_.begin(), found_.end(),
                   [](const FoundMatch& a, const FoundMatch& b) { return a.search < b.search; });
  for (const FoundMatch& match : found_) {
    const HRESULT hr =
        StoreTarget(searches_[match.search].config, match.start, match.end, chunk, match.score, match.region);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

template <typename Feed>
StreamPos CTargetFinder::FeedChunk(const PageChunk& chunk, const CKeloBrokenHTML::ByteSet& stops, Feed feed) {
  // A local reference stays in a register through the walk; the member would be read again
  // after every call into a scanner.
  const CKeloBrokenHTML& html = html_;
  // An 8-bit chunk's own positions are those of its character indexes once normalised, with
  // no piece to look up.
  const bool narrow = !html.IsWide();
  const StreamPos chunkEnd = narrow ? html.Normalize(chunk.end) : page_.ToPos(chunk.endChar);
  StreamPos pos = narrow ? html.Normalize(chunk.start) : page_.ToPos(chunk.startChar);
  bool open = false;
  const uint8_t* bytes = html.IsWide() ? nullptr : html.GetPieceBytes(pos.piece);
  if (bytes && pos.piece == chunkEnd.piece) {
    // The usual chunk: 8-bit text within one piece, read straight from its bytes.
    const int32_t piece = pos.piece;
    const int32_t last = chunkEnd.offset;
    int32_t k = pos.offset;
    while (k < last) {
      if (!open) {
        k = static_cast<int32_t>(CKeloBrokenHTML::FindByte(bytes + k, bytes + last, stops) - bytes);
        if (k >= last) break;
      }
      if (bytes[k] == '&') {
        int32_t after = k;
        const char16_t fed = CHtmlReference::DecodeInPiece(bytes, k, last, &after);
        open = feed(fed, {piece, k});
        k = after;
      } else {
        open = feed(bytes[k], {piece, k});
        ++k;
      }
    }
  } else {
    while (pos < chunkEnd) {
      if (!open) {
        // Closed scanners only reset on text that cannot open a candidate: skip it in one scan.
        pos = std::min(html.FindFirstOf(pos, chunkEnd, stops), chunkEnd);
        if (pos >= chunkEnd) break;
      }
      const char16_t c = html.CharAt(pos);
      StreamPos next;
      char16_t fed = c;
      if (c == u'&') {
        fed = html.DecodeReference(pos, chunkEnd, &next);
      } else {
        next = html.NextChar(pos);
      }
      open = feed(fed, pos);
      pos = next;
    }
  }
  return chunkEnd;
}

void CTargetFinder::WalkChunk(const PageChunk& chunk, Searches kind) {
  const bool overlapOnly = kind == Searches::OverlapOnly;
  const int64_t length = chunk.endChar - chunk.startChar;
  active_.clear();
  for (size_t i = 0; i < searches_.size(); ++i) {
    TargetSearch& search = searches_[i];
    if (length < search.minLength || search.overlapOnly != overlapOnly) continue;
    search.scanner->Reset();
    active_.push_back(static_cast<int32_t>(i));
  }
  if (active_.empty()) return;
  const CKeloBrokenHTML::ByteSet* stops = &searches_[active_[0]].stops;
  if (active_.size() > 1) {
    CKeloBrokenHTML::CharTable all{};
    for (int32_t i : active_) {
      for (size_t c = 0; c < all.size(); ++c) all[c] = all[c] || searches_[i].stops.table[c];
    }
    stops_ = CKeloBrokenHTML::MakeByteSet(all);
    stops = &stops_;
  }
  StreamPos chunkEnd;
  if (active_.size() == 1) {
    // The usual walk, with one type to look for: no loop over the searches per character.
    const int32_t i = active_[0];
    TargetScanner& scanner = *searches_[i].scanner;
    chunkEnd = FeedChunk(chunk, *stops, [&](char16_t fed, StreamPos at) {
      if (!scanner.IsOpen() && !(fed < 256 && stops->table[fed])) return false;
      scanner.Feed(fed, at);
      if (scanner.HasCandidate()) CollectMatches(i, chunk);
      return scanner.IsOpen();
    });
  } else {
    chunkEnd = FeedChunk(chunk, *stops, [&](char16_t fed, StreamPos at) {
      bool open = false;
      for (int32_t i : active_) {
        TargetScanner& scanner = *searches_[i].scanner;
        if (scanner.IsOpen() || (fed < 256 && searches_[i].stops.table[fed])) {
          scanner.Feed(fed, at);
          if (scanner.HasCandidate()) CollectMatches(i, chunk);
        }
        open = open || scanner.IsOpen();
      }
      return open;
    });
  }
  for (int32_t i : active_) {
    TargetScanner& scanner = *searches_[i].scanner;
    scanner.Flush(chunkEnd);
    if (scanner.HasCandidate()) CollectMatches(i, chunk);
  }
}

void CTargetFinder::CollectMatches(int32_t searchIndex, const PageChunk& chunk) {
  const TargetSearch& search = searches_[searchIndex];
  // Most candidates (a year, a price, a house number) are shorter than every pattern, or
  // lack a character every description needs.
  if (search.scanner->GetElementCount() < search.minElements) return;
  const uint64_t present = search.scanner->GetDescriptionMask();
  if (std::none_of(search.needs.begin(), search.needs.end(),
                   [present](uint64_t needs) { return (needs & ~present) == 0; })) {
    return;
  }
  MatchCursor cursor;
  FoundMatch match;
  match.search = searchIndex;
  while (search.config->FindNextMatch(&cursor, *search.scanner, &match.start, &match.end, &match.score,
                                      &match.region)) {
    if (PassesWhitespaceTest(search.require, chunk, match.start, match.end)) found_.push_back(match);
  }
}

bool CTargetFinder::PassesWhitespaceTest(std::u16string_view require, const PageChunk& chunk, StreamPos start,
                                         StreamPos end) const {
  const bool both = require == u"both";
  if (both || require == u"before") {
    bool ok = page_.ToChar(start) <= chunk.startChar;
    if (!ok) {
      const StreamPos previous = html_.Back(start, 1);
      const char16_t c = html_.CharAt(previous);
      ok = IsSpace(c) || c == u'(' || c == u')' ||
           (c == u';' && html_.IsNonBreakingSpace(previous, CKeloBrokenHTML::Direction::Backward));
    }
    if (!ok) {
      if (TraceChannel::HasSink())
        TraceMessage(3, "Discarding target %S b/c no leading whitespace.", html_.GetDecodedText(start, end));
      return false;
    }
  }
  if (both || require == u"after") {
    const int64_t endChar = page_.ToChar(end);
    bool ok = html_.AtEnd(html_.Normalize(end)) || endChar >= chunk.endChar;
    if (!ok) {
      const char16_t c = html_.CharAt(end);
      auto spaceAt = [&](StreamPos at) {
        const char16_t d = html_.CharAt(at);
        return IsSpace(d) || (d == u'&' && html_.IsNonBreakingSpace(at, CKeloBrokenHTML::Direction::Forward));
      };
      ok = IsSpace(c) || c == u')' ||
           (c == u'&' && html_.IsNonBreakingSpace(end, CKeloBrokenHTML::Direction::Forward));
      if (!ok && IsPunctuation(c) && c != u'&') {
        const StreamPos after = html_.Advance(end, 1);
        ok = page_.ToChar(after) >= chunk.endChar || spaceAt(after);
      }
    }
    if (!ok) {
      if (TraceChannel::HasSink())
        TraceMessage(3, "Discarding target %S b/c no trailing whitespace.", html_.GetDecodedText(start, end));
      return false;
    }
  }
  return true;
}

// Only a marker scraper can change a target's score, so without one a score below the
// minimum dooms the target: it still takes part in overlaps, but it gets no bag, is never
// scraped and is dropped when its chunk comes to be scraped. (The times of day of the
// shipped configuration are all such.)
bool CTargetFinder::IsDoomed(const CSkimmerTargetConfig& config, int32_t score) {
  return config.GetScrapers().empty() && score < config.GetMinScore();
}

// Nothing reads the text of a target that will never be linked while the page is processed;
// it is filled in only when someone asks for the targets.
void CTargetFinder::DescribeUnlinked(const MatchRecord& match, CSkimmerTarget* target) {
  target->config = match.config;
  target->start = match.start;
  target->end = match.end;
  target->startChar = match.startChar;
  target->endChar = match.endChar;
  target->iconChar = match.endChar;
  target->chunk = match.chunk;
  target->score = match.score;
  target->region = match.region;
  target->order = match.order;
  target->textDeferred = true;
  target->valueDeferred = true;
}

bool CTargetFinder::CanLink(const CSkimmerTargetConfig& config) {
  if (!config.GetScrapers().empty()) return true;
  for (const auto& pattern : config.GetPatterns()) {
    for (const auto& description : pattern->GetDescriptions()) {
      if (!IsDoomed(config, description->score)) return true;
    }
  }
  return false;
}

HRESULT CTargetFinder::StoreTarget(const CSkimmerTargetConfig* config, StreamPos start, StreamPos end,
                                   PageChunk& chunk, int32_t score, const std::u16string& region) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  const int64_t ns = page_.ToChar(start);
  const int64_t ne = page_.ToChar(end);
  const int64_t order = nextOrder_++;
  // Targets lie in page order. Those of earlier chunks end before this one starts, and one
  // that starts further back than the longest target is long ends before the match: the
  // walk begins behind both, or a chunk holding a long list of numbers would cost the
  // square of its length.
  const int64_t reach = std::max(ns - longestTarget_, chunk.startChar);
  const size_t first = static_cast<size_t>(
      std::lower_bound(targets_.begin(), targets_.end(), reach,
                       [](const std::unique_ptr<CSkimmerTarget>& t, int64_t c) { return t->startChar < c; }) -
      targets_.begin());
  // The first walk only decides, so that a match lost to an overlap costs no target, value
  // or bag, and nothing changes before the new target is made.
  size_t insertAt = targets_.size();
  bool lost = false;
  auto walk = [&](bool apply) {
    for (size_t i = first; i < targets_.size(); ++i) {
      CSkimmerTarget& existing = *targets_[i];
      if (existing.startChar > ns && insertAt == targets_.size()) insertAt = i;
      // A later start that the new match still covers is a conflict too: matches arrive in
      // pattern order, not in page order.
      if (existing.startChar > ne) break;
      if (existing.discarded || lost) continue;
      const int64_t es = existing.startChar;
      const int64_t ee = existing.endChar;
      const bool conflict = (ns <= es && ne >= es) || (ns > es && ns <= ee && ne >= ee);
      if (!conflict) continue;
      if (ee - es < ne - ns) {
        if (apply) existing.discarded = true;
      } else {
        lost = true;
      }
    }
  };
  walk(false);
  MatchRecord match{config, start, end, ns, ne, chunk.index, score, region, order};
  if (lost) {
    // Overlaps it beat before losing to a longer one stay discarded. A lost match takes part
    // in nothing after this: it is only noted, for whoever asks for every target.
    lost = false;
    walk(true);
    lost_.push_back(std::move(match));
    return hr;
  }
  std::unique_ptr<CSkimmerTarget> target(new (std::nothrow) CSkimmerTarget);
  if (!target) {
    TraceAllocationFailed();
    return hr = E_OUTOFMEMORY;
  }
  if (IsDoomed(*config, score)) {
    DescribeUnlinked(match, target.get());
  } else {
    hr = target->SetTarget(config, html_, start, end, ns, ne, chunk.index, score, region);
    if (FAILED(hr)) return hr;
    target->order = order;
  }
  insertAt = targets_.size();
  walk(true);
  longestTarget_ = std::max(longestTarget_, ne - ns);
  CSkimmerTarget* added = target.get();
  chunk.targets.push_back(added);
  targets_.insert(targets_.begin() + static_cast<ptrdiff_t>(insertAt), std::move(target));
  return hr;
}
