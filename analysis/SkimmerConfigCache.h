#pragma once
// What the analysis configuration restores to, kept with one parse of its file so that the
// pages after the first do not restore it again (KeloXML::ReadXMLFile drops it when the
// file is parsed anew). A pattern depends on nothing but its element: one restored pattern
// serves every page, immutable. A scraper keeps state of its own while a page runs it: the
// restored one stays unrun, and each page takes a clone.
//
// Shared by the pages processed at once on different threads: every operation takes the
// lock, and what it hands out is never changed again.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "analysis/LabelScore.h"
#include "analysis/SkimmerPattern.h"
#include "analysis/SkimmerScraper.h"
#include "core/KeloData.h"
#include "core/KeloXML.h"
#include "platform/WinTypes.h"

class CSkimmerConfigCache {
 public:
  CSkimmerConfigCache() = default;
  CSkimmerConfigCache(const CSkimmerConfigCache&) = delete;
  CSkimmerConfigCache& operator=(const CSkimmerConfigCache&) = delete;

  // The pattern elements of a "patterns" element (CSkimmerPattern::ListElements), listed
  // at the first ask.
  HRESULT GetPatternElements(const KeloXML::Node& patterns,
                             std::shared_ptr<const std::vector<PatternElement>>* elements);
  // The pattern that a "pattern" element restores to, restored at the first ask. An element
  // that does not restore answers its error every time, as restoring it again would;
  // E_OUTOFMEMORY is not kept, the next ask tries again.
  HRESULT GetPattern(const KeloXML::Node& element, std::shared_ptr<const CSkimmerPattern>* pattern);
  // The same for a "scraper" element. Clone the scraper for a page; never run it.
  HRESULT GetScraper(const KeloXML::Node& element, std::shared_ptr<const CSkimmerScraper>* scraper);

  // What a "patterns" element restored to with the chosen regions: its patterns of those
  // regions in order, up to the first that failed (hr). Read for every page, so kept.
  struct ChosenPatterns {
    HRESULT hr = S_OK;
    std::vector<std::shared_ptr<const CSkimmerPattern>> patterns;
  };
  // Null until kept for the element and regions.
  std::shared_ptr<const ChosenPatterns> FindChosenPatterns(const KeloXML::Node& patterns,
                                                           const std::u16string& regions);
  void KeepChosenPatterns(const KeloXML::Node& patterns, const std::u16string& regions,
                          std::shared_ptr<const ChosenPatterns> chosen);
  // The label score of a target's options, made at the first ask for those options.
  std::shared_ptr<const CLabelScore> GetLabelScore(const CSkimmerTargetConfig& config);

  // What an "options" element restored to, with the label score of those options: every
  // page restores the same few. Null until kept for the element.
  struct RestoredOptions {
    CKeloData options;
    std::shared_ptr<const CLabelScore> labels;
  };
  std::shared_ptr<const RestoredOptions> FindOptions(const KeloXML::Node& element);
  void KeepOptions(const KeloXML::Node& element, std::shared_ptr<const RestoredOptions> restored);

 private:
  template <typename T>
  struct Restored {
    HRESULT hr = S_OK;
    std::shared_ptr<const T> made;
  };
  template <typename T>
  using Map = std::unordered_map<KeloXML::Node, Restored<T>, KeloXML::Node::Hash>;

  template <typename T>
  HRESULT Get(Map<T>* map, const KeloXML::Node& element, std::shared_ptr<const T>* out);

  std::mutex lock_;
  // The keys hold the document, so no other document can take an element's place.
  std::unordered_map<KeloXML::Node, std::shared_ptr<const std::vector<PatternElement>>, KeloXML::Node::Hash>
      patternLists_;
  Map<CSkimmerPattern> patterns_;
  // By element, then by regions: a few region settings at most over a file's life.
  std::unordered_map<KeloXML::Node, std::map<std::u16string, std::shared_ptr<const ChosenPatterns>>,
                     KeloXML::Node::Hash>
      chosen_;
  Map<CSkimmerScraper> scrapers_;
  std::map<CLabelScore::Options, std::shared_ptr<const CLabelScore>> labelScores_;
  std::unordered_map<KeloXML::Node, std::shared_ptr<const RestoredOptions>, KeloXML::Node::Hash> options_;
};
