#pragma once
// The text of one page as the page stream processor sees it: the pieces as they came, where
// each begins in the stream, the body cut into content and separator chunks, the title and
// what the page's outline says (whether it opted out). Converts between character indexes
// and piece positions. The scrapers read it; the processor owns it and calls it under its lock.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analysis/KeloBrokenHTML.h"
#include "analysis/PageChunk.h"
#include "analysis/StableList.h"
#include "analysis/StreamPos.h"
#include "platform/WinTypes.h"

class CPageText {
 public:
  // Chunks held back behind the newest so that a target and its context are whole first.
  static constexpr int32_t kHoldBackChunks = 64;
  // ...and no more text than this behind a chunk, so that few long chunks hold little back.
  static constexpr int64_t kHoldBackChars = 64 * 1024;
  // Text without a tag is cut into chunks this long at least, so that it does not hold
  // everything behind it until its end...
  static constexpr int64_t kLongText = 32 * 1024;
  // ...at a space this far from any digit on either side: no target or label reaches across.
  static constexpr int64_t kDigitClearance = 512;
  // How far back from a target a scraper may read, in characters: a walk stops there as it
  // would at the page's start. Generous, since most walks stop at a field or separator.
  static constexpr int64_t kScrapeReach = 256 * 1024;
  // Chunks kept behind the first chunk still in use, beyond that reach: the label read in
  // front of a new match walks back a few chunks.
  static constexpr int32_t kKeepChunksBehind = 64;
  enum class Release { Window, OneMore };

  CPageText() = default;
  CPageText(const CPageText&) = delete;
  CPageText& operator=(const CPageText&) = delete;

  // Drops the pieces and the chunks; the cut, the title and the flags stay.
  void Clear();
  // Clear, and back to the state before a page's first byte.
  void Restart();
  // Takes the next piece; a piece that is no page text (an image) disables processing.
  HRESULT AddPiece(std::unique_ptr<CKeloBuffer> piece);
  void SetEndOfStream();
  bool IsEndOfStream() const { return endOfStream_; }
  // Cuts the newly received text into chunks; stops at once when the page opts out.
  HRESULT BuildChunks();
  // Marks the chunks in front of the held-back window released; OneMore releases one more.
  void ReleaseChunks(Release release);
  // Frees the pieces wholly before the byte (the next to go out) that no reading comes
  // back to: the text in front of the body's chunks, which only the output reads.
  void ForgetOutputBefore(int64_t byte);
  // Frees the chunks that nothing reads again: those in front of the first one in use
  // (searched, released, scraped on) by more than the scrapers' reach and all before the byte
  // that goes out next.
  void ForgetChunksBefore(int32_t inUse, int64_t outByte);
  // Where chunking stands: nothing before it is still to be cut.
  int64_t GetCutChar() const { return cutChar_; }

  bool IsDisabled() const { return disabled_; }
  void SetDisabled(bool disabled) { disabled_ = disabled; }

  const CKeloBrokenHTML& GetHTML() const { return html_; }
  // Indexes count every chunk of the page; those before the first held one are freed.
  int32_t GetChunkCount() const { return static_cast<int32_t>(chunks_.size()); }
  int32_t GetFirstHeldChunk() const { return static_cast<int32_t>(chunks_.front_index()); }
  const PageChunk* GetChunk(int32_t index) const {
    return index >= GetFirstHeldChunk() && index < GetChunkCount() ? &chunks_[index] : nullptr;
  }
  // The first held chunk that ends at or after the character (the count when none does).
  int32_t FirstChunkEndingFrom(int64_t character) const;
  PageChunk& ChunkAt(int32_t index) { return chunks_[index]; }
  int32_t GetFirstBodyChunk() const { return firstBodyChunk_; }
  int32_t GetLastReleased() const { return lastReleased_; }
  const std::u16string& GetTitle() const { return title_; }
  // The title with its references decoded.
  const std::u16string& GetDecodedTitle() const { return decodedTitle_; }

  int64_t GetTotalBytes() const { return totalBytes_; }
  // Bytes to a character: 1 in an 8-bit page, 2 in a UTF-16 one.
  int64_t GetWidth() const { return width_; }
  int64_t ByteOf(int64_t character) const { return character * width_; }
  int32_t GetPieceCount() const { return static_cast<int32_t>(pieceStart_.size()); }
  int64_t GetPieceStart(int32_t piece) const { return pieceStart_[piece]; }
  StreamPos ToPos(int64_t character) const;
  // Inline for an 8-bit position on its piece's character, whose offset counts characters: the
  // search asks for every target and line.
  int64_t ToChar(StreamPos pos) const {
    if (!html_.IsWide() && html_.IsNormal(pos)) return (pieceStart_[pos.piece] + pos.offset) >> (width_ - 1);
    return ToCharSlow(pos);
  }
  // The end of the readable text, as a character index. Widths are 1 or 2: a shift, not a
  // division, on a path taken for every chunk and target.
  int64_t ReadableChars() const { return totalBytes_ >> (width_ - 1); }

 private:
  enum class Cut { ExpectTag, InContent };

  int64_t ToCharSlow(StreamPos pos) const;

  // The chunk's bounds as character indexes and as normalised positions; a separator's
  // caller gives it its tag.
  PageChunk& AddChunk(int32_t kind, int64_t start, int64_t end, StreamPos startPos, StreamPos endPos) {
    return chunks_.emplace_back(kind, startPos, endPos, start, end, GetChunkCount());
  }
  enum class RunEnd { Open, Closed };
  // Cuts chunks off a long run of text that starts at the cut and ends at end (where a tag
  // begins when Closed, where the received text ends when Open); returns the new cut. A
  // cut is made only where all text around it has come, so that it does not depend on
  // how the page arrives.
  StreamPos CutLongText(StreamPos cut, int64_t end, RunEnd runEnd) {
    const int64_t decidable = runEnd == RunEnd::Closed ? end : end - kDigitClearance;
    // Inline: nearly every run of a page is too short to be cut, and is passed without a call.
    return decidable > cutChar_ + kLongText ? CutLongRun(cut, end, decidable) : cut;
  }
  // Whether the cut of an 8-bit page stands where the plain run below may go on: no tag
  // being waited for, no title to take and no text searched ahead.
  bool CanCutPlainRun() const;
  // Cuts the plain tags of the cut's piece and the short texts between them, the loop's
  // state held in locals: nearly all of a page. Stops where the general loop must decide
  // (another tag, an outline tag, a long text, the piece's end) and returns the cut there.
  StreamPos CutPlainRun(StreamPos cut);
  // The cutting itself, up to decidable (the last character whose surroundings have all come).
  StreamPos CutLongRun(StreamPos cut, int64_t end, int64_t decidable);
  // How much text must have come before a tag cut short by the end is read again.
  int64_t NextTagAttempt() const;
  // The tag at the cut as the general calls read it (its name in *name, not in the tag);
  // false when its end has not been received and more text will come.
  bool ReadGeneralTag(StreamPos cut, CKeloBrokenHTML::PlainTag* tag, int64_t* endChar, std::u16string* name);
  // What a tag of the page's outline (body, head, title, meta) says.
  void ProcessMetadata(StreamPos tagStart, StreamPos tagEnd, CKeloBrokenHTML::KnownTag tag);

  CKeloBrokenHTML html_;
  // The stream offset where each piece begins.
  std::vector<int64_t> pieceStart_;
  int64_t totalBytes_ = 0;
  int64_t width_ = 1;
  // Chunks stay where they are while more are added, and come many to an allocation.
  StableList<PageChunk> chunks_;
  std::u16string title_;
  std::u16string decodedTitle_;

  Cut cut_ = Cut::InContent;
  // Kept as a character index: a position at the end of the received text would mean a
  // different place once the next piece arrives.
  int64_t cutChar_ = 0;
  // Where the search for the end of the text at the cut stopped, and how much text must
  // have come before a tag cut short is read again (see NextTagAttempt).
  int64_t contentSearchedChar_ = 0;
  int64_t tagRetryChar_ = 0;
  // Where the search for a cut in a long run of text goes on.
  int64_t longTextChar_ = 0;
  int32_t firstBodyChunk_ = -1;
  int32_t lastReleased_ = -1;
  bool inBody_ = false;
  bool inHead_ = false;
  bool titlePending_ = false;
  bool inRawText_ = false;
  // Only inline markup since the last content chunk: the next one joins it.
  bool inlineSinceContent_ = false;
  bool disabled_ = false;
  bool endOfStream_ = false;
};
