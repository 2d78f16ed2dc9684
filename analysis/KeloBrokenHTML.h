#pragma once
// The forgiving reader of a page that arrives in pieces. Pieces are kept as they came and
// never joined; every question (where the next tag starts, where it ends, what text lies
// between two places) is answered by walking the pieces in place. Malformed markup is never
// rejected, and a question that runs past the received text answers "at end" so that the
// caller waits for more.
//
// Offsets count characters: bytes in an 8-bit page, UTF-16 code units (little-endian) in a
// wide one. In a wide page a piece may end in the middle of a character; that character
// belongs to the piece it starts in and is readable once the next piece has arrived.
//
// Owned by one page stream processor and used under its lock.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/HtmlTagName.h"
#include "analysis/KeloBuffer.h"
#include "analysis/StreamPos.h"
#include "platform/WinTypes.h"

class CKeloBrokenHTML {
 public:
  enum class Direction { Backward, Forward };

  CKeloBrokenHTML() = default;
  CKeloBrokenHTML(const CKeloBrokenHTML&) = delete;
  CKeloBrokenHTML& operator=(const CKeloBrokenHTML&) = delete;

  // Takes the piece; the first piece decides the width and whether the page is an image.
  // An empty piece is accepted and dropped. E_POINTER for null, E_OUTOFMEMORY when the
  // list cannot grow (the piece is not added).
  HRESULT AddBuffer(std::unique_ptr<CKeloBuffer> piece);
  // Copies the bytes into a new piece and adds it.
  HRESULT AddBytes(const void* bytes, size_t size);
  // Frees every piece and returns to 8-bit; processability and the byte total stay.
  void Clear();
  // Frees the bytes of the pieces before the index, which no reader comes back to; their
  // places and sizes stay, so that positions keep their meaning.
  void ForgetPiecesBefore(int32_t index);
  // No more pieces will come: a look-ahead that ran out of text may now settle.
  void SetEndOfStream(bool ended) { endOfStream_ = ended; }
  bool IsEndOfStream() const { return endOfStream_; }

  bool IsWide() const { return wide_; }
  bool IsProcessable() const { return processable_; }
  uint64_t GetTotalBytes() const { return totalBytes_; }
  int32_t GetPieceCount() const { return static_cast<int32_t>(pieces_.size()); }
  // Pieces whose bytes are still held.
  int32_t GetHeldPieceCount() const { return GetPieceCount() - forgotten_; }
  const CKeloBuffer* GetPiece(int32_t index) const;
  // The bytes of a piece (null for one not received), for readers that walk them directly.
  const uint8_t* GetPieceBytes(int32_t index) const {
    return index >= 0 && index < GetPieceCount() ? pieces_[index].data : nullptr;
  }
  // The byte in its piece where the character at pos begins (for copying bytes out).
  size_t GetByteOffset(StreamPos pos) const;

  // Positions.
  StreamPos Begin() const { return Normalize({0, 0}); }
  StreamPos End() const { return {GetPieceCount(), 0}; }
  bool AtEnd(StreamPos pos) const { return pos.piece >= GetPieceCount(); }
  // Moves a position onto its first readable character (or the end). Inline, as are the
  // other per-character steps: the processor asks them for nearly every character it reads.
  StreamPos Normalize(StreamPos pos) const { return IsNormal(pos) ? pos : NormalizeSlow(pos); }
  // Whether pos stands on a readable character of its piece, as Normalize leaves it.
  bool IsNormal(StreamPos pos) const {
    // Unsigned, a negative piece or offset fails the same test as one past the end.
    return static_cast<uint32_t>(pos.piece) < pieces_.size() &&
           static_cast<uint32_t>(pos.offset) < static_cast<uint32_t>(pieces_[pos.piece].chars);
  }
  // The character at pos, widened; 0 at end.
  char16_t CharAt(StreamPos pos) const {
    pos = Normalize(pos);
    if (AtEnd(pos)) return 0;
    return Read(pos.piece, pos.offset);
  }
  // The same at a normalised pos short of the end, unchecked: for a reader that walks with
  // NextChar and has just asked AtEnd.
  char16_t CharAtNormalized(StreamPos pos) const { return Read(pos.piece, pos.offset); }
  // The position behind the character at a normalised pos (cheaper than Advance by one).
  StreamPos NextChar(StreamPos pos) const {
    if (AtEnd(pos)) return End();
    if (pos.offset + 1 < pieces_[pos.piece].chars) return {pos.piece, pos.offset + 1};
    return Normalize({pos.piece + 1, 0});
  }
  // Moves by n characters, stopping at the start or the end.
  StreamPos Advance(StreamPos pos, int64_t n) const;
  StreamPos Back(StreamPos pos, int64_t n) const;
  // Characters from `from` to `to` (0 when to lies before from).
  int64_t Distance(StreamPos from, StreamPos to) const;

  // Searches in [from, to); each answers End() when nothing is found.
  StreamPos FindFirstOf(StreamPos from, StreamPos to, std::u16string_view set) const;
  StreamPos FindFirstOf(StreamPos from, std::u16string_view set) const {
    return FindFirstOf(from, End(), set);
  }
  // Characters below 256 to search for, built once for many searches.
  using CharTable = std::array<bool, 256>;
  static CharTable MakeCharTable(std::u16string_view set);
  StreamPos FindFirstOf(StreamPos from, StreamPos to, const CharTable& table) const;
  // A table with the range of values it holds: scans rule out many bytes at a time by the
  // range before they ask the table.
  struct ByteSet {
    CharTable table{};
    uint8_t low = 0;
    uint8_t span = 255;
  };
  static ByteSet MakeByteSet(const CharTable& table);
  StreamPos FindFirstOf(StreamPos from, StreamPos to, const ByteSet& set) const;
  // The first byte in [from, to) the set holds; to when there is none.
  static const uint8_t* FindByte(const uint8_t* from, const uint8_t* to, const ByteSet& set);
  // The first occurrence, ASCII letters compared without case, that lies wholly in range.
  StreamPos FindString(StreamPos from, StreamPos to, std::u16string_view text) const;
  StreamPos FindString(StreamPos from, std::u16string_view text) const {
    return FindString(from, End(), text);
  }
  // The last occurrence, case-sensitive, that lies wholly in [limit, from).
  StreamPos FindStringBackward(StreamPos from, StreamPos limit, std::u16string_view text) const;

  // The text between two positions. 8-bit text is decoded as one range (UTF-8 where valid,
  // Latin-1 byte by byte where not), so a character cut between pieces stays whole.
  std::u16string GetText(StreamPos from, StreamPos to) const;
  // As GetText, with every character reference replaced by its one decoded character.
  std::u16string GetDecodedText(StreamPos from, StreamPos to) const;
  // The same, appended to *text; *bytes is room for the 8-bit text on its way (kept by a
  // caller that decodes often, so that it is allocated once).
  void AppendDecodedText(StreamPos from, StreamPos to, std::u16string* text, std::string* bytes) const;
  // Decodes the reference that starts at the '&' at pos, reading no further than limit;
  // *after receives the position behind it.
  static void AppendDecoded(std::string* bytes, char16_t c);
  char16_t DecodeReference(StreamPos at, StreamPos limit, StreamPos* after) const;
  char16_t DecodeReference(StreamPos at, StreamPos* after) const { return DecodeReference(at, End(), after); }
  // Whether "&nbsp" or "&#160" ends at the ';' at pos (Backward) or starts at the '&' at pos
  // (Forward).
  bool IsNonBreakingSpace(StreamPos pos, Direction direction) const;

  // Markup.
  std::u16string GetTagName(StreamPos at) const;
  StreamPos FindTagEnd(StreamPos at) const;
  StreamPos SkipTag(StreamPos at) const;
  // As SkipTag, for a caller that already read the tag's name with GetTagName.
  StreamPos SkipTag(StreamPos at, std::u16string_view name) const;
  using KnownTag = ::KnownTag;
  // A plain tag as read where it stands: its name's bytes in the piece (a closing tag's '/'
  // included), what the name is, and the position behind the tag.
  struct PlainTag {
    std::span<const uint8_t> name;
    KnownTag known = KnownTag::kOther;
    StreamPos after;
  };
  // GetTagName and SkipTag in one, for a plain tag (no comment, no raw text) of an 8-bit page
  // whose name and end lie in the piece it starts in, followed by more of that piece. False
  // when the tag is not such; the general calls then decide. Nothing is copied out: most
  // tags are only looked at, and few become chunks.
  bool ReadPlainTagInPiece(StreamPos at, PlainTag* tag) const;
  // The same over the bytes of at's piece (chars of them), for a caller that walks an 8-bit
  // piece itself. Inline: it runs for nearly every tag of a page.
  static bool ReadPlainTagInBytes(const uint8_t* data, int32_t chars, StreamPos at, PlainTag* tag) {
    if (at.offset < 0 || at.offset + 1 >= chars || data[at.offset] != '<') return false;
    const uint8_t* name = data + at.offset + 1;
    if (*name == '!') return false;
    const bool closing = *name == '/';
    // Well short of the general name cap, so both readings take the same name.
    const uint8_t* limit = data + std::min(chars, at.offset + 1 + closing + kMaxPlainTagName);
    bool quoted = false;
    const uint8_t* nameEnd = CHtmlTagName::FindNameEnd(name + closing, limit, closing, &quoted);
    if (nameEnd >= limit) return false;
    tag->name = {name, nameEnd};
    tag->known = CHtmlTagName::LookUpBytes(tag->name, data + chars - name);
    if (CHtmlTagName::IsRawText(tag->known)) return false;
    // A tag without attributes ends right behind its name, unless a quote in the name hides
    // that '>' (then the quote-aware search decides). A name without a quote holds no '>'
    // either: the search for the end starts behind it.
    const auto last = static_cast<int32_t>(nameEnd - data);
    const int32_t tagEnd =
        *nameEnd == '>' && !quoted ? last : FindTagEndInBytes(data, chars, quoted ? at.offset + 1 : last);
    if (tagEnd < 0 || tagEnd + 1 >= chars) return false;
    tag->after = {at.piece, tagEnd + 1};
    return true;
  }
  // The first c from pos within pos's piece of an 8-bit page; End() when it is not there.
  // Inline: the processor asks for the end of every text between two tags.
  StreamPos FindInPiece(StreamPos pos, char c) const {
    if (wide_ || pos.piece < 0 || pos.piece >= GetPieceCount()) return End();
    const Piece& piece = pieces_[pos.piece];
    if (pos.offset < 0 || pos.offset >= piece.chars) return End();
    const void* hit = std::memchr(piece.data + pos.offset, c, static_cast<size_t>(piece.chars - pos.offset));
    if (!hit) return End();
    return {pos.piece, static_cast<int32_t>(static_cast<const uint8_t*>(hit) - piece.data)};
  }

 private:
  // The longest name a plain tag is read with in place.
  static constexpr int32_t kMaxPlainTagName = 64;
  struct Piece {
    const uint8_t* data = nullptr;
    size_t size = 0;
    // Byte where the piece's first character starts: 1 in a wide page when the character
    // before it straddled into this piece.
    uint8_t lead = 0;
    int32_t chars = 0;
  };

  void DetectContent(const CKeloBuffer& first);
  StreamPos NormalizeSlow(StreamPos pos) const;
  char16_t Read(int32_t piece, int32_t offset) const {
    const Piece& p = pieces_[piece];
    if (!wide_) return p.data[offset];
    const size_t b = p.lead + 2 * static_cast<size_t>(offset);
    const uint8_t high = b + 1 < p.size ? p.data[b + 1] : pieces_[piece + 1].data[0];
    return static_cast<char16_t>(p.data[b] | (high << 8));
  }
  // The first character in [first, last) of a wide piece that match accepts, or -1. The
  // characters whose two bytes both lie in the piece are read straight from it.
  template <typename Match>
  int32_t ScanWide(int32_t piece, int32_t first, int32_t last, Match match) const {
    const Piece& p = pieces_[piece];
    const uint8_t* units = p.data + p.lead;
    const int32_t whole = std::min(last, static_cast<int32_t>((p.size - p.lead) / 2));
    int32_t k = first;
    for (; k < whole; ++k) {
      if (match(static_cast<char16_t>(units[2 * k] | (units[2 * k + 1] << 8)))) return k;
    }
    for (; k < last; ++k) {
      if (match(Read(piece, k))) return k;
    }
    return -1;
  }
  // The first unit in [first, last) of a wide piece that the set holds, or -1.
  int32_t FindInSetWide(int32_t piece, int32_t first, int32_t last, const ByteSet& set) const;
  // The first unit in [first, last) of a wide piece equal to c, or -1.
  int32_t FindUnitWide(int32_t piece, int32_t first, int32_t last, char16_t c) const;
  // Whether text matches at pos (ASCII case folded when foldCase).
  bool MatchesAt(StreamPos pos, StreamPos to, std::u16string_view text, bool foldCase) const;
  void AppendRaw(std::string* bytes, std::u16string* wide, StreamPos from, StreamPos to) const;
  // The tag's end searched in the bytes of the 8-bit piece where it starts, from the byte
  // behind its '<' or its name; -1 when that cannot decide.
  static int32_t FindTagEndInBytes(const uint8_t* data, int32_t chars, int32_t from);
  static int32_t FindTagEndQuotedInBytes(const uint8_t* data, int32_t chars, int32_t from);

  std::vector<std::unique_ptr<CKeloBuffer>> buffers_;
  std::vector<Piece> pieces_;
  int32_t forgotten_ = 0;  // pieces whose bytes are freed, from the first
  uint64_t totalBytes_ = 0;
  bool wide_ = false;
  bool processable_ = true;
  bool endOfStream_ = false;
};
