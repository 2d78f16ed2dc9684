#include "analysis/SkimmerScrapeContext.h"

#include "analysis/KeloBrain.h"

CSkimmerScrapeContext::CSkimmerScrapeContext(const CKeloBrain* brain, int direction, int32_t chunk,
                                             int64_t position)
    : brain_(brain), direction_(direction < 0 ? -1 : 1), chunk_(chunk), position_(position) {}

CSkimmerScrapeContext::CSkimmerScrapeContext(const std::u16string* title) : title_(title) {}

int32_t CSkimmerScrapeContext::ChunkCount() const { return brain_ ? brain_->GetChunkCount() : 0; }

const PageChunk* CSkimmerScrapeContext::GetChunk(int32_t index) const {
  return brain_ ? brain_->GetChunk(index) : nullptr;
}

bool CSkimmerScrapeContext::AtChunkStart() const {
  const PageChunk* chunk = GetChunk(chunk_);
  if (!chunk) return false;
  return position_ == (direction_ > 0 ? chunk->startChar : chunk->endChar);
}

HRESULT CSkimmerScrapeContext::NextChunk() {
  const PageChunk* next = GetChunk(chunk_ + direction_);
  if (!next) return E_FAIL;
  chunk_ += direction_;
  position_ = direction_ > 0 ? next->startChar : next->endChar;
  return S_OK;
}
