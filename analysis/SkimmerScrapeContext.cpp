/*
 * Keeps a scraping cursor, a chunk index and a character position, that steps chunk by chunk in
 * one direction; a title context has no page, so its chunk queries answer zero or null.
 */
#include "analysis/SkimmerScrapeContext.h"

#include "analysis/PageText.h"

CSkimmerScrapeContext::CSkimmerScrapeContext(const CPageText* page, int direction, int32_t chunk,
                                             int64_t position, int64_t reachFrom)
    : page_(page),
      direction_(direction < 0 ? -1 : 1),
      chunk_(chunk),
      position_(position),
      reachFrom_(reachFrom) {}

CSkimmerScrapeContext::CSkimmerScrapeContext(const std::u16string* title) : title_(title) {}

int32_t CSkimmerScrapeContext::ChunkCount() const { return page_ ? page_->GetChunkCount() : 0; }

int32_t CSkimmerScrapeContext::FirstChunk() const {
  return page_ ? page_->FirstChunkEndingFrom(reachFrom_) : 0;
}

const PageChunk* CSkimmerScrapeContext::GetChunk(int32_t index) const {
  const PageChunk* chunk = page_ ? page_->GetChunk(index) : nullptr;
  // Chunks ending before reachFrom_ read as absent, so stepping backward stops at them.
  return chunk && chunk->endChar >= reachFrom_ ? chunk : nullptr;
}

bool CSkimmerScrapeContext::AtChunkStart() const {
  const PageChunk* chunk = GetChunk(chunk_);
  if (!chunk) return false;
  // Backward the first edge is the chunk's end, since travel starts there.
  return position_ == (direction_ > 0 ? chunk->startChar : chunk->endChar);
}

HRESULT CSkimmerScrapeContext::NextChunk() {
  const PageChunk* next = GetChunk(chunk_ + direction_);
  // On failure the cursor is left unchanged.
  if (!next) return E_FAIL;
  chunk_ += direction_;
  position_ = direction_ > 0 ? next->startChar : next->endChar;
  return S_OK;
}
