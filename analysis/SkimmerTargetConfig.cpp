#include "analysis/SkimmerTargetConfig.h"

#include <new>

#include "analysis/KeloRegExp.h"
#include "analysis/SkimmerConfig.h"
#include "analysis/SkimmerScraper.h"
#include "analysis/TargetScanner.h"
#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "core/TraceLog.h"

CSkimmerTargetConfig::CSkimmerTargetConfig(CSkimmerConfig* owner) : owner_(owner) {}

CSkimmerTargetConfig::~CSkimmerTargetConfig() = default;

void CSkimmerTargetConfig::RemoveAll() {
  options_.Clear();
  patterns_.clear();
  scrapers_.clear();
  whitelist_.clear();
  blacklist_.clear();
}

HRESULT CSkimmerTargetConfig::Restore(const KeloXML::Node& node, std::u16string_view pageUrl) {
  HRESULT hr = S_OK;
  CTraceFrame frame("CSkimmerTargetConfig::Restore", &hr, this);
  RemoveAll();
  type_.clear();
  if (!node || !node.HasAttribute(u"type")) return hr = E_FAIL;
  try {
    type_ = node.Attribute(u"type");
    const struct Section {
      const char16_t* name;
      HRESULT (CSkimmerTargetConfig::*restore)(const KeloXML::Node&);
    } sections[] = {{u"options", &CSkimmerTargetConfig::RestoreOptions},
                    {u"patterns", &CSkimmerTargetConfig::RestorePatterns},
                    {u"scrapers", nullptr},
                    {u"whitelist", &CSkimmerTargetConfig::RestoreWhitelist},
                    {u"blacklist", &CSkimmerTargetConfig::RestoreBlacklist}};
    for (const Section& section : sections) {
      KeloXML::Node child;
      bool found = false;
      if (FAILED(KeloXML::FindChildNode(node, section.name, &child, &found)) || !found) continue;
      hr = section.restore ? (this->*section.restore)(child) : RestoreScrapers(child, pageUrl);
      if (FAILED(hr)) return hr;
    }
  } catch (const std::bad_alloc&) {
    TraceAllocationFailed();
    return hr = E_OUTOFMEMORY;
  }
  minScore_ =
      owner_ ? owner_->GetMinScore(type_)
             : (type_ == u"vcal" ? CSkimmerConfig::kDefaultMinScoreVCal : CSkimmerConfig::kDefaultMinScore);
  return hr;
}

HRESULT CSkimmerTargetConfig::RestoreOptions(const KeloXML::Node& node) {
  HRESULT hr = S_OK;
  CTraceFrame frame("CSkimmerTargetConfig::RestoreOptions", &hr, this, CTraceFrame::Quiet::Yes);
  for (const KeloXML::Node& child : node.ChildElements()) {
    hr = options_.Set(child.Name(), child.Attribute(u"value"));
    if (FAILED(hr)) return hr;
  }
  return hr;
}

HRESULT CSkimmerTargetConfig::RestorePatterns(const KeloXML::Node& node) {
  HRESULT hr = S_OK;
  CTraceFrame frame("CSkimmerTargetConfig::RestorePatterns", &hr, this, CTraceFrame::Quiet::Yes);
  const std::u16string regions = owner_ ? owner_->GetRegions() : std::u16string(u"us");
  for (const KeloXML::Node& child : node.ChildElements()) {
    if (child.Name() != u"pattern") continue;
    if (child.HasAttribute(u"reg") && regions.find(child.Attribute(u"reg")) == std::u16string::npos) continue;
    auto pattern = std::make_unique<CSkimmerPattern>();
    hr = pattern->Restore(child);
    if (FAILED(hr)) return hr;
    hr = AddPattern(std::move(pattern));
    if (FAILED(hr)) return hr;
  }
  return hr;
}

HRESULT CSkimmerTargetConfig::RestoreScrapers(const KeloXML::Node& node, std::u16string_view pageUrl) {
  HRESULT hr = S_OK;
  CTraceFrame frame("CSkimmerTargetConfig::RestoreScrapers", &hr, this, CTraceFrame::Quiet::Yes);
  for (const KeloXML::Node& child : node.ChildElements()) {
    auto scraper = std::make_unique<CSkimmerScraper>();
    hr = scraper->Restore(child);
    if (FAILED(hr)) return hr;
    if (!scraper->IsScraperURL(pageUrl)) continue;
    scrapers_.push_back(std::move(scraper));
  }
  return hr;
}

HRESULT CSkimmerTargetConfig::RestoreList(const KeloXML::Node& node, std::vector<std::u16string>* list) {
  for (const KeloXML::Node& child : node.ChildElements()) {
    if (child.Name() == u"url") list->push_back(child.Text());
  }
  return S_OK;
}

HRESULT CSkimmerTargetConfig::RestoreWhitelist(const KeloXML::Node& node) {
  return RestoreList(node, &whitelist_);
}
HRESULT CSkimmerTargetConfig::RestoreBlacklist(const KeloXML::Node& node) {
  return RestoreList(node, &blacklist_);
}

HRESULT CSkimmerTargetConfig::AddPattern(std::unique_ptr<CSkimmerPattern> pattern) {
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
  return options_.Set(name, value);
}

HRESULT CSkimmerTargetConfig::IsListed(const std::vector<std::u16string>& list, const char16_t* url,
                                       bool* listed) {
  if (!url || !listed) return E_POINTER;
  *listed = false;
  for (const std::u16string& expression : list) {
    CKeloRegExp regexp;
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
  CTraceFrame frame("CSkimmerTargetConfig::GetIsWhitelisted", &hr, this, CTraceFrame::Quiet::Yes);
  return hr = IsListed(whitelist_, url, listed);
}

HRESULT CSkimmerTargetConfig::GetIsBlacklisted(const char16_t* url, bool* listed) const {
  HRESULT hr = S_OK;
  CTraceFrame frame("CSkimmerTargetConfig::GetIsBlacklisted", &hr, this, CTraceFrame::Quiet::Yes);
  return hr = IsListed(blacklist_, url, listed);
}

bool CSkimmerTargetConfig::AppliesTo(const char16_t* url) const {
  if (blacklist_.empty()) return true;
  const char16_t* address = url ? url : u"";
  bool white = false;
  bool black = false;
  if (SUCCEEDED(GetIsWhitelisted(address, &white)) && white) return true;
  return !(SUCCEEDED(GetIsBlacklisted(address, &black)) && black);
}

bool CSkimmerTargetConfig::FindNextMatch(MatchCursor* cursor, const TargetScanner& scanner, StreamPos* start,
                                         StreamPos* end, int32_t* score, std::u16string* region) const {
  if (!cursor || !start || !end || !score) return false;
  while (cursor->pattern >= 0 && cursor->pattern < static_cast<int32_t>(patterns_.size())) {
    const CSkimmerPattern& pattern = *patterns_[cursor->pattern];
    if (pattern.Match(cursor, scanner, start, end, score) == S_OK) {
      if (region) *region = pattern.GetRegion();
      return true;
    }
    ++cursor->pattern;
    cursor->description = 0;
    cursor->offset = 0;
  }
  return false;
}
