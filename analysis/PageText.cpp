#include "analysis/PageText.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "analysis/ByteBlock.h"
#include "analysis/HtmlTagName.h"
#include "analysis/MakeRoomForOne.h"
#include "core/Strings.h"
#include "core/TraceLog.h"

namespace {

// The first '<' in [p, end) (null when there is none), noting whether a digit stands in front
// of it: the target search passes over most chunks of text by that alone, without reading
// them again. Beyond the first few blocks, where a long text would be read more slowly than
// the library's search reads it, the digits are left unknown.
const uint8_t* FindTagStart(const uint8_t* p, const uint8_t* end, PageChunk::Digits* noted) {
  unsigned digits = 0;
#if defined(__SSE2__)
  constexpr int kBlock = ByteBlock::kSize;
  constexpr int kNotedBlocks = 4;
  for (int blocks = 0; end - p >= kBlock; p += kBlock) {
    if (++blocks > kNotedBlocks) {
      *noted = PageChunk::kDigitsUnknown;
      return static_cast<const uint8_t*>(std::memchr(p, '<', static_cast<size_t>(end - p)));
    }
    const __m128i bytes = ByteBlock::Load(p);
    const unsigned lt = ByteBlock::Bits(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('<')));
    const unsigned blockDigits = ByteBlock::Digits(bytes);
    if (lt != 0) {
      // Only the digits in front of the '<' are the text's.
      digits |= blockDigits & ((lt & (0u - lt)) - 1);
      *noted = digits != 0 ? PageChunk::kHasDigits : PageChunk::kNoDigits;
      return p + __builtin_ctz(lt);
    }
    digits |= blockDigits;
  }
#endif
  for (; p < end && *p != '<'; ++p) digits |= ByteBlock::IsDigit(*p) ? 1u : 0u;
  *noted = digits != 0 ? PageChunk::kHasDigits : PageChunk::kNoDigits;
  return p < end ? p : nullptr;
}

}  // namespace

void CPageText::Clear() {
  html_.Clear();
  pieceStart_.clear();
  totalBytes_ = 0;
  chunks_.clear();
}

void CPageText::Restart() {
  Clear();
  title_.clear();
  decodedTitle_.clear();
  width_ = 1;
  cut_ = Cut::InContent;
  cutChar_ = 0;
  contentSearchedChar_ = tagRetryChar_ = longTextChar_ = 0;
  firstBodyChunk_ = lastReleased_ = -1;
  inBody_ = inHead_ = titlePending_ = disabled_ = endOfStream_ = inRawText_ = inlineSinceContent_ = false;
}

// Untraced: the processor's frame around it is opened once for every piece already.
HRESULT CPageText::AddPiece(std::unique_ptr<CKeloBuffer> piece) {
  const int64_t before = totalBytes_;
  const size_t size = piece->Size();
  try {
    MakeRoomForOne(pieceStart_);
  } catch (const std::bad_alloc&) {
    TraceAllocationFailed();
    return E_OUTOFMEMORY;
  }
  const HRESULT hr = html_.AddBuffer(std::move(piece));
  if (FAILED(hr)) return hr;
  pieceStart_.push_back(before);
  totalBytes_ = before + static_cast<int64_t>(size);
  width_ = html_.IsWide() ? 2 : 1;
  if (!html_.IsProcessable()) disabled_ = true;
  return hr;
}

void CPageText::ForgetOutputBefore(int64_t byte) {
  // Chunks are read back and forth by the scrapers; only what lies in front of them is safe.
  const int64_t unread =
      GetFirstHeldChunk() < GetChunkCount() ? chunks_[GetFirstHeldChunk()].startChar : cutChar_;
  byte = std::min(byte, ByteOf(unread));
  // The piece that holds the byte stays, and so do all after it.
  const auto holding = std::upper_bound(pieceStart_.begin(), pieceStart_.end(), byte);
  if (holding == pieceStart_.begin()) return;
  html_.ForgetPiecesBefore(static_cast<int32_t>(holding - pieceStart_.begin()) - 1);
}

void CPageText::ForgetChunksBefore(int32_t inUse, int64_t outByte) {
  inUse = std::min(inUse, GetChunkCount());
  const int32_t first = GetFirstHeldChunk();
  if (inUse - kKeepChunksBehind <= first) return;
  const int64_t reach = (inUse < GetChunkCount() ? chunks_[inUse].startChar : cutChar_) - kScrapeReach;
  int32_t drop = first;
  while (drop < inUse - kKeepChunksBehind && chunks_[drop].endChar < reach &&
         ByteOf(chunks_[drop].endChar) <= outByte)
    ++drop;
  chunks_.drop_front(static_cast<size_t>(drop));
}

int32_t CPageText::FirstChunkEndingFrom(int64_t character) const {
  int32_t low = GetFirstHeldChunk();
  int32_t high = GetChunkCount();
  while (low < high) {
    const int32_t middle = low + (high - low) / 2;
    if (chunks_[middle].endChar < character) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

void CPageText::SetEndOfStream() {
  endOfStream_ = true;
  html_.SetEndOfStream(true);
}

// ---- Positions

StreamPos CPageText::ToPos(int64_t character) const {
  if (character < 0) character = 0;
  if (character >= ReadableChars()) return html_.End();
  const int64_t byte = character * width_;
  // Most questions are about the newest piece.
  int32_t piece = static_cast<int32_t>(pieceStart_.size()) - 1;
  if (byte < pieceStart_[piece]) {
    const auto it = std::upper_bound(pieceStart_.begin(), pieceStart_.end(), byte);
    piece = static_cast<int32_t>(it - pieceStart_.begin()) - 1;
  }
  const int64_t inPiece = byte - pieceStart_[piece];
  if (width_ == 1) return {piece, static_cast<int32_t>(inPiece)};
  // A piece that starts at an odd byte opens with the second half of a character.
  const int64_t lead = pieceStart_[piece] & 1;
  return {piece, static_cast<int32_t>((inPiece - lead) / 2)};
}

int64_t CPageText::ToCharSlow(StreamPos pos) const {
  pos = html_.Normalize(pos);
  if (html_.AtEnd(pos)) return ReadableChars();
  // An 8-bit piece's bytes are its characters: no need to ask where the character begins.
  const int64_t byte = html_.IsWide() ? static_cast<int64_t>(html_.GetByteOffset(pos)) : pos.offset;
  return (pieceStart_[pos.piece] + byte) >> (width_ - 1);
}

// ---- Chunks

HRESULT CPageText::BuildChunks() {
  if (disabled_) return S_OK;
  StreamPos cut = ToPos(cutChar_);
  // The name of a tag the general calls read; made once for every tag of the call.
  std::u16string name;
  // Plain runs are read from an 8-bit piece's bytes.
  const bool narrow = !html_.IsWide();
  // One loop for tags and text alike: it runs for every markup item of a page.
  while (!html_.AtEnd(cut)) {
    if (narrow && CanCutPlainRun()) cut = CutPlainRun(cut);
    if (cut_ == Cut::ExpectTag) {
      CKeloBrokenHTML::PlainTag tag;
      int64_t endChar = 0;
      if (!endOfStream_ && ReadableChars() < tagRetryChar_) return S_OK;
      // Most tags are plain and lie within one 8-bit piece: read there, with no position
      // to convert and no name copied out unless the tag becomes a chunk.
      const bool plain = html_.ReadPlainTagInPiece(cut, &tag);
      if (plain) {
        inRawText_ = false;
        endChar = cutChar_ + (tag.after.offset - cut.offset);
      } else if (!ReadGeneralTag(cut, &tag, &endChar, &name)) {
        tagRetryChar_ = NextTagAttempt();
        return S_OK;
      }
      tagRetryChar_ = 0;
      if (!CHtmlTagName::IsInline(tag.known)) inlineSinceContent_ = false;
      if (CHtmlTagName::IsOutline(tag.known)) ProcessMetadata(cut, tag.after, tag.known);
      if (inBody_ && CHtmlTagName::IsSeparator(tag.known)) {
        PageChunk& chunk = AddChunk(PageChunk::kSeparator, cutChar_, endChar, cut, tag.after);
        chunk.runsOn = CHtmlTagName::IsInline(tag.known);
        if (plain) {
          chunk.SetTag(tag.name.data(), tag.name.size());
        } else {
          chunk.SetTag(name.data(), name.size());
        }
      }
      cutChar_ = endChar;
      cut = tag.after;
      cut_ = Cut::InContent;
      if (disabled_) return S_OK;
    } else {
      // What an earlier call read of this text held no '<': search on from where it stopped.
      const StreamPos from = contentSearchedChar_ > cutChar_ ? ToPos(contentSearchedChar_) : cut;
      StreamPos lt = html_.FindInPiece(from, '<');
      if (html_.AtEnd(lt)) lt = html_.FindFirstOf(from, u"<");
      if (html_.AtEnd(lt) && !endOfStream_) {
        contentSearchedChar_ = ReadableChars();
        if (inBody_) CutLongText(cut, ReadableChars(), RunEnd::Open);
        return S_OK;
      }
      const int64_t ltChar = lt.piece == cut.piece ? cutChar_ + (lt.offset - cut.offset) : ToChar(lt);
      if (inBody_ && ltChar > cutChar_) {
        cut = CutLongText(cut, ltChar, RunEnd::Closed);
        AddChunk(PageChunk::kContent, cutChar_, ltChar, cut, lt).runsOn = inlineSinceContent_;
        inlineSinceContent_ = true;
      }
      if (titlePending_) {
        title_ = html_.GetText(cut, lt);
        decodedTitle_ = html_.GetDecodedText(cut, lt);
        titlePending_ = false;
      }
      cutChar_ = ltChar;
      cut = lt;
      cut_ = Cut::ExpectTag;
    }
  }
  return S_OK;
}

bool CPageText::CanCutPlainRun() const {
  return tagRetryChar_ == 0 && !titlePending_ && (cut_ == Cut::ExpectTag || contentSearchedChar_ <= cutChar_);
}

StreamPos CPageText::CutPlainRun(StreamPos cut) {
  const int32_t piece = cut.piece;
  const uint8_t* data = html_.GetPieceBytes(piece);
  const auto chars = static_cast<int32_t>(html_.GetPiece(piece)->Size());
  int32_t at = cut.offset;
  int64_t cutChar = cutChar_;
  bool inlineSinceContent = inlineSinceContent_;
  bool readTag = false;
  Cut state = cut_;
  while (true) {
    if (state == Cut::InContent) {
      // Tags often follow each other with no text between: no search for those.
      PageChunk::Digits digits = PageChunk::kNoDigits;
      const uint8_t* lt = data[at] == '<' ? data + at : FindTagStart(data + at, data + chars, &digits);
      if (!lt) break;
      const auto ltOffset = static_cast<int32_t>(lt - data);
      const int64_t ltChar = cutChar + (ltOffset - at);
      if (inBody_ && ltChar > cutChar) {
        // A text long enough to be cut is for the general loop.
        if (ltChar > cutChar + kLongText) break;
        PageChunk& chunk = AddChunk(PageChunk::kContent, cutChar, ltChar, {piece, at}, {piece, ltOffset});
        chunk.runsOn = inlineSinceContent;
        chunk.digits = digits;
        inlineSinceContent = true;
      }
      cutChar = ltChar;
      at = ltOffset;
      state = Cut::ExpectTag;
    }
    CKeloBrokenHTML::PlainTag tag;
    // The outline's tags change what the loop acts on: the general loop reads them again.
    if (!CKeloBrokenHTML::ReadPlainTagInBytes(data, chars, {piece, at}, &tag) ||
        CHtmlTagName::IsOutline(tag.known))
      break;
    readTag = true;
    const int64_t endChar = cutChar + (tag.after.offset - at);
    if (!CHtmlTagName::IsInline(tag.known)) inlineSinceContent = false;
    if (inBody_ && CHtmlTagName::IsSeparator(tag.known)) {
      PageChunk& chunk = AddChunk(PageChunk::kSeparator, cutChar, endChar, {piece, at}, tag.after);
      chunk.runsOn = CHtmlTagName::IsInline(tag.known);
      chunk.SetTagInPlace(tag.name.data(), tag.name.size(), data + chars - tag.name.data());
    }
    cutChar = endChar;
    at = tag.after.offset;
    state = Cut::InContent;
  }
  if (readTag) inRawText_ = false;
  cutChar_ = cutChar;
  inlineSinceContent_ = inlineSinceContent;
  cut_ = state;
  return {piece, at};
}

StreamPos CPageText::CutLongRun(StreamPos cut, int64_t end, int64_t decidable) {
  int64_t at = std::max(cutChar_ + kLongText, longTextChar_);
  while (at < decidable) {
    const StreamPos space = html_.FindFirstOf(ToPos(at), ToPos(decidable), u" \t\r\n");
    if (!(space < ToPos(decidable))) {
      at = decidable;
      break;
    }
    at = ToChar(space);
    const StreamPos to = ToPos(std::min(end, at + kDigitClearance));
    const StreamPos digit =
        html_.FindFirstOf(ToPos(std::max(cutChar_, at - kDigitClearance)), to, u"0123456789");
    if (digit < to) {
      // No space within reach of this digit will do.
      at = ToChar(digit) + kDigitClearance + 1;
      continue;
    }
    AddChunk(PageChunk::kContent, cutChar_, at, cut, space).runsOn = inlineSinceContent_;
    inlineSinceContent_ = true;
    cutChar_ = at;
    cut = space;
    at += kLongText;
  }
  longTextChar_ = at;
  return cut;
}

// A tag read again from its start each time a piece arrives costs the square of its length
// when a page comes in small pieces. Waiting until the text behind the tag has grown by as
// much as it had (an eighth of it past 64 KB) keeps the reading linear; up to 8 KB a piece
// of the usual size always brings the next attempt, so nothing is held back for longer.
int64_t CPageText::NextTagAttempt() const {
  constexpr int64_t kUsualPiece = 8192;
  const int64_t read = ReadableChars() - cutChar_;
  return ReadableChars() + std::max(std::min(read, kUsualPiece), read / 8);
}

// Inline in the chunking loop, its one caller: every tag of a wide page is read here.
inline bool CPageText::ReadGeneralTag(StreamPos cut, CKeloBrokenHTML::PlainTag* tag, int64_t* endChar,
                                      std::u16string* name) {
  *name = html_.GetTagName(cut);
  const StreamPos end = html_.SkipTag(cut, *name);
  if (html_.AtEnd(end)) {
    inRawText_ = Strings::EqualsNoCase(*name, u"script") || Strings::EqualsNoCase(*name, u"style");
    if (!endOfStream_) return false;
  } else {
    inRawText_ = false;
  }
  *endChar = ToChar(end);
  tag->name = {};
  tag->known = CHtmlTagName::IsComment(*name) ? KnownTag::kInline : CHtmlTagName::LookUp(*name);
  tag->after = html_.Normalize(end);
  return true;
}

void CPageText::ProcessMetadata(StreamPos tagStart, StreamPos tagEnd, CKeloBrokenHTML::KnownTag tag) {
  using KnownTag = CKeloBrokenHTML::KnownTag;
  switch (tag) {
    case KnownTag::kBody:
      if (!inBody_) {
        inBody_ = true;
        firstBodyChunk_ = GetChunkCount();
      }
      break;
    case KnownTag::kCloseBody:
      inBody_ = false;
      break;
    case KnownTag::kHead:
      inHead_ = true;
      break;
    case KnownTag::kCloseHead:
      inHead_ = false;
      break;
    case KnownTag::kTitle:
      if (!inBody_) titlePending_ = true;
      break;
    case KnownTag::kMeta:
      if (inHead_ && html_.GetText(tagStart, tagEnd).find(u"name=\"kelo\" content=\"disable\"") !=
                         std::u16string::npos) {
        TraceMessage(2, "CPageText::ProcessMetadata: page opted out");
        disabled_ = true;
      }
      break;
    default:
      break;
  }
}

void CPageText::ReleaseChunks(Release release) {
  const int32_t count = GetChunkCount();
  int32_t window = 0;
  if (firstBodyChunk_ >= 0 && !endOfStream_ && !inRawText_) {
    window = std::min(kHoldBackChunks, std::max(0, count - firstBodyChunk_));
  }
  const auto releaseOne = [](PageChunk& chunk) {
    chunk.state = std::max<uint8_t>(chunk.state, PageChunk::kReleased);
  };
  // Everything in front of the window goes, a block at a time; in it, what lies far enough
  // behind the received text.
  const int32_t held = std::max(lastReleased_ + 1, count - window);
  chunks_.for_each(static_cast<size_t>(lastReleased_ + 1), static_cast<size_t>(held), releaseOne);
  const int64_t readable = ReadableChars();
  int32_t last = held - 1;
  while (last + 1 < count && readable - chunks_[last + 1].endChar >= kHoldBackChars)
    releaseOne(chunks_[++last]);
  if (release == Release::OneMore && last + 1 < count) releaseOne(chunks_[++last]);
  lastReleased_ = last;
}
