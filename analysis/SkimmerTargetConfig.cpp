/*
 * Restores one target configuration from a "target" XML element and answers questions about it
 * while a page is read. Restore clears the state, takes the type, then finds the first child of
 * each section kind and restores the sections in a fixed order (options, patterns, scrapers, white
 * list, black list), stopping at the first failure; the minimum score comes last. With a cache,
 * options with their label scores, the patterns chosen for a set of regions, and restored patterns
 * and scrapers are looked up first and kept after a fresh restore. SetOption keeps
 * targetFieldName_ and labels_ in step with the options, and FindNextMatch walks the patterns with
 * a caller-held cursor.
 */
#include "analysis/SkimmerTargetConfig.h"

#include <iterator>
#include <new>

#include "analysis/KeloRegExp.h"
#include "analysis/LabelScore.h"
#include "analysis/SkimmerConfig.h"
#include "analysis/SkimmerConfigCache.h"
#include "analysis/SkimmerScraper.h"
#include "analysis/TargetScanner.h"
#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "core/TraceLog.h"

namespace {

// Mirrored into targetFieldName_ whenever the options change, so readers need not look it up among
// the options.
constexpr std::u16string_view kTargetFieldName = u"target-field-name";

}  // namespace

CSkimmerTargetConfig::CSkimmerTargetConfig(CSkimmerConfig* owner) : owner_(owner) {}

CSkimmerTargetConfig::~CSkimmerTargetConfig() = default;

// Leaves type_ and minScore_ as they are; Restore clears the type itself and sets the score again.
void CSkimmerTargetConfig::RemoveAll() {
  options_.Clear();
  targetFieldName_.clear();
  labels_.reset();
  patterns_.clear();
  scrapers_.clear();
  whitelist_.clear();
  blacklist_.clear();
}

HRESULT CSkimmerTargetConfig::Restore(const KeloXML::Node& node, std::u16string_view pageUrl,
                                      CSkimmerConfigCache* cache) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  // Cleared before the checks, so a Restore that fails leaves no sections from an earlier one.
  RemoveAll();
  type_.clear();
  if (!node || !node.HasAttribute(u"type")) return hr = E_FAIL;
  try {
    type_ = node.Attribute(u"type");
    hr = RestoreSections(node, pageUrl, cache);
    if (FAILED(hr)) return hr;
  } catch (const std::bad_alloc&) {
    TraceAllocationFailed();
    return hr = E_OUTOFMEMORY;
  }
  // Reached only when every section succeeded; a failure keeps the previous minimum score. With no
  // owner, type "vcal" takes kDefaultMinScoreVCal and every other type kDefaultMinScore.
  minScore_ =
      owner_ ? owner_->GetMinScore(type_)
             : (type_ == u"vcal" ? CSkimmerConfig::kDefaultMinScoreVCal : CSkimmerConfig::kDefaultMinScore);
  return hr;
}

HRESULT CSkimmerTargetConfig::RestoreSections(const KeloXML::Node& node, std::u16string_view pageUrl,
                                              CSkimmerConfigCache* cache) {
  static constexpr struct {
    const char16_t* name;
    Section section;
  } kSections[] = {{u"options", Section::Options},
                   {u"patterns", Section::Patterns},
                   {u"scrapers", Section::Scrapers},
                   {u"whitelist", Section::Whitelist},
                   {u"blacklist", Section::Blacklist}};
  // The first element of each section, found in one walk; the sections are read in the
  // order above, whatever the document's.
  KeloXML::Node firsts[std::size(kSections)];
  for (const KeloXML::Node& child : node.EachChildElement()) {
    for (size_t i = 0; i < std::size(kSections); ++i) {
      // Only the first element of each name counts: with two "patterns" children, the second is
      // never read.
      if (!firsts[i] && child.NameIs(kSections[i].name)) firsts[i] = child;
    }
  }
  HRESULT hr = S_OK;
  for (size_t i = 0; i < std::size(kSections); ++i) {
    if (!firsts[i]) continue;
    hr = RestoreSection(kSections[i].section, firsts[i], pageUrl, cache);
    if (FAILED(hr)) return hr;
  }
  return hr;
}

HRESULT CSkimmerTargetConfig::RestoreSection(Section section, const KeloXML::Node& node,
                                             std::u16string_view pageUrl, CSkimmerConfigCache* cache) {
  switch (section) {
    case Section::Options:
      return RestoreOptions(node, cache);
    case Section::Patterns:
      return RestorePatterns(node, cache);
    case Section::Scrapers:
      return RestoreScrapers(node, pageUrl, cache);
    case Section::Whitelist:
      return RestoreWhitelist(node);
    case Section::Blacklist:
      return RestoreBlacklist(node);
  }
  // Not reached for the five listed sections.
  return S_OK;
}

HRESULT CSkimmerTargetConfig::RestoreOptions(const KeloXML::Node& node, CSkimmerConfigCache* cache) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  // Options restored onto none are those of the element alone, and the same on every page.
  const bool fresh = options_.GetFieldCount() == 0;
  // A cached result holds the element's options alone, so it is looked up and kept only when
  // nothing was set before.
  const auto kept = fresh && cache ? cache->FindOptions(node) : nullptr;
  try {
    if (kept) {
      options_ = kept->options;
      labels_ = kept->labels;
      // Read again because the view GetOption returns points into the options just replaced.
      targetFieldName_ = GetOption(kTargetFieldName);
      return hr;
    }
    for (const KeloXML::Node& child : node.EachChildElement()) {
      hr = options_.Set(child.Name(), child.Attribute(u"value"));
      // A failing Set ends the loop; the options already set still yield the field name and
      // labels, but the result is not kept in the cache.
      if (FAILED(hr)) break;
    }
    targetFieldName_ = GetOption(kTargetFieldName);
    // Through the cache, targets with the same options share one label score.
    labels_ = cache ? cache->GetLabelScore(*this) : CLabelScore::Make(*this);
    if (fresh && cache && SUCCEEDED(hr)) {
      cache->KeepOptions(node, std::make_shared<const CSkimmerConfigCache::RestoredOptions>(
                                   CSkimmerConfigCache::RestoredOptions{options_, labels_}));
    }
  } catch (const std::bad_alloc&) {
    TraceAllocationFailed();
    hr = E_OUTOFMEMORY;
  }
  return hr;
}

// Whole codes only: "in" (India) is no part of "intl". A pattern of no region always loads.
bool CSkimmerTargetConfig::IsRegionChosen(std::u16string_view regions, std::u16string_view region) {
  if (region.empty()) return true;
  // After a hit that is not a whole code, the search resumes one character past it. With regions
  // "intl,in" and region "in", the hit at 0 is followed by 't' and rejected; the hit at 5 follows
  // ',' and ends the string, so the region is chosen.
  for (size_t at = 0; (at = regions.find(region, at)) != std::u16string_view::npos; ++at) {
    const size_t end = at + region.size();
    auto isSeparator = [](char16_t c) { return c == u',' || c == u';' || c == u' '; };
    if ((at == 0 || isSeparator(regions[at - 1])) && (end == regions.size() || isSeparator(regions[end])))
      return true;
  }
  return false;
}

HRESULT CSkimmerTargetConfig::RestorePatterns(const KeloXML::Node& node, CSkimmerConfigCache* cache) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  // The setting is read for every page, so a change of regions applies to the next one.
  const std::u16string regions = owner_ ? owner_->GetRegions() : std::u16string(u"us");
  if (cache) {
    if (const auto chosen = cache->FindChosenPatterns(node, regions)) {
      try {
        patterns_.insert(patterns_.end(), chosen->patterns.begin(), chosen->patterns.end());
      } catch (const std::bad_alloc&) {
        TraceAllocationFailed();
        return hr = E_OUTOFMEMORY;
      }
      // The kept result replays an earlier failure too, together with the patterns added before
      // it.
      return hr = chosen->hr;
    }
  }
  // The list may already hold patterns from earlier calls or AddPattern; only those added from
  // here on belong to this element.
  const size_t before = patterns_.size();
  hr = RestoreChosenPatterns(node, regions, cache);
  // An out-of-memory result is not kept, so a later page restores the patterns again.
  if (cache && hr != E_OUTOFMEMORY) {
    try {
      auto chosen = std::make_shared<CSkimmerConfigCache::ChosenPatterns>();
      chosen->hr = hr;
      chosen->patterns.assign(patterns_.begin() + static_cast<std::ptrdiff_t>(before), patterns_.end());
      cache->KeepChosenPatterns(node, regions, std::move(chosen));
    } catch (const std::bad_alloc&) {
      TraceAllocationFailed();  // the next page chooses them again
    }
  }
  return hr;
}

HRESULT CSkimmerTargetConfig::RestoreChosenPatterns(const KeloXML::Node& node, std::u16string_view regions,
                                                    CSkimmerConfigCache* cache) {
  std::shared_ptr<const std::vector<PatternElement>> cached;
  std::vector<PatternElement> listed;
  HRESULT hr =
      cache ? cache->GetPatternElements(node, &cached) : CSkimmerPattern::ListElements(node, &listed);
  if (FAILED(hr)) return hr;
  // Exactly one of the two lists was filled, depending on whether a cache was given.
  for (const PatternElement& listing : cached ? *cached : listed) {
    if (!IsRegionChosen(regions, listing.region)) continue;
    std::shared_ptr<const CSkimmerPattern> pattern;
    hr = RestorePattern(listing.element, cache, &pattern);
    if (FAILED(hr)) return hr;
    hr = AddPattern(std::move(pattern));
    if (FAILED(hr)) return hr;
  }
  return hr;
}

HRESULT CSkimmerTargetConfig::RestorePattern(const KeloXML::Node& node, CSkimmerConfigCache* cache,
                                             std::shared_ptr<const CSkimmerPattern>* pattern) {
  // Through the cache, one restored pattern is shared by every target that uses the element.
  if (cache) return cache->GetPattern(node, pattern);
  auto restored = std::make_shared<CSkimmerPattern>();
  const HRESULT hr = restored->Restore(node);
  if (SUCCEEDED(hr)) *pattern = std::move(restored);
  return hr;
}

HRESULT CSkimmerTargetConfig::RestoreScrapers(const KeloXML::Node& node, std::u16string_view pageUrl,
                                              CSkimmerConfigCache* cache) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  for (const KeloXML::Node& child : node.EachChildElement()) {
    std::unique_ptr<CSkimmerScraper> scraper;
    hr = RestoreScraper(child, pageUrl, cache, &scraper);
    if (FAILED(hr)) return hr;
    // A null scraper is one that does not apply to this page and is skipped; scrapers added before
    // a failure stay.
    if (scraper) scrapers_.push_back(std::move(scraper));
  }
  return hr;
}

HRESULT CSkimmerTargetConfig::RestoreScraper(const KeloXML::Node& node, std::u16string_view pageUrl,
                                             CSkimmerConfigCache* cache,
                                             std::unique_ptr<CSkimmerScraper>* scraper) {
  if (!cache) {
    auto restored = std::make_unique<CSkimmerScraper>();
    const HRESULT hr = restored->Restore(node);
    // Without a cache, each scraper is restored anew and kept only when it applies to pageUrl.
    if (SUCCEEDED(hr) && restored->IsScraperURL(pageUrl)) *scraper = std::move(restored);
    return hr;
  }
  std::shared_ptr<const CSkimmerScraper> restored;
  const HRESULT hr = cache->GetScraper(node, &restored);
  // Only the scrapers the page keeps are worth a clone.
  if (SUCCEEDED(hr) && restored->IsScraperURL(pageUrl)) *scraper = restored->Clone();
  return hr;
}

HRESULT CSkimmerTargetConfig::RestoreList(const KeloXML::Node& node, std::vector<std::u16string>* list) {
  for (const KeloXML::Node& child : node.EachChildElement()) {
    // Only "url" children count; their text is used as a regular expression by IsListed.
    if (child.NameIs(u"url")) list->push_back(child.Text());
  }
  return S_OK;
}

HRESULT CSkimmerTargetConfig::RestoreWhitelist(const KeloXML::Node& node) {
  return RestoreList(node, &whitelist_);
}
HRESULT CSkimmerTargetConfig::RestoreBlacklist(const KeloXML::Node& node) {
  return RestoreList(node, &blacklist_);
}

HRESULT CSkimmerTargetConfig::AddPattern(std::shared_ptr<const CSkimmerPattern> pattern) {
  // A null pattern is refused, so patterns_ never holds null and FindNextMatch may dereference
  // every entry.
  if (!pattern) return E_POINTER;
  try {
    patterns_.push_back(std::move(pattern));
  } catch (const std::bad_alloc&) {
    TraceAllocationFailed();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

std::u16string_view CSkimmerTargetConfig::GetOption(std::u16string_view name) const {
  return options_.ViewValue(name);
}

HRESULT CSkimmerTargetConfig::SetOption(std::u16string_view name, std::u16string_view value) {
  const HRESULT hr = options_.Set(name, value);
  if (FAILED(hr)) return hr;
  try {
    // Set the option first, then read it back, so the field name copies the stored value.
    if (name == kTargetFieldName) targetFieldName_ = GetOption(kTargetFieldName);
    if (!name.starts_with(u"label-")) return hr;
    // Any "label-" option rebuilds the label score from all options, outside the cache, so it is
    // no longer shared.
    labels_ = CLabelScore::Make(*this);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return hr;
}

const std::shared_ptr<const CLabelScore>& CSkimmerTargetConfig::GetLabelScore() const {
  // An empty score shared by every target without labels, so callers always get a non-null
  // pointer.
  static const std::shared_ptr<const CLabelScore> kNone = std::make_shared<const CLabelScore>();
  return labels_ ? labels_ : kNone;
}

HRESULT CSkimmerTargetConfig::IsListed(const std::vector<std::u16string>& list, const char16_t* url,
                                       bool* listed) {
  if (!url || !listed) return E_POINTER;
  *listed = false;
  for (const std::u16string& expression : list) {
    CKeloRegExp regexp;
    // Each expression is parsed on every call; one that does not parse ends the check with E_FAIL,
    // even if a later one would match.
    if (FAILED(regexp.Parse(expression, CKeloRegExp::Case::Sensitive))) return E_FAIL;
    if (regexp.Matches(Strings::View(url))) {
      *listed = true;
      return S_OK;
    }
  }
  return S_OK;
}

HRESULT CSkimmerTargetConfig::GetIsWhitelisted(const char16_t* url, bool* listed) const {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  return hr = IsListed(whitelist_, url, listed);
}

HRESULT CSkimmerTargetConfig::GetIsBlacklisted(const char16_t* url, bool* listed) const {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  return hr = IsListed(blacklist_, url, listed);
}

bool CSkimmerTargetConfig::AppliesTo(const char16_t* url) const {
  // With no black list, the white list is not consulted.
  if (blacklist_.empty()) return true;
  // A null address is checked as the empty string.
  const char16_t* address = url ? url : u"";
  bool white = false;
  bool black = false;
  // The white list wins: an address on both lists is admitted.
  if (SUCCEEDED(GetIsWhitelisted(address, &white)) && white) return true;
  return !(SUCCEEDED(GetIsBlacklisted(address, &black)) && black);
}

bool CSkimmerTargetConfig::FindNextMatch(MatchCursor* cursor, const TargetScanner& scanner, StreamPos* start,
                                         StreamPos* end, int32_t* score, std::u16string* region) const {
  if (!cursor || !start || !end || !score) return false;
  // The cursor's pattern index selects an entry of patterns_; a negative or past-the-end index
  // means nothing is left.
  while (cursor->pattern >= 0 && cursor->pattern < static_cast<int32_t>(patterns_.size())) {
    const CSkimmerPattern& pattern = *patterns_[cursor->pattern];
    // Match advances the cursor within the pattern; anything other than S_OK moves on to the next
    // pattern.
    if (pattern.Match(cursor, scanner, start, end, score) == S_OK) {
      if (region) *region = pattern.GetRegion();
      return true;
    }
    // Moving on resets the description and offset, so the next pattern starts from its first
    // description.
    ++cursor->pattern;
    cursor->description = 0;
    cursor->offset = 0;
  }
  return false;
}
