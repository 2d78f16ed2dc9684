/*
 * Finishes targets chunk by chunk, in chunk order, from the first chunk not yet scraped. The walk
 * stops at the first chunk that is not released. Each chunk reached is marked scraped before its
 * targets are handled, and lastScraped_ is the only position kept between calls (Restart resets
 * it). Finishing a target runs the configuration's scrapers, and for vcard targets the lazily made
 * custom scraper. It then sets region and score, applies the filters, and builds a link only for
 * targets still kept.
 */
#include "analysis/ScrapeRunner.h"

#include "analysis/SkimmerScraper.h"
#include "analysis/TargetFinder.h"
#include "core/Strings.h"

HRESULT CScrapeRunner::ScrapeReleasedChunks(const std::u16string& url) {
  HRESULT hr = S_OK;
  // Every target of the page names the same source: worked out once, not per target.
  const std::u16string_view source = SourceOf(url);
  while (lastScraped_ + 1 < page_.GetChunkCount()) {
    // Looked up once: a chunk's place in the list takes a few steps to work out.
    PageChunk& chunk = page_.ChunkAt(lastScraped_ + 1);
    // Chunks are taken strictly in order: a later released chunk waits until every chunk in front
    // of it is released.
    if (chunk.state < PageChunk::kReleased) break;
    // The chunk is marked and counted before its targets run, so a target that fails returns its
    // error but the chunk is not visited again on the next call.
    chunk.state = PageChunk::kScraped;
    ++lastScraped_;
    for (CSkimmerTarget* target = chunk.firstTarget; target; target = target->nextInChunk) {
      if (target->discarded) continue;
      // A target whose score its configuration already rules out is dropped without being scraped
      // or written.
      if (target->config && CTargetFinder::IsDoomed(*target->config, target->score)) {
        target->discarded = true;
        continue;
      }
      hr = FinishTarget(target, source);
      if (FAILED(hr)) return hr;
    }
  }
  return hr;
}

HRESULT CScrapeRunner::FinishTarget(CSkimmerTarget* target, std::u16string_view source) {
  HRESULT hr = ScrapeTarget(target);
  if (FAILED(hr)) return hr;
  target->scraped = true;
  hr = target->Set(u"target-region", target->region);
  if (SUCCEEDED(hr)) {
    // Written into a buffer kept for the page: no string made for each target.
    scoreText_.clear();
    Strings::AppendInt(target->score, &scoreText_);
    hr = target->Set(u"target-score", scoreText_);
  }
  if (SUCCEEDED(hr)) hr = FilterTarget(target, source);
  if (SUCCEEDED(hr) && !target->discarded) hr = writer_.BuildLink(target);
  return hr;
}

HRESULT CScrapeRunner::ScrapeTarget(CSkimmerTarget* target) {
  HRESULT hr = S_OK;
  // Nothing to run for a dropped target or one without configuration: S_OK.
  if (target->discarded || !target->config) return hr;
  for (const auto& scraper : target->config->GetScrapers()) {
    hr = scraper->Scrape(page_, target);
    if (FAILED(hr)) return hr;
    // A scraper's non-failing code other than S_OK does not carry into the result.
    hr = S_OK;
  }
  // Skipped when a configured scraper has already discarded the target; the custom scraper is made
  // on the first vcard target and kept.
  if (target->config->GetType() == u"vcard" && !target->discarded) {
    if (!custom_) custom_ = std::make_unique<CCustomScraper>();
    hr = custom_->Scrape(page_, target);
  }
  return hr;
}

// The page's scheme and host: where the number was found, without the path.
std::u16string_view CScrapeRunner::SourceOf(std::u16string_view url) {
  const size_t scheme = url.find(u"://");
  if (scheme == std::u16string_view::npos) return url;
  // The first '/' after the three characters of "://" ends the host; when there is none, substr to
  // npos keeps the whole url.
  return url.substr(0, url.find(u'/', scheme + 3));
}

HRESULT CScrapeRunner::FilterTarget(CSkimmerTarget* target, std::u16string_view source) {
  HRESULT hr = S_OK;
  const CSkimmerTargetConfig* config = target->config;
  if (!config) return hr;
  // All three rules are checked before the single early return, so any one of them discards the
  // target.
  if (config->GetOption(u"require-scraper") == u"yes" && !target->filled) target->discarded = true;
  if (target->lettersFirst) target->discarded = true;
  if (target->score < config->GetMinScore()) target->discarded = true;
  if (target->discarded) return hr;

  // The location is "piece:offset" text. For example, "3:40" becomes position {3, 40}, and the
  // target takes that character only if its byte has not already gone out.
  if (!target->iconLocation.empty()) {
    const std::u16string_view text(target->iconLocation);
    const size_t colon = text.find(u':');
    int32_t piece = 0;
    int32_t offset = 0;
    if (colon != std::u16string_view::npos && Strings::ScanInt(text.substr(0, colon), &piece) &&
        Strings::ScanInt(text.substr(colon + 1), &offset) && piece >= 0 && offset >= 0 &&
        piece <= page_.GetHTML().GetPieceCount()) {
      const int64_t character = page_.ToChar({piece, offset});
      if (page_.ByteOf(character) >= writer_.GetOutByte()) target->iconChar = character;
    }
  }
  // Only targets that pass the filters get their source set.
  return hr = target->Set(u"source-url", source);
}
