#pragma once
// A marker scraper of a target configuration: bound to the pages whose address matches one
// of its expressions, it describes as trees of markers the page structure in front of or
// behind a target, or the title, and pulls the marked fields into the target.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analysis/KeloRegExp.h"
#include "analysis/ScrapeMarker.h"
#include "core/KeloData.h"
#include "core/KeloXML.h"
#include "platform/WinTypes.h"

class CPageText;
class CSkimmerScrapeContext;
class CSkimmerTarget;

class CSkimmerScraper {
 public:
  static constexpr int32_t kTargetScore = 100;
  // Deeper marker trees are a broken configuration.
  static constexpr int kMaxDepth = 32;

  CSkimmerScraper() = default;
  CSkimmerScraper(const CSkimmerScraper&) = delete;
  CSkimmerScraper& operator=(const CSkimmerScraper&) = delete;

  HRESULT Restore(const KeloXML::Node& node);
  HRESULT RestoreURL(const KeloXML::Node& node);
  HRESULT RestorePattern(const KeloXML::Node& node);
  HRESULT RestoreOptions(const KeloXML::Node& node);
  HRESULT RestoreLocale(const KeloXML::Node& node);
  HRESULT ParseMarker(const KeloXML::Node& node, int depth, std::unique_ptr<ScrapeMarker>* marker);

  // A scraper as this one was restored, without its runs: scrapers keep state of their
  // own while a page runs them, so each page takes its own from one restored once.
  std::unique_ptr<CSkimmerScraper> Clone() const;

  // Some page-address expression matches the address.
  bool IsScraperURL(std::u16string_view url) const;
  bool HasURLs() const { return !urls_.empty(); }
  const std::vector<ScrapeLocale>& GetLocales() const { return locales_; }
  std::u16string GetOption(std::u16string_view name) const;

  // Runs every locale over the page on a fresh bag; only when all succeed do the fields go
  // into the target. A locale that fails is no error for the page: S_FALSE, target unchanged.
  HRESULT Scrape(const CPageText& page, CSkimmerTarget* target);
  int32_t GetRun() const { return run_; }

 private:
  HRESULT RunLocale(ScrapeLocale& locale, const CPageText& page, CSkimmerTarget* target, CKeloData* bag);
  HRESULT MatchMarker(ScrapeMarker& marker, CSkimmerScrapeContext& context);
  HRESULT MatchConst(ScrapeMarker& marker, CSkimmerScrapeContext& context);
  HRESULT MatchSep(ScrapeMarker& marker, CSkimmerScrapeContext& context);
  HRESULT MatchEnd(ScrapeMarker& marker, CSkimmerScrapeContext& context);
  HRESULT MatchGroup(ScrapeMarker& marker, CSkimmerScrapeContext& context);
  void Unmark(ScrapeMarker& marker);
  HRESULT PullFields(ScrapeMarker& root, const CSkimmerScrapeContext& context, CKeloData* bag);
  // The marker's definition and its children's, without what any run matched.
  static void CopyMarker(const ScrapeMarker& from, ScrapeMarker* to);

  std::vector<CKeloRegExp> urls_;
  std::vector<ScrapeLocale> locales_;
  CKeloData options_;
  static constexpr int32_t kFirstRun = 9;
  int32_t run_ = kFirstRun;
  // What the locales of one run gather; kept from run to run so its room is reused.
  CKeloData bag_;
  // The fields handed to the target, as bag_ kept from run to run.
  CKeloData handed_;
};
