#include "analysis/TargetFinder.h"

#include <algorithm>
#include <array>
#include <new>

#include "analysis/ByteBlock.h"
#include "analysis/HtmlReference.h"
#include "analysis/HtmlTagName.h"
#include "analysis/VisibleChar.h"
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

bool IsPunctuation(char32_t c) {
  return (c >= u'!' && c <= u'/') || (c >= u':' && c <= u'@') || (c >= u'[' && c <= u'`') ||
         (c >= u'{' && c <= u'~');
}

// What may close a sentence or quotation behind a number: ASCII punctuation, curly quotes,
// guillemets, dashes and the ellipsis.
bool IsClosingPunctuation(char32_t c) {
  return IsPunctuation(c) || c == 0x2019 || c == 0x201D || c == 0xBB || c == 0x2014 || c == 0x2026;
}

bool IsAsciiDigit(char32_t c) { return c >= u'0' && c <= u'9'; }

// The references that read as a plain dash but stand for an em dash.
bool IsEmDashReference(std::u16string_view written) {
  for (std::u16string_view name : {u"&mdash;", u"&mdash", u"&#8212;", u"&#8212"}) {
    if (Strings::EqualsNoCase(written, name)) return true;
  }
  return false;
}

bool IsAsciiAlphanumeric(char32_t c) {
  return IsAsciiDigit(c) || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// Longer runs of letters and digits in front of a digit are read as no reference.
constexpr int64_t kLongestReferenceName = 32;
// A label stands in the cell or line in front at most a few chunks back.
constexpr int kMostLabelChunks = 8;
// The walk reads chunks behind the one searched, which the page must still hold.
static_assert(kMostLabelChunks <= CPageText::kKeepChunksBehind);

// More punctuation than this behind a number is no sentence's end ("555-0100-----").
constexpr int kMostTrailingPunctuation = 4;

// What an ASCII character in front of a match is to the label read straight from the page:
// references and what may end one need the full decode. Looked up for every character read.
enum class LabelChar : uint8_t { Other, Letter, Digit, Decode };
constexpr std::array<LabelChar, 0x80> MakeLabelChars() {
  std::array<LabelChar, 0x80> kinds{};
  for (char16_t c = 0; c < 0x80; ++c) {
    const char16_t lower = c | 0x20;
    kinds[c] = c == u'&' || c == u';' || c == u'#' ? LabelChar::Decode
               : c >= u'0' && c <= u'9'            ? LabelChar::Digit
               : lower >= u'a' && lower <= u'z'    ? LabelChar::Letter
                                                   : LabelChar::Other;
  }
  return kinds;
}
constexpr std::array<LabelChar, 0x80> kLabelChars = MakeLabelChars();

// Made once for the program rather than behind a guard tested for every chunk.
const CKeloBrokenHTML::ByteSet kDigits =
    CKeloBrokenHTML::MakeByteSet(CKeloBrokenHTML::MakeCharTable(u"0123456789"));

// The bytes that may give a run of a candidate a character: digits, capitals (keypad
// letters), and what may decode or fold to one (a reference, a byte beyond ASCII).
constexpr std::array<bool, 256> MakeRunBytes() {
  std::array<bool, 256> run{};
  for (int b = 0; b < 256; ++b)
    run[b] = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || b == '&' || b >= 0x80;
  return run;
}
constexpr std::array<bool, 256> kRunBytes = MakeRunBytes();

#if defined(__SSE2__)
// A bit for each of the sixteen bytes from p that may give a run a character (as kRunBytes).
unsigned RunBits(const uint8_t* p) {
  const __m128i bytes = ByteBlock::Load(p);
  const __m128i digitOrCapital = _mm_or_si128(ByteBlock::InRange(bytes, '0', 9), ByteBlock::InRange(bytes, 'A', 25));
  const __m128i ascii = _mm_or_si128(digitOrCapital, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('&')));
  // Bytes beyond ASCII have their top bit set.
  return ByteBlock::Bits(_mm_or_si128(ascii, bytes));
}
#endif

// Whether bytes [from, to) of a piece, at most 32 of them, may give runs least characters
// in all. Asked of nearly every short text with a digit: a load or two where the piece holds
// sixteen bytes up to the end.
bool MayHoldRunChars(const uint8_t* piece, int32_t from, int32_t to, int32_t least) {
#if defined(__SSE2__)
  constexpr int32_t kBlock = ByteBlock::kSize;
  const int32_t length = to - from;
  if (to >= kBlock && length <= 2 * kBlock) {
    // The last block ends at the text's end; the bytes in front of the text, or read by the
    // first block already, are dropped from it.
    const unsigned last = RunBits(piece + to - kBlock);
    if (length <= kBlock) return __builtin_popcount(last >> (kBlock - length)) >= least;
    return __builtin_popcount(RunBits(piece + from)) + __builtin_popcount(last >> (2 * kBlock - length)) >=
           least;
  }
#endif
  int32_t count = 0;
  for (int32_t k = from; k < to; ++k) count += kRunBytes[piece[k]] ? 1 : 0;
  return count >= least;
}

// The fewest run characters a candidate matched by the description holds: the lengths its
// run characters stand for, a complex description's "*n" pairs n each.
int32_t LeastRunChars(const PatternDescription& d) {
  int32_t least = 0;
  for (size_t k = 0; k < d.text.size(); ++k) {
    char16_t c = d.text[k];
    if (d.complex && c == u'*') {
      if (++k >= d.text.size()) break;
      c = d.text[k];
    }
    least += std::max(TargetScanner::CountOf(c), 0);
  }
  return least;
}

// Whether bytes [from, to) of a piece hold an ASCII digit. Most content chunks are a few
// words: where the piece holds sixteen bytes up to the chunk's end, one load (or a few)
// ending there reads all of it, with no byte-by-byte tail.
bool HasDigit(const uint8_t* piece, int32_t from, int32_t to) {
#if defined(__SSE2__)
  constexpr int32_t kBlock = ByteBlock::kSize;
  if (to >= kBlock) {
    const uint8_t* end = piece + to;
    for (const uint8_t* p = piece + from; end - p > kBlock; p += kBlock) {
      if (ByteBlock::Digits(ByteBlock::Load(p)) != 0) return true;
    }
    // The bytes of the last block that lie in front of the chunk are not its own.
    const int32_t length = to - from;
    const unsigned bits = ByteBlock::Digits(ByteBlock::Load(end - kBlock));
    return (length >= kBlock ? bits : bits >> (kBlock - length)) != 0;
  }
#endif
  return std::any_of(piece + from, piece + to, ByteBlock::IsDigit);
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
  // Every line is read by all the linkable searches: their list and stops are the page's.
  active_.clear();
  for (size_t i = 0; i < searches_.size(); ++i) {
    if (!searches_[i].overlapOnly) active_.push_back(static_cast<int32_t>(i));
  }
  linkableStops_ = MergedStops(active_);
  leastRunChars_ = 0;
  for (size_t k = 0; k < active_.size(); ++k) {
    const int32_t least = searches_[static_cast<size_t>(active_[k])].leastRunChars;
    if (k == 0 || least < leastRunChars_) leastRunChars_ = least;
  }
}

CKeloBrokenHTML::ByteSet CTargetFinder::MergedStops(const std::vector<int32_t>& active) const {
  CKeloBrokenHTML::CharTable all{};
  for (int32_t i : active) {
    for (size_t c = 0; c < all.size(); ++c) all[c] = all[c] || searches_[i].stops.table[c];
  }
  return CKeloBrokenHTML::MakeByteSet(all);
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
      const int32_t runChars = LeastRunChars(*description);
      if (search.leastRunChars < 0 || runChars < search.leastRunChars) search.leastRunChars = runChars;
      const uint64_t needs = description->needs;
      if (std::find(search.needs.begin(), search.needs.end(), needs) == search.needs.end())
        search.needs.push_back(needs);
    }
  }
  KeepLeastNeeds(&search.needs);
  search.require = WhitespaceOf(config.GetOption(u"require-whitespace"));
  search.labels = config.GetLabelScore();
  search.scanner = std::make_unique<TargetScanner>(type, &html_);
  CKeloBrokenHTML::CharTable stops = CKeloBrokenHTML::MakeCharTable(search.scanner->GetOpeners());
  stops[u'&'] = true;
  search.stops = CKeloBrokenHTML::MakeByteSet(stops);
}

void CTargetFinder::Clear() {
  targets_.clear();
  droppedTargets_ = 0;
  line_.clear();
  lineOpen_ = false;
  longestTarget_ = 0;
  lost_.clear();
  lostTargets_.clear();
  nextOrder_ = 0;
}

void CTargetFinder::Restart() {
  Clear();
  lastSearched_ = -1;
}

void CTargetFinder::ForgetTargetsBefore(int32_t chunk, int32_t lastOutputTarget) {
  while (!targets_.empty() && targets_.front()->chunk < chunk &&
         (droppedTargets_ <= lastOutputTarget || targets_.front()->discarded)) {
    targets_.pop_front();
    ++droppedTargets_;
  }
  // A lost match's target, once made, stands at the same place in its own list.
  while (!lost_.empty() && lost_.front().chunk < chunk) {
    lost_.pop_front();
    if (!lostTargets_.empty()) lostTargets_.pop_front();
  }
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
        target->text = VisibleText(target->startChar, target->endChar, target->chunk);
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

// Inline in the search loop, its one caller: it runs for every content chunk of a page.
inline bool CTargetFinder::ContainsDigit(const PageChunk& chunk) const {
  if (chunk.digits != PageChunk::kDigitsUnknown) return chunk.digits == PageChunk::kHasDigits;
  const StreamPos to = chunk.end;
  const uint8_t* bytes = html_.IsWide() ? nullptr : html_.GetPieceBytes(chunk.start.piece);
  if (bytes && to.piece == chunk.start.piece) return HasDigit(bytes, chunk.start.offset, to.offset);
  return html_.FindFirstOf(chunk.start, to, kDigits) < to;
}

// A heading's "Office 12", a "2 rooms": text with a digit or two that is a line of its own
// has too few digits for any pattern. Told so without the walk and the end of the line,
// which would find exactly nothing.
inline bool CTargetFinder::IsLoneShortLine(const PageChunk& chunk) {
  // A longer text is walked: its skip to the digits reads sixteen bytes at a time.
  constexpr int64_t kShortLine = 32;
  if (lineOpen_ || html_.IsWide() || chunk.endChar - chunk.startChar > kShortLine) return false;
  const int32_t next = chunk.index + 1;
  if (next >= page_.GetChunkCount() || page_.ChunkAt(next).runsOn) return false;
  const StreamPos start = html_.Normalize(chunk.start);
  const StreamPos end = html_.Normalize(chunk.end);
  if (start.piece != end.piece) return false;
  return !MayHoldRunChars(html_.GetPieceBytes(start.piece), start.offset, end.offset, leastRunChars_);
}

HRESULT CTargetFinder::SearchNewChunks() {
  HRESULT hr = S_OK;
  if (page_.GetFirstBodyChunk() < 0) return hr;
  for (int32_t i = lastSearched_ + 1; i < page_.GetChunkCount(); ++i) {
    PageChunk& chunk = page_.ChunkAt(i);
    chunk.state = PageChunk::kNew;
    if (lineOpen_ && !chunk.runsOn) {
      hr = EndLine();
      if (FAILED(hr)) return hr;
    }
    if (chunk.kind == PageChunk::kContent && (lineOpen_ || ContainsDigit(chunk)) && !IsLoneShortLine(chunk)) {
      hr = LookForTargets(chunk);
      if (FAILED(hr)) return hr;
    }
    lastSearched_ = i;
  }
  // Nothing more can run on from the last text.
  if (lineOpen_ && page_.IsEndOfStream()) hr = EndLine();
  return hr;
}

// One walk over the chunk feeds every target type's scanner, so references are decoded and
// skipped text is scanned once however many types there are. Matches are stored type by
// type afterwards, in the order a walk per type would give: overlaps of equal length are
// settled by which came first.
//
// A type whose targets can never be linked (the dates of the shipped configuration) matters
// only where it overlaps a target that can: it is looked for only in chunks where one was
// found, and only within the chunk.
HRESULT CTargetFinder::LookForTargets(PageChunk& chunk) {
  found_.clear();
  const bool continuesLine = lineOpen_;
  if (!continuesLine) line_.clear();
  line_.push_back(chunk.index);
  WalkChunk(chunk, Searches::Linkable, continuesLine);
  if (found_.empty()) return S_OK;
  WalkChunk(chunk, Searches::OverlapOnly, false);
  return StoreFound();
}

HRESULT CTargetFinder::EndLine() {
  found_.clear();
  lineOpen_ = false;
  // An 8-bit chunk's end, normalised, is its end character's position, with no piece to look up.
  const PageChunk& last = page_.ChunkAt(line_.back());
  const StreamPos lineEnd = html_.IsWide() ? page_.ToPos(last.endChar) : html_.Normalize(last.end);
  for (int32_t i : active_) {
    TargetScanner& scanner = *searches_[i].scanner;
    scanner.Flush(lineEnd);
    if (scanner.HasCandidate()) CollectMatches(i);
  }
  // Most lines end with nothing found.
  return found_.empty() ? S_OK : StoreFound();
}

HRESULT CTargetFinder::StoreFound() {
  const auto bySearch = [](const FoundMatch& a, const FoundMatch& b) { return a.search < b.search; };
  // Nearly always found in search order already, where the sort would still take a buffer
  // and move every match through it.
  if (!std::is_sorted(found_.begin(), found_.end(), bySearch))
    std::stable_sort(found_.begin(), found_.end(), bySearch);
  for (const FoundMatch& match : found_) {
    // A line that ended only after a starved browser forced its first chunk out: the text
    // has gone, and a target placed among those already output would upset their order.
    if (page_.GetChunk(match.startChunk)->state != PageChunk::kNew) continue;
    const HRESULT hr = StoreTarget(searches_[match.search].config, match);
    if (FAILED(hr)) return hr;
  }
  found_.clear();
  return S_OK;
}

template <typename Feed>
StreamPos CTargetFinder::FeedChunk(const PageChunk& chunk, const CKeloBrokenHTML::ByteSet& stops, bool open,
                                   Feed feed) {
  // A local reference stays in a register through the walk; the member would be read again
  // after every call into a scanner.
  const CKeloBrokenHTML& html = html_;
  // An 8-bit chunk's own positions are those of its character indexes once normalised, with
  // no piece to look up.
  const bool narrow = !html.IsWide();
  const StreamPos chunkEnd = narrow ? html.Normalize(chunk.end) : page_.ToPos(chunk.endChar);
  StreamPos pos = narrow ? html.Normalize(chunk.start) : page_.ToPos(chunk.startChar);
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
      const uint8_t b = bytes[k];
      if (b == '&' || b >= 0x80) {
        int32_t after = k;
        const char16_t fed = b == '&'
                                 ? CVisibleChar::Fold(CHtmlReference::DecodeInPiece(bytes, k, last, &after))
                                 : CVisibleChar::DecodeUtf8(bytes, k, last, &after);
        open = feed(fed, {piece, k});
        k = after;
      } else {
        open = feed(CVisibleChar::Fold(b), {piece, k});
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
      // Plain ASCII, nearly every character, without the call that decodes the rest.
      const char16_t c = html.CharAt(pos);
      StreamPos next;
      char16_t fed;
      if (c < 0x80 && c != u'&') {
        fed = CVisibleChar::Fold(c);
        next = html.NextChar(pos);
      } else {
        const char32_t read = CVisibleChar::Read(html, pos, chunkEnd, &next);
        fed = read > 0xFFFF ? u'\xFFFD' : static_cast<char16_t>(read);
      }
      open = feed(fed, pos);
      pos = next;
    }
  }
  return chunkEnd;
}

void CTargetFinder::WalkChunk(const PageChunk& chunk, Searches kind, bool continuesLine) {
  const bool overlapOnly = kind == Searches::OverlapOnly;
  const int64_t length = chunk.endChar - chunk.startChar;
  std::vector<int32_t>& active = overlapOnly ? overlapActive_ : active_;
  if (!continuesLine) {
    if (overlapOnly) {
      active.clear();
      for (size_t i = 0; i < searches_.size(); ++i) {
        // A short chunk of a line may be the start of a number that runs on behind markup.
        if (searches_[i].overlapOnly && length >= searches_[i].minLength)
          active.push_back(static_cast<int32_t>(i));
      }
    }
    for (int32_t i : active) searches_[i].scanner->Reset();
    lastFedSpace_ = false;
  }
  if (active.empty()) return;
  const CKeloBrokenHTML::ByteSet* stops = &searches_[active[0]].stops;
  if (active.size() > 1) {
    if (overlapOnly) stops_ = MergedStops(active);
    stops = overlapOnly ? &stops_ : &linkableStops_;
  }
  if (continuesLine) {
    const StreamPos markupStart = page_.ToPos(page_.ChunkAt(line_[line_.size() - 2]).endChar);
    for (int32_t i : active) searches_[i].scanner->MarkTextEnd(markupStart);
  }
  // White space collapses, as a browser shows it; kept in a local through the walk.
  bool lastSpace = lastFedSpace_;
  StreamPos chunkEnd;
  if (active.size() == 1) {
    // The usual walk, with one type to look for: no loop over the searches per character.
    const int32_t i = active[0];
    TargetScanner& scanner = *searches_[i].scanner;
    chunkEnd = FeedChunk(chunk, *stops, continuesLine, [&](char16_t fed, StreamPos at) {
      if (!scanner.IsOpen() && !(fed < 256 && stops->table[fed])) return false;
      const bool space = fed == u' ';
      if (space && lastSpace) return scanner.IsOpen();
      lastSpace = space;
      scanner.Feed(fed, at);
      if (scanner.HasCandidate()) CollectMatches(i);
      return scanner.IsOpen();
    });
  } else {
    chunkEnd = FeedChunk(chunk, *stops, continuesLine, [&](char16_t fed, StreamPos at) {
      bool open = false;
      if (fed == u' ' && lastSpace) {
        for (int32_t i : active) open = open || searches_[i].scanner->IsOpen();
        return open;
      }
      lastSpace = fed == u' ';
      for (int32_t i : active) {
        TargetScanner& scanner = *searches_[i].scanner;
        if (scanner.IsOpen() || (fed < 256 && searches_[i].stops.table[fed])) {
          scanner.Feed(fed, at);
          if (scanner.HasCandidate()) CollectMatches(i);
        }
        open = open || scanner.IsOpen();
      }
      return open;
    });
  }
  lastFedSpace_ = lastSpace;
  bool anyOpen = false;
  for (int32_t i : active) anyOpen = anyOpen || searches_[i].scanner->IsOpen();
  if (!overlapOnly && anyOpen) {
    // The text may run on behind the markup that follows: the line ends when the next
    // chunk shows that it does not.
    lineOpen_ = true;
    return;
  }
  lineOpen_ = lineOpen_ && overlapOnly;
  for (int32_t i : active) {
    TargetScanner& scanner = *searches_[i].scanner;
    scanner.Flush(chunkEnd);
    if (scanner.HasCandidate()) CollectMatches(i);
  }
}

void CTargetFinder::CollectMatches(int32_t searchIndex) {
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
  labelChanges_.clear();
  while (search.config->FindNextMatch(&cursor, *search.scanner, &match.start, &match.end, &match.score,
                                      &match.region)) {
    match.startChunk = LineChunkOf(page_.ToChar(match.start), false);
    match.endChunk = LineChunkOf(page_.ToChar(match.end), true);
    if (!PassesWhitespaceTest(search.require, match)) continue;
    FoundMatch& kept = found_.emplace_back(match);
    if (search.labels->IsEmpty() || !search.labels->CanChange(kept.score, search.config->GetMinScore()))
      continue;
    kept.labelChange = LabelChange(search, kept);
    kept.score += kept.labelChange;
  }
}

int32_t CTargetFinder::LabelChange(const TargetSearch& search, const FoundMatch& match) {
  for (const auto& [start, change] : labelChanges_) {
    if (start == match.start) return change;
  }
  int32_t change = 0;
  if (!LabelFromPage(search, match, &change)) {
    change = search.labels->Adjust(TextBefore(match));
  }
  labelChanges_.emplace_back(match.start, change);
  return change;
}

bool CTargetFinder::LabelFromPage(const TargetSearch& search, const FoundMatch& match,
                                  int32_t* change) const {
  constexpr int64_t kReach = CLabelScore::kReach;
  // The same ranges as the full decode reads, one space after each, filled back to front;
  // reading stops at a digit or once the words looked at are whole.
  char16_t tail[kMostLabelChunks * (kReach + 1)];
  int64_t first = std::size(tail);
  int words = 0;
  bool inWord = false;
  enum class Read { On, Enough, Decode };
  auto take = [&](char16_t ch) {
    const LabelChar kind = ch < 0x80 ? kLabelChars[ch] : LabelChar::Decode;
    if (kind == LabelChar::Decode) return Read::Decode;
    tail[--first] = ch;
    if (kind == LabelChar::Digit) return Read::Enough;
    const bool wordChar = kind == LabelChar::Letter;
    const bool wordDone = inWord && !wordChar;
    inWord = wordChar;
    return wordDone && ++words == CLabelScore::kWordsLooked ? Read::Enough : Read::On;
  };
  Read read = Read::On;
  int count = 0;
  int64_t gathered = 0;
  int64_t to = page_.ToChar(match.start);
  for (int32_t i = match.startChunk;
       read == Read::On && i >= page_.GetFirstBodyChunk() && count < kMostLabelChunks && gathered < kReach;
       --i) {
    const PageChunk& chunk = *page_.GetChunk(i);
    if (chunk.kind == PageChunk::kContent && chunk.startChar < to) {
      const int64_t from = std::max(chunk.startChar, to - kReach);
      const int64_t end = std::min(to, chunk.endChar);
      if (count++ > 0) read = take(u' ');
      gathered += end - from;
      StreamPos at = page_.ToPos(end);
      // Nearly always within one piece: read by offset, straight from the bytes of an 8-bit page.
      const bool inPiece = at.offset >= end - from;
      const uint8_t* bytes = inPiece && !html_.IsWide() ? html_.GetPieceBytes(at.piece) : nullptr;
      for (int64_t c = end; read == Read::On && c > from; --c) {
        at = inPiece ? StreamPos{at.piece, at.offset - 1} : StepBack(at);
        read = take(bytes ? bytes[at.offset] : html_.CharAtNormalized(at));
        // "&#54", "&#x2011" and "&frac12" decode to other characters even without their ';'.
        if (read == Read::Enough && IsAsciiDigit(tail[first]) && EndsReference(at, c - 1 - from)) {
          read = Read::Decode;
        }
      }
    }
    to = std::min(to, chunk.startChar);
  }
  if (read == Read::Decode) return false;
  // A digit with no letter after it: that number stands between any label and this one.
  const bool digitFirst =
      words == 0 && !inWord && first < static_cast<int64_t>(std::size(tail)) && IsAsciiDigit(tail[first]);
  *change = digitFirst ? 0
                       : search.labels->Adjust(
                             std::u16string_view(tail + first, std::size(tail) - static_cast<size_t>(first)));
  return true;
}

bool CTargetFinder::EndsReference(StreamPos digit, int64_t room) const {
  // "&#54", "&#x2011" and "&frac12" decode to other characters even without their ';'.
  StreamPos at = digit;
  for (int64_t k = 0; k < room && k < kLongestReferenceName; ++k) {
    at = StepBack(at);
    const char16_t ch = html_.CharAtNormalized(at);
    if (ch == u'&' || ch == u'#') return true;
    if (!IsAsciiAlphanumeric(ch)) return false;
  }
  return true;
}

std::u16string_view CTargetFinder::TextBefore(const FoundMatch& match) {
  constexpr int64_t kRead = CLabelScore::kReach;
  // The ranges are found back to front and read front to back, into buffers kept for the
  // page: a label is looked for in front of nearly every number.
  std::pair<int64_t, int64_t> ranges[kMostLabelChunks];
  int count = 0;
  int64_t gathered = 0;
  int64_t to = page_.ToChar(match.start);
  for (int32_t i = match.startChunk;
       i >= page_.GetFirstBodyChunk() && count < kMostLabelChunks && gathered < kRead; --i) {
    const PageChunk& chunk = *page_.GetChunk(i);
    if (chunk.kind == PageChunk::kContent && chunk.startChar < to) {
      const int64_t from = std::max(chunk.startChar, to - kRead);
      const int64_t end = std::min(to, chunk.endChar);
      ranges[count++] = {from, end};
      gathered += end - from;
    }
    to = std::min(to, chunk.startChar);
  }
  labelText_.clear();
  for (int k = count; k-- > 0;) {
    html_.AppendDecodedText(page_.ToPos(ranges[k].first), page_.ToPos(ranges[k].second), &labelText_,
                            &labelBytes_);
    labelText_ += u' ';
  }
  return labelText_;
}

int32_t CTargetFinder::LineChunkOf(int64_t character, bool end) const {
  // Lines are a chunk or a few long: from the back, where the newest text is.
  for (size_t k = line_.size(); k-- > 1;) {
    const int64_t start = page_.GetChunk(line_[k])->startChar;
    if (end ? character > start : character >= start) return line_[k];
  }
  return line_.front();
}

CTargetFinder::Whitespace CTargetFinder::WhitespaceOf(std::u16string_view require) {
  if (require == u"both") return kSpaceAround;
  if (require == u"before") return kSpaceBefore;
  return require == u"after" ? kSpaceAfter : kSpaceNowhere;
}

bool CTargetFinder::PassesWhitespaceTest(Whitespace require, const FoundMatch& match) const {
  const StreamPos start = match.start;
  const StreamPos end = match.end;
  if (require & kSpaceBefore) {
    bool ok = page_.ToChar(start) <= page_.GetChunk(match.startChunk)->startChar;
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
  if ((require & kSpaceAfter) && !EndsCleanly(end, *page_.GetChunk(match.endChunk))) {
    if (TraceChannel::HasSink())
      TraceMessage(3, "Discarding target %S b/c no trailing whitespace.", html_.GetDecodedText(start, end));
    return false;
  }
  return true;
}

bool CTargetFinder::EndsCleanly(StreamPos end, const PageChunk& chunk) const {
  const int64_t endChar = page_.ToChar(end);
  if (html_.AtEnd(html_.Normalize(end)) || endChar >= chunk.endChar) return true;
  const StreamPos chunkEnd = page_.ToPos(chunk.endChar);
  StreamPos at = html_.Normalize(end);
  StreamPos next;
  char32_t c = CVisibleChar::Read(html_, at, chunkEnd, &next);
  if (IsSpace(static_cast<char16_t>(c)) || c == u')') return true;
  // An em dash runs on into the next words without a space ("call 218-555-0115&mdash;or reply").
  if (c == 0x2014 || (c == u'-' && html_.CharAt(at) == u'&' && IsEmDashReference(html_.GetText(at, next))))
    return true;
  // An extension glued on: "651-555-0128x9", "651-555-0128ext.12".
  if (c == u'x' || c == u'e') {
    const std::u16string rest = html_.GetDecodedText(at, std::min(html_.Advance(at, 5), chunkEnd));
    const size_t digitAt = c == u'x'                    ? 1
                           : rest.rfind(u"ext", 0) == 0 ? (rest.size() > 3 && rest[3] == u'.' ? 4 : 3)
                                                        : std::u16string::npos;
    return digitAt != std::u16string::npos && digitAt < rest.size() &&
           (IsAsciiDigit(rest[digitAt]) || rest[digitAt] == u' ');
  }
  // Punctuation that closes a sentence, a quotation or a parenthesis, then white space or
  // the end of the text; a slash may lead to a second line's digits ("0185/0186").
  const char32_t first = c;
  for (int count = 0; count < kMostTrailingPunctuation && IsClosingPunctuation(c) && c != u'&'; ++count) {
    at = next;
    if (page_.ToChar(at) >= chunk.endChar) return true;
    c = CVisibleChar::Read(html_, at, chunkEnd, &next);
    if (IsSpace(static_cast<char16_t>(c))) return true;
    if (first == u'/' && count == 0 && IsAsciiDigit(c)) return true;
  }
  return false;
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

size_t CTargetFinder::FirstTargetFrom(int64_t character) const {
  // Galloping back from the newest: the place is nearly always among the last few targets,
  // whose records are still in the cache, where a search of the whole list would visit
  // targets from all over the page. Everything from high on starts at or after the character.
  size_t high = targets_.size();
  // Matches mostly come after every target so far: one look at the newest settles it.
  if (high == 0 || targets_.back()->startChar < character) return high;
  size_t low = 0;
  for (size_t step = 1; high > 0; step *= 2) {
    const size_t probe = high > step ? high - step : 0;
    if (targets_[probe]->startChar < character) {
      low = probe + 1;
      break;
    }
    high = probe;
  }
  const auto begin = targets_.begin();
  return static_cast<size_t>(
      std::lower_bound(begin + static_cast<ptrdiff_t>(low), begin + static_cast<ptrdiff_t>(high), character,
                       [](const std::unique_ptr<CSkimmerTarget>& t, int64_t c) { return t->startChar < c; }) -
      begin);
}

HRESULT CTargetFinder::StoreTarget(const CSkimmerTargetConfig* config, const FoundMatch& found) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  const StreamPos start = found.start;
  const StreamPos end = found.end;
  const int32_t score = found.score;
  const std::u16string& region = found.region;
  PageChunk& chunk = page_.ChunkAt(found.startChunk);
  const int64_t ns = page_.ToChar(start);
  const int64_t ne = page_.ToChar(end);
  const int64_t order = nextOrder_++;
  // Targets lie in page order. Those of earlier chunks end before this one starts, and one
  // that starts further back than the longest target is long ends before the match: the
  // walk begins behind both, or a chunk holding a long list of numbers would cost the
  // square of its length.
  const int64_t reach = std::max(ns - longestTarget_, page_.GetChunk(line_.front())->startChar);
  const size_t first = FirstTargetFrom(reach);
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
    const bool split = found.endChunk != found.startChunk;
    // Read into a buffer kept for the page: the text is needed only until it is normalised.
    if (split) {
      decoded_ = VisibleText(ns, ne, found.startChunk);
    } else {
      decoded_.clear();
      html_.AppendDecodedText(start, end, &decoded_, &labelBytes_);
    }
    hr = target->SetTarget(config, start, end, ns, ne, chunk.index, score, region, decoded_);
    if (FAILED(hr)) return hr;
    target->order = order;
    target->labelChange = found.labelChange;
    if (split) target->iconChar = IconBehindClosingTags(ne, found.startChunk, found.endChunk);
  }
  insertAt = targets_.size();
  walk(true);
  longestTarget_ = std::max(longestTarget_, ne - ns);
  CSkimmerTarget* added = target.get();
  (chunk.lastTarget ? chunk.lastTarget->nextInChunk : chunk.firstTarget) = added;
  chunk.lastTarget = added;
  targets_.insert(targets_.begin() + static_cast<ptrdiff_t>(insertAt), std::move(target));
  return hr;
}

std::u16string CTargetFinder::VisibleText(int64_t startChar, int64_t endChar, int32_t firstChunk) const {
  std::u16string text;
  for (int32_t i = std::max(firstChunk, page_.GetFirstHeldChunk()); i < page_.GetChunkCount(); ++i) {
    const PageChunk& chunk = *page_.GetChunk(i);
    if (chunk.startChar >= endChar) break;
    if (chunk.kind != PageChunk::kContent || chunk.endChar <= startChar) continue;
    text += html_.GetDecodedText(page_.ToPos(std::max(startChar, chunk.startChar)),
                                 page_.ToPos(std::min(endChar, chunk.endChar)));
  }
  return text;
}

int64_t CTargetFinder::IconBehindClosingTags(int64_t endChar, int32_t startChunk, int32_t endChunk) const {
  // The elements opened within the number and still open at its end.
  int32_t open = 0;
  int64_t markupFrom = page_.GetChunk(startChunk)->endChar;
  for (int32_t i = startChunk + 1; i <= endChunk; ++i) {
    const PageChunk& chunk = *page_.GetChunk(i);
    if (chunk.kind != PageChunk::kContent) continue;
    StreamPos pos = page_.ToPos(markupFrom);
    const StreamPos to = page_.ToPos(chunk.startChar);
    while (pos < to && html_.CharAt(pos) == u'<') {
      const std::u16string name = html_.GetTagName(pos);
      const StreamPos after = html_.SkipTag(pos, name);
      if (html_.AtEnd(after)) break;
      const bool selfClosing = html_.CharAt(html_.Back(after, 2)) == u'/';
      if (!name.empty() && name[0] == u'/') {
        open = std::max(0, open - 1);
      } else if (!CHtmlTagName::IsComment(name) && !selfClosing && !Strings::EqualsNoCase(name, u"wbr")) {
        ++open;
      }
      pos = after;
    }
    markupFrom = chunk.endChar;
  }
  if (open == 0 || endChar < page_.GetChunk(endChunk)->endChar) return endChar;
  StreamPos pos = page_.ToPos(endChar);
  while (open > 0 && !html_.AtEnd(pos) && html_.CharAt(pos) == u'<' &&
         html_.CharAt(html_.NextChar(pos)) == u'/') {
    const StreamPos after = html_.SkipTag(pos);
    if (html_.AtEnd(after)) break;
    pos = after;
    --open;
  }
  return page_.ToChar(pos);
}
