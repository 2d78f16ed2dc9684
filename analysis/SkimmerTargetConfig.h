#pragma once
// One target configuration of the analysis configuration: its type ("vcard", "vcal"), its
// options, patterns, the scrapers that apply to the page being read, its white and black
// lists of page addresses and its minimum score.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analysis/MatchCursor.h"
#include "analysis/SkimmerPattern.h"
#include "analysis/StreamPos.h"
#include "core/KeloData.h"
#include "core/KeloXML.h"
#include "platform/WinTypes.h"

class CSkimmerConfig;
class CSkimmerConfigCache;
class CLabelScore;
class CSkimmerScraper;
class TargetScanner;

class CSkimmerTargetConfig {
 public:
  explicit CSkimmerTargetConfig(CSkimmerConfig* owner = nullptr);
  ~CSkimmerTargetConfig();
  CSkimmerTargetConfig(const CSkimmerTargetConfig&) = delete;
  CSkimmerTargetConfig& operator=(const CSkimmerTargetConfig&) = delete;

  // Reads a "target" element; scrapers are kept only when they apply to pageUrl. E_FAIL
  // without "type"; the first failing section ends it. With a cache, the patterns and
  // scrapers come from what earlier pages restored from the same, unchanging document.
  HRESULT Restore(const KeloXML::Node& node, std::u16string_view pageUrl,
                  CSkimmerConfigCache* cache = nullptr);
  HRESULT RestoreOptions(const KeloXML::Node& node, CSkimmerConfigCache* cache = nullptr);
  HRESULT RestorePatterns(const KeloXML::Node& node, CSkimmerConfigCache* cache = nullptr);
  HRESULT RestoreScrapers(const KeloXML::Node& node, std::u16string_view pageUrl,
                          CSkimmerConfigCache* cache = nullptr);
  HRESULT RestoreWhitelist(const KeloXML::Node& node);
  HRESULT RestoreBlacklist(const KeloXML::Node& node);
  void RemoveAll();

  const std::u16string& GetType() const { return type_; }
  void SetType(std::u16string type) { type_ = std::move(type); }
  // Patterns are immutable once restored, and may be shared with other pages' targets.
  HRESULT AddPattern(std::shared_ptr<const CSkimmerPattern> pattern);
  const std::vector<std::shared_ptr<const CSkimmerPattern>>& GetPatterns() const { return patterns_; }
  const std::vector<std::unique_ptr<CSkimmerScraper>>& GetScrapers() const { return scrapers_; }

  // An absent option reads as empty; the view lasts while the options stay unchanged.
  std::u16string_view GetOption(std::u16string_view name) const;
  HRESULT SetOption(std::u16string_view name, std::u16string_view value);
  // What the label options say, read when the options are restored or set.
  const std::shared_ptr<const CLabelScore>& GetLabelScore() const;
  // The option "target-field-name", kept apart: every target found is filed under it.
  const std::u16string& GetTargetFieldName() const { return targetFieldName_; }

  int32_t GetMinScore() const { return minScore_; }
  void SetMinScore(int32_t score) { minScore_ = score; }

  // S_OK with the answer; E_POINTER for a null address, E_FAIL for an expression that does
  // not compile.
  HRESULT GetIsWhitelisted(const char16_t* url, bool* listed) const;
  HRESULT GetIsBlacklisted(const char16_t* url, bool* listed) const;
  // Skipped when not on the white list and on the black list; a list that cannot be
  // read admits the page.
  bool AppliesTo(const char16_t* url) const;
  // Whether a pattern of the region loads with the chosen regions (codes separated by ',').
  static bool IsRegionChosen(std::u16string_view regions, std::u16string_view region);

  // The next match of the candidate held by the scanner, in pattern, description and
  // position order; false once all are enumerated. Start each candidate with a fresh cursor.
  bool FindNextMatch(MatchCursor* cursor, const TargetScanner& scanner, StreamPos* start, StreamPos* end,
                     int32_t* score, std::u16string* region) const;

 private:
  enum class Section { Options, Patterns, Scrapers, Whitelist, Blacklist };
  HRESULT RestoreSections(const KeloXML::Node& node, std::u16string_view pageUrl, CSkimmerConfigCache* cache);
  HRESULT RestoreSection(Section section, const KeloXML::Node& node, std::u16string_view pageUrl,
                         CSkimmerConfigCache* cache);
  static HRESULT IsListed(const std::vector<std::u16string>& list, const char16_t* url, bool* listed);
  HRESULT RestoreList(const KeloXML::Node& node, std::vector<std::u16string>* list);
  // Adds the patterns of the chosen regions, in order, up to the first that fails.
  HRESULT RestoreChosenPatterns(const KeloXML::Node& node, std::u16string_view regions,
                                CSkimmerConfigCache* cache);
  // The element's pattern, or its scraper when it applies to pageUrl (else null).
  static HRESULT RestorePattern(const KeloXML::Node& node, CSkimmerConfigCache* cache,
                                std::shared_ptr<const CSkimmerPattern>* pattern);
  static HRESULT RestoreScraper(const KeloXML::Node& node, std::u16string_view pageUrl,
                                CSkimmerConfigCache* cache, std::unique_ptr<CSkimmerScraper>* scraper);

  CSkimmerConfig* owner_;
  std::u16string type_;
  CKeloData options_;
  std::u16string targetFieldName_;
  // Shared with the other pages' targets of the same options through the cache.
  std::shared_ptr<const CLabelScore> labels_;
  std::vector<std::shared_ptr<const CSkimmerPattern>> patterns_;
  std::vector<std::unique_ptr<CSkimmerScraper>> scrapers_;
  std::vector<std::u16string> whitelist_;
  std::vector<std::u16string> blacklist_;
  int32_t minScore_ = 60;
};
