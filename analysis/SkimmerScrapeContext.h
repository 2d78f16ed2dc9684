#pragma once
// The cursor of one locale run: a direction and a place, either in the page's chunk list
// or in the page title. Positions are character indexes in the
// stream; going backward the cursor is the boundary behind which the next text lies.
#include <cstdint>
#include <string>

#include "platform/WinTypes.h"

class CPageText;
struct PageChunk;

class CSkimmerScrapeContext {
 public:
  // A context over the page's chunks; those that end before reachFrom (a character index)
  // are out of its reach, as if the page began behind them.
  CSkimmerScrapeContext(const CPageText* page, int direction, int32_t chunk, int64_t position,
                        int64_t reachFrom);
  // A forward context over the title text.
  explicit CSkimmerScrapeContext(const std::u16string* title);

  bool IsTitle() const { return title_ != nullptr; }
  int Direction() const { return direction_; }
  int32_t Chunk() const { return chunk_; }
  int64_t Position() const { return position_; }
  void MoveTo(int32_t chunk, int64_t position) {
    chunk_ = chunk;
    position_ = position;
  }
  const CPageText* Page() const { return page_; }
  const std::u16string* Title() const { return title_; }

  int32_t ChunkCount() const;
  // The first chunk within reach.
  int32_t FirstChunk() const;
  const PageChunk* GetChunk(int32_t index) const;
  // Whether the cursor stands at the first edge of its chunk in the direction of travel.
  bool AtChunkStart() const;
  // Moves to the edge of the next chunk in the direction (E_FAIL past either end).
  HRESULT NextChunk();

 private:
  const CPageText* page_ = nullptr;
  const std::u16string* title_ = nullptr;
  int direction_ = 1;
  int32_t chunk_ = 0;
  int64_t position_ = 0;
  int64_t reachFrom_ = 0;
};
