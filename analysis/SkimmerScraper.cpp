/*
 * Builds a scraper from configuration XML (page-address expressions, options, and locales that
 * each hold a marker tree) and runs it on a page around one target. Scrape bumps run_ and runs
 * each locale with a cursor that starts at the target and moves backward or forward, or through
 * the title. The Match methods walk the tree, record each marker's near and far positions and
 * stamp it with run_. PullFields then walks the same tree and reads the text after each stamped
 * field, up to the next stamped marker, into bag_.
 */
#include "analysis/SkimmerScraper.h"

#include <algorithm>
#include <iterator>
#include <new>

#include "analysis/PageText.h"
#include "analysis/SkimmerScrapeContext.h"
#include "analysis/SkimmerTarget.h"
#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "core/TraceLog.h"

namespace {

// A field never needs more than a name's worth of page; longer spans are cut so that a
// marker tree that runs to the end of the page costs no more than this.
constexpr int64_t kMaxFieldSpan = 2000;
// Field text longer than this many UTF-16 units is cut after trimming.
constexpr size_t kMaxFieldText = 256;

// Counts the no-break space (0xA0) as white space too.
bool IsSpace(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f' || c == 0xA0;
}

std::u16string Trim(std::u16string_view text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && IsSpace(text[first])) ++first;
  while (last > first && IsSpace(text[last - 1])) --last;
  return std::u16string(text.substr(first, last - first));
}

// Any other value, the empty one included, makes a plain container, which fails when a child
// fails.
int32_t GroupKindOf(std::u16string_view value) {
  if (Strings::EqualsNoCase(value, u"optional")) return ScrapeMarker::kOptional;
  if (Strings::EqualsNoCase(value, u"branch")) return ScrapeMarker::kBranch;
  return ScrapeMarker::kContainer;
}

}  // namespace

HRESULT CSkimmerScraper::Restore(const KeloXML::Node& node) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // A scraper needs an address and something to look for: one part alone is none.
  const KeloXML::ChildElementRange children = node.EachChildElement();
  // The test counts child elements of any name and answers S_OK, so a node with fewer than two
  // restores nothing without an error.
  if (children.begin() == children.end() || std::next(children.begin()) == children.end()) return hr;
  try {
    // Unrecognised child names are skipped; the first failing part ends the restore, leaving the
    // parts before it in place.
    for (const KeloXML::Node& child : children) {
      if (child.NameIsNoCase(u"url")) {
        hr = RestoreURL(child);
      } else if (child.NameIsNoCase(u"pattern")) {
        hr = RestorePattern(child);
      } else if (child.NameIsNoCase(u"options")) {
        hr = RestoreOptions(child);
      }
      if (FAILED(hr)) return hr;
    }
  } catch (const std::bad_alloc&) {
    TraceAllocationFailed();
    hr = E_OUTOFMEMORY;
  }
  return hr;
}

HRESULT CSkimmerScraper::RestoreURL(const KeloXML::Node& node) {
  CKeloRegExp expression;
  if (FAILED(expression.Parse(node.Text(), CKeloRegExp::Case::Sensitive))) return E_FAIL;
  urls_.push_back(std::move(expression));
  return S_OK;
}

HRESULT CSkimmerScraper::RestorePattern(const KeloXML::Node& node) {
  // RestoreLocale answers S_OK for non-locale elements, so they are skipped.
  for (const KeloXML::Node& child : node.EachChildElement()) {
    const HRESULT hr = RestoreLocale(child);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT CSkimmerScraper::RestoreOptions(const KeloXML::Node& node) {
  for (const KeloXML::Node& child : node.EachChildElement()) {
    const HRESULT hr = options_.Set(child.Name(), child.Attribute(u"value"));
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// A type other than before, after or title is E_FAIL, which aborts Restore.
HRESULT CSkimmerScraper::RestoreLocale(const KeloXML::Node& node) {
  if (!node.NameIsNoCase(u"locale")) return S_OK;
  const std::u16string type = node.Attribute(u"type");
  ScrapeLocale locale;
  if (Strings::EqualsNoCase(type, u"before")) {
    locale.kind = ScrapeLocale::kBefore;
  } else if (Strings::EqualsNoCase(type, u"after")) {
    locale.kind = ScrapeLocale::kAfter;
  } else if (Strings::EqualsNoCase(type, u"title")) {
    locale.kind = ScrapeLocale::kTitle;
  } else {
    return E_FAIL;
  }
  // The root is a container group, so all top-level markers must match in order for the locale to
  // succeed.
  locale.root.kind = ScrapeMarker::kGroup;
  locale.root.groupKind = ScrapeMarker::kContainer;
  locale.root.value = u"container";
  for (const KeloXML::Node& child : node.EachChildElement()) {
    std::unique_ptr<ScrapeMarker> marker;
    const HRESULT hr = ParseMarker(child, 1, &marker);
    if (FAILED(hr)) return hr;
    if (marker) locale.root.children.push_back(std::move(marker));
  }
  locales_.push_back(std::move(locale));
  return S_OK;
}

HRESULT CSkimmerScraper::ParseMarker(const KeloXML::Node& node, int depth,
                                     std::unique_ptr<ScrapeMarker>* out) {
  // Checked before the name, so any element nested deeper than kMaxDepth fails, marker or not;
  // top-level markers are depth 1.
  if (depth > kMaxDepth) return E_FAIL;
  // Other elements succeed with *out left empty, which the callers skip.
  if (!node.NameIsNoCase(u"marker")) return S_OK;
  auto marker = std::make_unique<ScrapeMarker>();
  const std::u16string type = node.Attribute(u"type");
  static constexpr struct {
    std::u16string_view name;
    int32_t kind;
  } kKinds[] = {{u"const", ScrapeMarker::kConst},
                {u"field", ScrapeMarker::kField},
                {u"sep", ScrapeMarker::kSep},
                {u"group", ScrapeMarker::kGroup},
                {u"end", ScrapeMarker::kEnd}};
  // A type matching no entry leaves the kind ScrapeMarker starts with; MatchMarker matches nothing
  // for kinds it has no case for.
  for (const auto& k : kKinds) {
    if (Strings::EqualsNoCase(type, k.name)) marker->kind = k.kind;
  }
  marker->value = node.Attribute(u"value");
  if (marker->kind == ScrapeMarker::kGroup) marker->groupKind = GroupKindOf(marker->value);
  // The doubt attribute becomes the rank filed with the field's text in PullFields.
  Strings::ScanInt(node.Attribute(u"doubt"), &marker->rank);
  const std::u16string icon = node.Attribute(u"icon-location");
  if (Strings::EqualsNoCase(icon, u"before")) marker->icon = ScrapeMarker::kIconBefore;
  if (Strings::EqualsNoCase(icon, u"after")) marker->icon = ScrapeMarker::kIconAfter;
  for (const KeloXML::Node& child : node.EachChildElement()) {
    std::unique_ptr<ScrapeMarker> nested;
    const HRESULT hr = ParseMarker(child, depth + 1, &nested);
    if (FAILED(hr)) return hr;
    if (nested) marker->children.push_back(std::move(nested));
  }
  *out = std::move(marker);
  return S_OK;
}

// Only definitions are copied: run stamps and matched positions are not, and the copy's run_, bag_
// and handed_ start fresh.
std::unique_ptr<CSkimmerScraper> CSkimmerScraper::Clone() const {
  auto copy = std::make_unique<CSkimmerScraper>();
  copy->urls_ = urls_;
  copy->options_ = options_;
  copy->locales_.resize(locales_.size());
  for (size_t i = 0; i < locales_.size(); ++i) {
    copy->locales_[i].kind = locales_[i].kind;
    CopyMarker(locales_[i].root, &copy->locales_[i].root);
  }
  return copy;
}

void CSkimmerScraper::CopyMarker(const ScrapeMarker& from, ScrapeMarker* to) {
  // Restoring bounds the depth (kMaxDepth), so the recursion is bounded too.
  to->kind = from.kind;
  to->value = from.value;
  to->groupKind = from.groupKind;
  to->rank = from.rank;
  to->icon = from.icon;
  to->children.clear();
  to->children.reserve(from.children.size());
  for (const auto& child : from.children) {
    to->children.push_back(std::make_unique<ScrapeMarker>());
    CopyMarker(*child, to->children.back().get());
  }
}

bool CSkimmerScraper::IsScraperURL(std::u16string_view url) const {
  for (const CKeloRegExp& expression : urls_) {
    if (expression.Matches(url)) return true;
  }
  return false;
}

// Names compare exactly, case included; the first value of the first matching field is answered,
// and an absent option reads as empty.
std::u16string CSkimmerScraper::GetOption(std::u16string_view name) const {
  for (int32_t f = 0; f < options_.GetFieldCount(); ++f) {
    if (Strings::View(options_.GetFieldName(f)) == name) {
      return std::u16string(Strings::View(options_.GetValue(f, 0, nullptr)));
    }
  }
  return {};
}

HRESULT CSkimmerScraper::Scrape(const CPageText& page, CSkimmerTarget* target) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!target) return hr = E_POINTER;
  // Stepping through unsigned makes the wrap past INT32_MAX defined; jumping from -1 to 1 means
  // run_ never becomes 0, the value Unmark writes. Markers stamped in earlier runs differ from
  // run_ and are ignored without clearing the tree.
  run_ = static_cast<int32_t>(static_cast<uint32_t>(run_) + 1);
  if (run_ == -1) run_ = 1;
  try {
    CKeloData& bag = bag_;
    // Fields from the previous run are dropped before any locale runs.
    bag.Clear();
    for (ScrapeLocale& locale : locales_) {
      hr = RunLocale(locale, page, target, &bag);
      // Out of memory is passed on as it is; any other failure stops the remaining locales.
      if (hr == E_OUTOFMEMORY) return hr;
      if (FAILED(hr)) return hr = S_FALSE;
    }
    if (bag.GetFieldCount() > 0) {
      CKeloData& fields = handed_;
      fields.Clear();
      for (int32_t f = 0; f < bag.GetFieldCount(); ++f) {
        const std::u16string_view name = Strings::View(bag.GetFieldName(f));
        for (int32_t v = 0; v < bag.GetValueCount(f); ++v) {
          int32_t rank = 0;
          const char16_t* value = bag.GetValue(f, v, &rank);
          // The icon place goes to the target's member, not its fields; with several values the
          // last wins.
          if (name == u"icon-location") {
            target->iconLocation = Strings::View(value);
            continue;
          }
          hr = fields.Add(name, Strings::View(value), rank);
          if (FAILED(hr)) return hr;
        }
      }
      // Values keep their ranks and reach the target in one move through handed_.
      hr = target->MoveFields(&fields);
      if (FAILED(hr)) return hr;
    }
    // Set whenever every locale succeeded, even when none gathered a field.
    target->filled = true;
    // A name beside an order or case number does not make it a phone number.
    if (target->labelChange >= 0) target->score = kTargetScore;
    if (GetOption(u"discard") == u"yes") target->discarded = true;
  } catch (const std::bad_alloc&) {
    TraceAllocationFailed();
    hr = E_OUTOFMEMORY;
  }
  return hr;
}

HRESULT CSkimmerScraper::RunLocale(ScrapeLocale& locale, const CPageText& page, CSkimmerTarget* target,
                                   CKeloData* bag) {
  if (locale.kind == ScrapeLocale::kTitle) {
    CSkimmerScrapeContext context(&page.GetDecodedTitle());
    const HRESULT hr = MatchMarker(locale.root, context);
    if (FAILED(hr)) return hr;
    return PullFields(locale.root, context, bag);
  }
  // Before locales travel backward from the target's start, after locales forward from its end,
  // both from its chunk; chunks ending before startChar minus kScrapeReach are out of reach.
  const bool before = locale.kind == ScrapeLocale::kBefore;
  CSkimmerScrapeContext context(&page, before ? -1 : 1, target->chunk,
                                before ? target->startChar : target->endChar,
                                target->startChar - CPageText::kScrapeReach);
  const HRESULT hr = MatchMarker(locale.root, context);
  if (FAILED(hr)) return hr;
  return PullFields(locale.root, context, bag);
}

HRESULT CSkimmerScraper::MatchMarker(ScrapeMarker& marker, CSkimmerScrapeContext& context) {
  TraceMessage(4, "scraping marker type %d value %S", marker.kind, marker.value);
  // The start is kept so a field marker matches as an empty span at the cursor without moving it;
  // PullFields reads the field's text from there.
  const int32_t startChunk = context.Chunk();
  const int64_t start = context.Position();
  HRESULT hr = S_OK;
  switch (marker.kind) {
    case ScrapeMarker::kConst:
      hr = MatchConst(marker, context);
      break;
    case ScrapeMarker::kSep:
      hr = MatchSep(marker, context);
      break;
    case ScrapeMarker::kEnd:
      hr = MatchEnd(marker, context);
      break;
    case ScrapeMarker::kGroup:
      hr = MatchGroup(marker, context);
      break;
    case ScrapeMarker::kField:
      marker.nearPos = marker.farPos = start;
      marker.nearChunk = marker.farChunk = startChunk;
      break;
    default:
      // An unknown kind matches nothing and is no failure.
      TraceMessage(4, "scraped marker type %d value %S result %8.8x", marker.kind, marker.value, hr);
      // Returns without the run stamp, so PullFields never sees markers of unknown kind.
      return hr;
  }
  // Only success stamps the marker; a failed one keeps an older stamp that PullFields ignores.
  if (SUCCEEDED(hr)) marker.run = run_;
  TraceMessage(4, "scraped marker type %d value %S result %8.8x", marker.kind, marker.value, hr);
  return hr;
}

HRESULT CSkimmerScraper::MatchConst(ScrapeMarker& marker, CSkimmerScrapeContext& context) {
  if (marker.value.empty()) return E_FAIL;
  const int64_t length = static_cast<int64_t>(marker.value.size());
  if (context.IsTitle()) {
    const std::u16string& title = *context.Title();
    // In the title the search starts at the cursor, and the cursor moves to the match's end.
    const size_t at = title.find(marker.value, static_cast<size_t>(std::max<int64_t>(context.Position(), 0)));
    if (at == std::u16string::npos) return E_FAIL;
    marker.nearPos = static_cast<int64_t>(at);
    marker.farPos = marker.nearPos + length;
    context.MoveTo(0, marker.farPos);
    return S_OK;
  }
  const CPageText& page = *context.Page();
  const CKeloBrokenHTML& html = page.GetHTML();
  while (true) {
    const PageChunk* chunk = context.GetChunk(context.Chunk());
    if (!chunk) return E_FAIL;
    // A constant must lie before the next separator in the direction of travel; a cursor standing
    // on a separator fails at once.
    if (chunk->kind == PageChunk::kSeparator) {
      TraceMessage(4, "ScrapeMarker_Const fail: constant %S not found before separator", marker.value);
      return E_FAIL;
    }
    if (context.Direction() > 0) {
      const StreamPos hit =
          html.FindString(page.ToPos(context.Position()), page.ToPos(chunk->endChar), marker.value);
      if (!html.AtEnd(hit)) {
        marker.nearPos = page.ToChar(hit);
        marker.farPos = marker.nearPos + length;
        marker.nearChunk = marker.farChunk = context.Chunk();
        context.MoveTo(context.Chunk(), marker.farPos);
        // A match reaching the chunk's end moves on to the next chunk; if there is none the cursor
        // stays at the match end.
        if (marker.farPos >= chunk->endChar) context.NextChunk();
        return S_OK;
      }
    } else {
      const StreamPos hit =
          html.FindStringBackward(page.ToPos(context.Position()), page.ToPos(chunk->startChar), marker.value);
      if (!html.AtEnd(hit)) {
        // Backward the hit is the match's start, which is its far side: a five-character constant
        // found at 120 gives farPos 120, nearPos 125, and the cursor moves to 120.
        marker.farPos = page.ToChar(hit);
        marker.nearPos = marker.farPos + length;
        marker.nearChunk = marker.farChunk = context.Chunk();
        context.MoveTo(context.Chunk(), marker.farPos);
        if (marker.farPos <= chunk->startChar) context.NextChunk();
        return S_OK;
      }
    }
    // Not found in this chunk: the search goes on in the next, or fails at the last within reach.
    if (FAILED(context.NextChunk())) return E_FAIL;
  }
}

HRESULT CSkimmerScraper::MatchSep(ScrapeMarker& marker, CSkimmerScrapeContext& context) {
  if (context.IsTitle()) return E_FAIL;
  // A cursor mid-chunk steps to the next chunk first, so the chunk it stands in is never taken as
  // the separator.
  if (!context.AtChunkStart() && FAILED(context.NextChunk())) return E_FAIL;
  while (true) {
    const PageChunk* chunk = context.GetChunk(context.Chunk());
    if (!chunk) return E_FAIL;
    // Content chunks are skipped, but only the first separator found is compared: one with another
    // tag fails rather than being passed over.
    if (chunk->kind == PageChunk::kSeparator) break;
    if (FAILED(context.NextChunk())) return E_FAIL;
  }
  const PageChunk* chunk = context.GetChunk(context.Chunk());
  if (!Strings::EqualsNoCase(chunk->Tag(), marker.value)) {
    TraceMessage(4, "ScrapeMarker_Sep fail: found sep %S which isn't %S", chunk->Tag(), marker.value);
    return E_FAIL;
  }
  const bool forward = context.Direction() > 0;
  marker.nearPos = forward ? chunk->startChar : chunk->endChar;
  marker.farPos = forward ? chunk->endChar : chunk->startChar;
  marker.nearChunk = marker.farChunk = context.Chunk();
  context.MoveTo(context.Chunk(), marker.farPos);
  // At the last chunk the cursor stays at its far edge; the next move fails there.
  context.NextChunk();
  return S_OK;
}

HRESULT CSkimmerScraper::MatchEnd(ScrapeMarker& marker, CSkimmerScrapeContext& context) {
  if (context.IsTitle()) {
    marker.nearPos = marker.farPos = static_cast<int64_t>(context.Title()->size());
    context.MoveTo(0, marker.farPos);
    return S_OK;
  }
  const int32_t count = context.ChunkCount();
  if (count == 0) return E_FAIL;
  // Backward the end is the first chunk within reach, not chunk 0; forward it is the page's last
  // chunk.
  const int32_t last = context.Direction() > 0 ? count - 1 : context.FirstChunk();
  const PageChunk* chunk = context.GetChunk(last);
  if (!chunk) return E_FAIL;
  marker.nearPos = marker.farPos = context.Direction() > 0 ? chunk->endChar : chunk->startChar;
  marker.nearChunk = marker.farChunk = last;
  context.MoveTo(last, marker.farPos);
  return S_OK;
}

void CSkimmerScraper::Unmark(ScrapeMarker& marker) {
  // Only stamps of the current run are cleared, so a failed alternative's partly matched children
  // stop counting for PullFields.
  if (marker.run == run_) marker.run = 0;
  for (auto& child : marker.children) Unmark(*child);
}

HRESULT CSkimmerScraper::MatchGroup(ScrapeMarker& marker, CSkimmerScrapeContext& context) {
  const int32_t startChunk = context.Chunk();
  const int64_t start = context.Position();
  // A group starts as an empty span at the cursor, which an optional group keeps when it fails.
  marker.nearPos = marker.farPos = start;
  marker.nearChunk = marker.farChunk = startChunk;
  if (marker.groupKind == ScrapeMarker::kBranch) {
    for (auto& child : marker.children) {
      // Each alternative starts from the same place; the first that matches gives the group its
      // span.
      context.MoveTo(startChunk, start);
      const HRESULT hr = MatchMarker(*child, context);
      if (hr == E_OUTOFMEMORY) return hr;
      if (SUCCEEDED(hr)) {
        marker.nearPos = child->nearPos;
        marker.nearChunk = child->nearChunk;
        marker.farPos = child->farPos;
        marker.farChunk = child->farChunk;
        return S_OK;
      }
      Unmark(*child);
    }
    context.MoveTo(startChunk, start);
    return E_FAIL;
  }
  bool first = true;
  for (auto& child : marker.children) {
    const HRESULT hr = MatchMarker(*child, context);
    if (hr == E_OUTOFMEMORY) return hr;
    if (FAILED(hr)) {
      // A failing container passes the failure up without unmarking or restoring the cursor; an
      // enclosing branch or optional group does that.
      if (marker.groupKind != ScrapeMarker::kOptional) return hr;
      for (auto& c : marker.children) Unmark(*c);
      context.MoveTo(startChunk, start);
      marker.nearPos = marker.farPos = start;
      marker.nearChunk = marker.farChunk = startChunk;
      return S_OK;
    }
    // The span runs from the first child's near side to the last child's far side.
    if (first) {
      marker.nearPos = child->nearPos;
      marker.nearChunk = child->nearChunk;
      first = false;
    }
    marker.farPos = child->farPos;
    marker.farChunk = child->farChunk;
  }
  return S_OK;
}

namespace {

// The markers of a tree in walk order, a group before its children.
void Flatten(ScrapeMarker& marker, std::vector<ScrapeMarker*>* out) {
  out->push_back(&marker);
  for (auto& child : marker.children) Flatten(*child, out);
}

std::u16string IconText(const CPageText& page, int64_t character) {
  const StreamPos pos = page.ToPos(character);
  return Strings::FromInt(pos.piece) + u":" + Strings::FromInt(pos.offset);
}

}  // namespace

HRESULT CSkimmerScraper::PullFields(ScrapeMarker& root, const CSkimmerScrapeContext& context,
                                    CKeloData* bag) {
  std::vector<ScrapeMarker*> walk;
  Flatten(root, &walk);
  ScrapeMarker* pending = nullptr;
  for (ScrapeMarker* marker : walk) {
    // Markers not stamped by this run, whether failed or inside a failed optional group or
    // alternative, are passed over.
    if (marker->run != run_) continue;
    // The next stamped marker after a field, of any kind, closes it: the field's text lies between
    // their near positions.
    if (pending && marker != pending) {
      // Forward, a field at 100 closed by a marker at 5000 reads 100 to 2100; backward, one at
      // 5000 closed at 100 reads 3000 to 5000.
      int64_t from = std::min(pending->nearPos, marker->nearPos);
      int64_t to = std::max(pending->nearPos, marker->nearPos);
      // Going backward the field ends at its own place and reaches back.
      if (context.Direction() < 0)
        from = std::max(from, to - kMaxFieldSpan);
      else
        to = std::min(to, from + kMaxFieldSpan);
      std::u16string text;
      int64_t first = from;
      int64_t last = to;
      if (context.IsTitle()) {
        const std::u16string& title = *context.Title();
        // Bounds are clamped to the title, so a span past its end reads short or empty.
        const size_t a = static_cast<size_t>(std::clamp<int64_t>(from, 0, title.size()));
        const size_t b = static_cast<size_t>(std::clamp<int64_t>(to, 0, title.size()));
        text = Trim(std::u16string_view(title).substr(a, b - a));
      } else {
        const CPageText& page = *context.Page();
        const CKeloBrokenHTML& html = page.GetHTML();
        // The text of the content chunks in range, in reading order; markup between them
        // is left out and a separator reads as a space.
        const int32_t lowChunk = std::min(pending->nearChunk, marker->nearChunk);
        const int32_t highChunk = std::max(pending->nearChunk, marker->nearChunk);
        // Chunks between the two markers' near chunks are each clipped to the span; first becomes
        // the first non-space character found, last one past the final non-space character.
        bool firstFound = false;
        for (int32_t c = lowChunk; c <= highChunk; ++c) {
          const PageChunk* chunk = page.GetChunk(c);
          if (!chunk) break;
          if (chunk->kind == PageChunk::kSeparator) {
            // Leading separators add nothing; several in a row add a space each, and Trim removes
            // any at the end.
            if (!text.empty()) text.push_back(u' ');
            continue;
          }
          const int64_t a = std::max(from, chunk->startChar);
          const int64_t b = std::min(to, chunk->endChar);
          if (a >= b) continue;
          for (int64_t p = a; p < b; ++p) {
            if (IsSpace(html.CharAt(page.ToPos(p)))) continue;
            if (!firstFound) first = p;
            firstFound = true;
            break;
          }
          for (int64_t p = b; p > a; --p) {
            if (IsSpace(html.CharAt(page.ToPos(p - 1)))) continue;
            last = p;
            break;
          }
          text += html.GetDecodedText(page.ToPos(a), page.ToPos(b));
        }
        text = Trim(text);
        // A field's own icon lies before its first or after its last non-space character, and only
        // when it read any.
        if (pending->icon != ScrapeMarker::kIconNone && firstFound) {
          const int64_t at = pending->icon == ScrapeMarker::kIconBefore ? first : last;
          HRESULT hr = bag->Set(u"icon-location", IconText(page, at));
          if (FAILED(hr)) return hr;
        }
      }
      if (text.size() > kMaxFieldText) text.resize(kMaxFieldText);
      // An empty field adds nothing to the bag.
      if (!text.empty()) {
        const HRESULT hr = bag->Add(pending->value, text, pending->rank);
        if (FAILED(hr)) return hr;
      }
      pending = nullptr;
    }
    if (marker->kind == ScrapeMarker::kField) {
      // A field is read only when a later stamped marker closes it; one still pending at the end
      // of the walk adds nothing.
      pending = marker;
      continue;
    }
    // Other markers place the icon at the low or high end of their span; title positions are no
    // stream places, so title locales set none.
    if (marker->icon != ScrapeMarker::kIconNone && !context.IsTitle()) {
      const int64_t low = std::min(marker->nearPos, marker->farPos);
      const int64_t high = std::max(marker->nearPos, marker->farPos);
      const HRESULT hr =
          bag->Set(u"icon-location",
                   IconText(*context.Page(), marker->icon == ScrapeMarker::kIconBefore ? low : high));
      if (FAILED(hr)) return hr;
    }
  }
  return S_OK;
}
