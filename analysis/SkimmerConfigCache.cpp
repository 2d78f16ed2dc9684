/*
 * Every lookup takes the one lock and finds its entry by XML node, or by label-score options; on a
 * miss it builds the value and stores it, so later pages share one object. Get, GetPatternElements
 * and GetLabelScore build under the lock themselves. The Find/Keep pairs leave building to the
 * caller, who finds null, builds, then keeps. Allocation failures caught here are traced and never
 * stored, so the next ask builds again.
 */
#include "analysis/SkimmerConfigCache.h"

#include <new>

#include "core/TraceLog.h"

// Restoring runs while the lock is held, so two pages asking for one element at once restore it
// only once. A failed restore keeps its HRESULT with a null object, so each later ask gets that
// error and a null pointer.
template <typename T>
HRESULT CSkimmerConfigCache::Get(Map<T>* map, const KeloXML::Node& element, std::shared_ptr<const T>* out) {
  if (!out) return E_POINTER;
  out->reset();
  try {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = map->find(element);
    if (found != map->end()) {
      *out = found->second.made;
      return found->second.hr;
    }
    auto made = std::make_shared<T>();
    const HRESULT hr = made->Restore(element);
    if (hr == E_OUTOFMEMORY) return hr;
    Restored<T>& kept = (*map)[element];
    kept.hr = hr;
    if (SUCCEEDED(hr)) kept.made = std::move(made);
    *out = kept.made;
    return hr;
  } catch (const std::bad_alloc&) {
    TraceAllocationFailed();
    return E_OUTOFMEMORY;
  }
}

HRESULT CSkimmerConfigCache::GetPatternElements(
    const KeloXML::Node& patterns, std::shared_ptr<const std::vector<PatternElement>>* elements) {
  if (!elements) return E_POINTER;
  elements->reset();
  try {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = patternLists_.find(patterns);
    if (found != patternLists_.end()) {
      *elements = found->second;
      return S_OK;
    }
    auto listed = std::make_shared<std::vector<PatternElement>>();
    const HRESULT hr = CSkimmerPattern::ListElements(patterns, listed.get());
    // A failed listing is not stored, unlike a failed restore in Get, so each ask lists again.
    if (FAILED(hr)) return hr;
    *elements = patternLists_[patterns] = std::move(listed);
    return S_OK;
  } catch (const std::bad_alloc&) {
    TraceAllocationFailed();
    return E_OUTOFMEMORY;
  }
}

HRESULT CSkimmerConfigCache::GetPattern(const KeloXML::Node& element,
                                        std::shared_ptr<const CSkimmerPattern>* pattern) {
  return Get(&patterns_, element, pattern);
}

HRESULT CSkimmerConfigCache::GetScraper(const KeloXML::Node& element,
                                        std::shared_ptr<const CSkimmerScraper>* scraper) {
  return Get(&scrapers_, element, scraper);
}

std::shared_ptr<const CSkimmerConfigCache::ChosenPatterns> CSkimmerConfigCache::FindChosenPatterns(
    const KeloXML::Node& patterns, const std::u16string& regions) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto element = chosen_.find(patterns);
  if (element == chosen_.end()) return nullptr;
  const auto found = element->second.find(regions);
  return found == element->second.end() ? nullptr : found->second;
}

void CSkimmerConfigCache::KeepChosenPatterns(const KeloXML::Node& patterns, const std::u16string& regions,
                                             std::shared_ptr<const ChosenPatterns> chosen) {
  try {
    std::lock_guard<std::mutex> guard(lock_);
    // Overwrites any value another page kept meanwhile for the same element and regions; pages
    // already holding the old one keep it alive through their shared_ptr.
    chosen_[patterns][regions] = std::move(chosen);
  } catch (const std::bad_alloc&) {
    TraceAllocationFailed();  // the next page chooses them again
  }
}

std::shared_ptr<const CLabelScore> CSkimmerConfigCache::GetLabelScore(const CSkimmerTargetConfig& config) {
  // The options are taken before locking; targets whose options are equal under the map's ordering
  // share one label score, made at the first ask.
  CLabelScore::Options options = CLabelScore::OptionsOf(config);
  std::lock_guard<std::mutex> guard(lock_);
  std::shared_ptr<const CLabelScore>& kept = labelScores_[options];
  if (!kept) kept = CLabelScore::Make(options);
  return kept;
}

std::shared_ptr<const CSkimmerConfigCache::RestoredOptions> CSkimmerConfigCache::FindOptions(
    const KeloXML::Node& element) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = options_.find(element);
  return found == options_.end() ? nullptr : found->second;
}

void CSkimmerConfigCache::KeepOptions(const KeloXML::Node& element,
                                      std::shared_ptr<const RestoredOptions> restored) {
  try {
    std::lock_guard<std::mutex> guard(lock_);
    options_[element] = std::move(restored);
  } catch (const std::bad_alloc&) {
    TraceAllocationFailed();  // the next page restores them again
  }
}
