#pragma once
// Finishes the targets of each chunk as it is released: runs the marker scrapers of the
// target's configuration and the built-in name guesser over the page, drops the targets the
// rules do not allow, and has the link of each one kept made. Owned by the page stream
// processor and called under its lock.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "analysis/CustomScraper.h"
#include "analysis/LinkWriter.h"
#include "analysis/PageText.h"
#include "analysis/SkimmerTarget.h"
#include "platform/WinTypes.h"

class CScrapeRunner {
 public:
  CScrapeRunner(CPageText& page, CLinkWriter& writer) : page_(page), writer_(writer) {}
  CScrapeRunner(const CScrapeRunner&) = delete;
  CScrapeRunner& operator=(const CScrapeRunner&) = delete;

  // Back to the first chunk of a page.
  void Restart() { lastScraped_ = -1; }
  // The first chunk whose targets are still to be scraped.
  int32_t FirstUnscraped() const { return lastScraped_ + 1; }
  // Scrapes the targets of the chunks released since the last call; url is the page's.
  HRESULT ScrapeReleasedChunks(const std::u16string& url);

 private:
  // source: the page's scheme and host (see SourceOf).
  HRESULT FinishTarget(CSkimmerTarget* target, std::u16string_view source);
  HRESULT ScrapeTarget(CSkimmerTarget* target);
  HRESULT FilterTarget(CSkimmerTarget* target, std::u16string_view source);
  static std::u16string_view SourceOf(std::u16string_view url);

  CPageText& page_;
  CLinkWriter& writer_;
  // One for every page the processor serves: it keeps the title's score between numbers.
  std::unique_ptr<CCustomScraper> custom_;
  int32_t lastScraped_ = -1;
  // The score of the target being finished, as text.
  std::u16string scoreText_;
};
