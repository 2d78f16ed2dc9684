#include "analysis/KeloBrokenHTML.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "analysis/HtmlReference.h"
#include "analysis/MakeRoomForOne.h"
#include "analysis/TextUnicode.h"
#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "core/TraceLog.h"

namespace {

constexpr char16_t Fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f'; }

// Longer tag names mean nothing to us; the cap keeps a '<' without a '>' from copying out
// the rest of the page each time it is looked at.
constexpr size_t kMaxTagName = 256;
// How far behind a tag's first '>' a quote-aware end may lie.
constexpr int64_t kQuoteWindow = 200;

}  // namespace

HRESULT CKeloBrokenHTML::AddBytes(const void* bytes, size_t size) {
  std::unique_ptr<CKeloBuffer> piece;
  const HRESULT hr = CKeloBuffer::Create(bytes, size, &piece);
  if (FAILED(hr)) return hr;
  return AddBuffer(std::move(piece));
}

HRESULT CKeloBrokenHTML::AddBuffer(std::unique_ptr<CKeloBuffer> piece) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  if (!piece) return hr = E_POINTER;
  if (piece->Size() == 0) return hr;
  try {
    MakeRoomForOne(buffers_);
    MakeRoomForOne(pieces_);
  } catch (const std::bad_alloc&) {
    TraceAllocationFailed();
    return hr = E_OUTOFMEMORY;
  }
  if (pieces_.empty()) DetectContent(*piece);

  Piece info;
  info.data = piece->Data();
  info.size = piece->Size();
  if (wide_) {
    // A character cut by the previous piece's end belongs to that piece and becomes
    // readable now that its second byte has come.
    if (!pieces_.empty()) {
      Piece& previous = pieces_.back();
      if ((previous.size - previous.lead) % 2 == 1) {
        info.lead = 1;
        ++previous.chars;
      }
    }
    info.chars = static_cast<int32_t>((info.size - info.lead) / 2);
  } else {
    info.chars = static_cast<int32_t>(info.size);
  }
  totalBytes_ += info.size;
  buffers_.push_back(std::move(piece));
  pieces_.push_back(info);
  return hr;
}

void CKeloBrokenHTML::DetectContent(const CKeloBuffer& first) {
  const uint8_t* b = first.Data();
  const size_t size = first.Size();
  auto is = [&](size_t at, const char* text) {
    for (size_t i = 0; text[i]; ++i) {
      if (Fold(b[at + i]) != Fold(static_cast<char16_t>(text[i]))) return false;
    }
    return true;
  };
  if ((size >= 6 && is(0, "gif89a")) || (size >= 4 && std::memcmp(b + 1, "PNG", 3) == 0) ||
      (size > 10 && std::memcmp(b + 6, "JFIF", 4) == 0)) {
    processable_ = false;
    return;
  }
  if (TextUnicode::HasByteOrderMark(b, size)) {
    TraceMessage(3, "CKeloBrokenHTML::AddBuffer: detected unicode signature");
    wide_ = true;
  } else if (TextUnicode::HasNullBytes(b, size)) {
    TraceMessage(3, "CKeloBrokenHTML::AddBuffer: detected unicode null bytes");
    wide_ = true;
  }
}

void CKeloBrokenHTML::Clear() {
  pieces_.clear();
  buffers_.clear();
  forgotten_ = 0;
  wide_ = false;
  endOfStream_ = false;
}

void CKeloBrokenHTML::ForgetPiecesBefore(int32_t index) {
  for (index = std::min(index, GetPieceCount()); forgotten_ < index; ++forgotten_) {
    buffers_[forgotten_].reset();
    pieces_[forgotten_].data = nullptr;
  }
}

const CKeloBuffer* CKeloBrokenHTML::GetPiece(int32_t index) const {
  if (index < 0 || index >= GetPieceCount()) return nullptr;
  return buffers_[index].get();
}

size_t CKeloBrokenHTML::GetByteOffset(StreamPos pos) const {
  pos = Normalize(pos);
  if (AtEnd(pos)) return 0;
  const Piece& p = pieces_[pos.piece];
  return wide_ ? p.lead + 2 * static_cast<size_t>(pos.offset) : static_cast<size_t>(pos.offset);
}

StreamPos CKeloBrokenHTML::NormalizeSlow(StreamPos pos) const {
  if (pos.piece < 0) pos = {0, 0};
  if (pos.offset < 0) pos.offset = 0;
  const int32_t n = GetPieceCount();
  while (pos.piece < n && pos.offset >= pieces_[pos.piece].chars) {
    pos.offset -= pieces_[pos.piece].chars;
    ++pos.piece;
  }
  if (pos.piece >= n) return End();
  return pos;
}

StreamPos CKeloBrokenHTML::Advance(StreamPos pos, int64_t n) const {
  if (n < 0) return Back(pos, -n);
  pos = Normalize(pos);
  while (n > 0 && !AtEnd(pos)) {
    const int64_t available = pieces_[pos.piece].chars - pos.offset;
    if (n < available) {
      pos.offset += static_cast<int32_t>(n);
      return pos;
    }
    n -= available;
    pos = Normalize({pos.piece + 1, 0});
  }
  return pos;
}

StreamPos CKeloBrokenHTML::Back(StreamPos pos, int64_t n) const {
  if (n < 0) return Advance(pos, -n);
  pos = Normalize(pos);
  while (n > 0) {
    if (pos.offset >= n) {
      pos.offset -= static_cast<int32_t>(n);
      return pos;
    }
    n -= pos.offset;
    int32_t p = pos.piece - 1;
    while (p >= 0 && pieces_[p].chars == 0) --p;
    if (p < 0) return Begin();
    pos = {p, pieces_[p].chars};
  }
  return pos;
}

int64_t CKeloBrokenHTML::Distance(StreamPos from, StreamPos to) const {
  from = Normalize(from);
  to = Normalize(to);
  if (to <= from) return 0;
  if (from.piece == to.piece) return to.offset - from.offset;
  int64_t count = pieces_[from.piece].chars - from.offset;
  for (int32_t p = from.piece + 1; p < to.piece; ++p) count += pieces_[p].chars;
  return count + to.offset;
}

StreamPos CKeloBrokenHTML::FindFirstOf(StreamPos from, StreamPos to, std::u16string_view set) const {
  from = Normalize(from);
  to = Normalize(to);
  if (set.empty() || from >= to) return End();
  // A one-character set goes to memchr (or a plain comparison); only larger sets need the
  // table.
  bool bytes[256];
  if (set.size() > 1) {
    std::memset(bytes, 0, sizeof bytes);
    for (char16_t c : set) {
      if (c < 256) bytes[c] = true;
    }
  }
  for (int32_t p = from.piece; p < GetPieceCount() && p <= to.piece; ++p) {
    const int32_t first = p == from.piece ? from.offset : 0;
    const int32_t last = p == to.piece ? to.offset : pieces_[p].chars;
    if (!wide_) {
      const uint8_t* data = pieces_[p].data;
      if (set.size() == 1) {
        if (set[0] >= 256) continue;
        const void* hit = std::memchr(data + first, set[0], last - first);
        if (hit) return {p, static_cast<int32_t>(static_cast<const uint8_t*>(hit) - data)};
        continue;
      }
      for (int32_t k = first; k < last; ++k) {
        if (bytes[data[k]]) return {p, k};
      }
      continue;
    }
    const int32_t hit =
        set.size() == 1
            ? FindUnitWide(p, first, last, set[0])
            : ScanWide(p, first, last,
                       [&](char16_t c) { return c < 256 ? bytes[c] : set.find(c) != std::u16string_view::npos; });
    if (hit >= 0) return {p, hit};
  }
  return End();
}

int32_t CKeloBrokenHTML::FindUnitWide(int32_t piece, int32_t first, int32_t last, char16_t c) const {
  int32_t k = first;
#if defined(__SSE2__)
  // Eight whole units at a time (the little-endian bytes of the piece compared as they lie).
  const Piece& p = pieces_[piece];
  const uint8_t* units = p.data + p.lead;
  const int32_t whole = std::min(last, static_cast<int32_t>((p.size - p.lead) / 2));
  const __m128i wanted = _mm_set1_epi16(static_cast<short>(c));
  for (; k + 8 <= whole; k += 8) {
    const __m128i eight = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + 2 * k));
    const unsigned equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(eight, wanted)));
    if (equal != 0) return k + __builtin_ctz(equal) / 2;
  }
#endif
  return ScanWide(piece, k, last, [c](char16_t unit) { return unit == c; });
}

CKeloBrokenHTML::CharTable CKeloBrokenHTML::MakeCharTable(std::u16string_view set) {
  CharTable table{};
  for (char16_t c : set) {
    if (c < 256) table[c] = true;
  }
  return table;
}

// For a search or two; many searches with one table make its byte set once.
StreamPos CKeloBrokenHTML::FindFirstOf(StreamPos from, StreamPos to, const CharTable& table) const {
  return FindFirstOf(from, to, MakeByteSet(table));
}

CKeloBrokenHTML::ByteSet CKeloBrokenHTML::MakeByteSet(const CharTable& table) {
  ByteSet set;
  set.table = table;
  int first = -1;
  int last = -1;
  for (int c = 0; c < 256; ++c) {
    if (!table[c]) continue;
    if (first < 0) first = c;
    last = c;
  }
  if (first < 0) first = last = 0;
  set.low = static_cast<uint8_t>(first);
  set.span = static_cast<uint8_t>(last - first);
  return set;
}

const uint8_t* CKeloBrokenHTML::FindByte(const uint8_t* from, const uint8_t* to, const ByteSet& set) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: only those within the set's range are looked up.
  const __m128i low = _mm_set1_epi8(static_cast<char>(set.low));
  const __m128i span = _mm_set1_epi8(static_cast<char>(set.span));
  // The first of the sixteen bytes at at, from skip on, that the set holds; null when none.
  const auto firstIn = [&](const uint8_t* at, int skip) -> const uint8_t* {
    const __m128i offset = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), low);
    auto inRange =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(offset, span), offset)));
    for (inRange &= ~0u << skip; inRange != 0; inRange &= inRange - 1) {
      const int i = __builtin_ctz(inRange);
      if (set.table[at[i]]) return at + i;
    }
    return nullptr;
  };
  // The bytes the blocks leave over are read by one more block that ends with the range, its
  // bytes already read skipped, rather than one at a time. A shorter range is read bytewise:
  // a search that goes on behind a hit there often stops within a byte or two.
  const ptrdiff_t length = to - from;
  const uint8_t* hit = nullptr;
  if (length >= 16) {
    for (; to - from >= 16; from += 16) {
      if ((hit = firstIn(from, 0))) return hit;
    }
    if (from < to) hit = firstIn(to - 16, static_cast<int>(from - (to - 16)));
    return hit ? hit : to;
  }
#endif
  // Four bytes a round while that many are left: most ranges here are short texts.
  for (; to - from >= 4; from += 4) {
    if (set.table[from[0]]) return from;
    if (set.table[from[1]]) return from + 1;
    if (set.table[from[2]]) return from + 2;
    if (set.table[from[3]]) return from + 3;
  }
  for (; from < to; ++from) {
    if (set.table[*from]) return from;
  }
  return to;
}

StreamPos CKeloBrokenHTML::FindFirstOf(StreamPos from, StreamPos to, const ByteSet& set) const {
  from = Normalize(from);
  to = Normalize(to);
  for (int32_t p = from.piece; p < GetPieceCount() && p <= to.piece && from < to; ++p) {
    const int32_t first = p == from.piece ? from.offset : 0;
    const int32_t last = p == to.piece ? to.offset : pieces_[p].chars;
    if (wide_) {
      const int32_t hit = FindInSetWide(p, first, last, set);
      if (hit >= 0) return {p, hit};
      continue;
    }
    const uint8_t* data = pieces_[p].data;
    const uint8_t* hit = FindByte(data + first, data + last, set);
    if (hit < data + last) return {p, static_cast<int32_t>(hit - data)};
  }
  return End();
}

int32_t CKeloBrokenHTML::FindInSetWide(int32_t piece, int32_t first, int32_t last, const ByteSet& set) const {
  int32_t k = first;
#if defined(__SSE2__)
  // Eight whole units at a time: only those within the set's range are looked up (characters
  // from 256 on fall outside it).
  const Piece& p = pieces_[piece];
  const uint8_t* units = p.data + p.lead;
  const int32_t whole = std::min(last, static_cast<int32_t>((p.size - p.lead) / 2));
  const __m128i low = _mm_set1_epi16(static_cast<short>(set.low));
  const __m128i span = _mm_set1_epi16(static_cast<short>(set.span));
  for (; k + 8 <= whole; k += 8) {
    const __m128i eight = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + 2 * k));
    const __m128i over = _mm_subs_epu16(_mm_sub_epi16(eight, low), span);
    unsigned inRange = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(over, _mm_setzero_si128())));
    while (inRange != 0) {
      const int32_t i = __builtin_ctz(inRange) / 2;
      const char16_t c = static_cast<char16_t>(units[2 * (k + i)] | (units[2 * (k + i) + 1] << 8));
      if (c < 256 && set.table[c]) return k + i;
      inRange &= ~(3u << (2 * i));
    }
  }
#endif
  return ScanWide(piece, k, last, [&set](char16_t c) { return c < 256 && set.table[c]; });
}

bool CKeloBrokenHTML::MatchesAt(StreamPos pos, StreamPos to, std::u16string_view text, bool foldCase) const {
  for (char16_t expected : text) {
    if (AtEnd(pos) || pos >= to) return false;
    const char16_t c = Read(pos.piece, pos.offset);
    if (foldCase ? Fold(c) != Fold(expected) : c != expected) return false;
    pos = NextChar(pos);
  }
  return true;
}

StreamPos CKeloBrokenHTML::FindString(StreamPos from, StreamPos to, std::u16string_view text) const {
  from = Normalize(from);
  to = Normalize(to);
  if (text.empty()) return from < to ? from : End();
  char16_t firsts[2] = {text[0], text[0]};
  if (Fold(text[0]) != text[0]) firsts[1] = Fold(text[0]);
  if (text[0] >= u'a' && text[0] <= u'z') firsts[1] = static_cast<char16_t>(text[0] - 32);
  const std::u16string_view set(firsts, firsts[0] == firsts[1] ? 1 : 2);
  StreamPos pos = from;
  while (true) {
    pos = FindFirstOf(pos, to, set);
    if (AtEnd(pos)) return End();
    if (MatchesAt(pos, to, text, true)) return pos;
    pos = NextChar(pos);
  }
}

StreamPos CKeloBrokenHTML::FindStringBackward(StreamPos from, StreamPos limit,
                                              std::u16string_view text) const {
  from = Normalize(from);
  limit = Normalize(limit);
  if (text.empty() || Distance(limit, from) < static_cast<int64_t>(text.size())) return End();
  StreamPos pos = Back(from, static_cast<int64_t>(text.size()));
  while (true) {
    if (MatchesAt(pos, from, text, false)) return pos;
    if (pos <= limit) return End();
    pos = Back(pos, 1);
  }
}

void CKeloBrokenHTML::AppendRaw(std::string* bytes, std::u16string* wide, StreamPos from,
                                StreamPos to) const {
  from = Normalize(from);
  to = Normalize(to);
  for (int32_t p = from.piece; p < GetPieceCount() && p <= to.piece && from < to; ++p) {
    const int32_t first = p == from.piece ? from.offset : 0;
    const int32_t last = p == to.piece ? to.offset : pieces_[p].chars;
    if (last <= first) continue;
    if (!wide_) {
      bytes->append(reinterpret_cast<const char*>(pieces_[p].data) + first, last - first);
    } else {
      for (int32_t k = first; k < last; ++k) wide->push_back(Read(p, k));
    }
  }
}

std::u16string CKeloBrokenHTML::GetText(StreamPos from, StreamPos to) const {
  std::string bytes;
  std::u16string text;
  AppendRaw(&bytes, &text, from, to);
  return wide_ ? text : Strings::FromUtf8(bytes);
}

// A decoded character joins the UTF-8 bytes of an 8-bit page in its UTF-8 form.
void CKeloBrokenHTML::AppendDecoded(std::string* bytes, char16_t c) {
  if (c < 0x80) {
    bytes->push_back(static_cast<char>(c));
  } else {
    bytes->append(Strings::ToUtf8(std::u16string_view(&c, 1)));
  }
}

std::u16string CKeloBrokenHTML::GetDecodedText(StreamPos from, StreamPos to) const {
  std::u16string text;
  std::string bytes;
  AppendDecodedText(from, to, &text, &bytes);
  return text;
}

void CKeloBrokenHTML::AppendDecodedText(StreamPos from, StreamPos to, std::u16string* text,
                                        std::string* bytes) const {
  bytes->clear();
  from = Normalize(from);
  to = Normalize(to);
  if (!wide_ && from.piece == to.piece && from < to) {
    // Text within one 8-bit piece (nearly always): its bytes are read in place.
    const uint8_t* data = pieces_[from.piece].data;
    const char* at = reinterpret_cast<const char*>(data) + from.offset;
    const char* end = reinterpret_cast<const char*>(data) + to.offset;
    const char* amp = static_cast<const char*>(std::memchr(at, '&', static_cast<size_t>(end - at)));
    if (!amp) {
      // No reference: straight from the page.
      Strings::AppendFromUtf8(std::string_view(at, static_cast<size_t>(end - at)), text);
      return;
    }
    while (at < end) {
      if (!amp) amp = end;
      bytes->append(at, amp);
      if (amp >= end) break;
      StreamPos after;
      const int32_t offset = static_cast<int32_t>(reinterpret_cast<const uint8_t*>(amp) - data);
      AppendDecoded(bytes, DecodeReference({from.piece, offset}, to, &after));
      at = after.piece == from.piece ? reinterpret_cast<const char*>(data) + after.offset : end;
      amp = at < end ? static_cast<const char*>(std::memchr(at, '&', static_cast<size_t>(end - at))) : end;
    }
    Strings::AppendFromUtf8(*bytes, text);
    return;
  }
  StreamPos pos = from;
  while (pos < to) {
    const StreamPos amp = std::min(FindFirstOf(pos, to, u"&"), to);
    AppendRaw(bytes, text, pos, amp);
    if (amp >= to) break;
    const char16_t c = DecodeReference(amp, to, &pos);
    if (wide_) {
      text->push_back(c);
    } else {
      AppendDecoded(bytes, c);
    }
  }
  if (!wide_) Strings::AppendFromUtf8(*bytes, text);
}

char16_t CKeloBrokenHTML::DecodeReference(StreamPos at, StreamPos limit, StreamPos* after) const {
  return CHtmlReference::Decode(*this, at, limit, after);
}

bool CKeloBrokenHTML::IsNonBreakingSpace(StreamPos pos, Direction direction) const {
  pos = Normalize(pos);
  if (AtEnd(pos)) return false;
  if (direction == Direction::Forward) {
    return Read(pos.piece, pos.offset) == u'&' &&
           (MatchesAt(pos, End(), u"&nbsp", true) || MatchesAt(pos, End(), u"&#160", true));
  }
  if (Read(pos.piece, pos.offset) != u';' || Distance(Begin(), pos) < 5) return false;
  const StreamPos start = Back(pos, 5);
  return MatchesAt(start, pos, u"&nbsp", true) || MatchesAt(start, pos, u"&#160", true);
}

std::u16string CKeloBrokenHTML::GetTagName(StreamPos at) const {
  std::u16string name;
  at = Normalize(at);
  if (AtEnd(at) || Read(at.piece, at.offset) != u'<') return name;
  StreamPos pos = NextChar(at);
  bool closing = false;
  if (!AtEnd(pos) && Read(pos.piece, pos.offset) == u'/') {
    closing = true;
    name.push_back(u'/');
    pos = NextChar(pos);
  }
  while (!AtEnd(pos) && name.size() < kMaxTagName) {
    // The name usually lies within one piece: take it in one piece there.
    const Piece& piece = pieces_[pos.piece];
    int32_t last = pos.offset;
    const int32_t limit = std::min<int32_t>(piece.chars, pos.offset + static_cast<int32_t>(kMaxTagName - name.size()));
    bool ended = false;
    for (; last < limit; ++last) {
      const char16_t c = Read(pos.piece, last);
      if (IsSpace(c) || c == u'>' || (!closing && c == u'/')) {
        ended = true;
        break;
      }
    }
    if (!wide_) {
      name.append(piece.data + pos.offset, piece.data + last);
    } else {
      for (int32_t k = pos.offset; k < last; ++k) name.push_back(Read(pos.piece, k));
    }
    if (ended) break;
    pos = Normalize({pos.piece, last});
  }
  return name;
}

StreamPos CKeloBrokenHTML::FindTagEnd(StreamPos at) const {
  at = Normalize(at);
  if (AtEnd(at)) return End();
  const StreamPos start = NextChar(at);
  if (!wide_ && !AtEnd(start)) {
    const int32_t end =
        FindTagEndInBytes(pieces_[start.piece].data, pieces_[start.piece].chars, start.offset);
    if (end >= 0) return {start.piece, end};
  }
  const StreamPos plain = FindFirstOf(start, u">");
  if (AtEnd(plain)) return End();
  // Quotes may hide a '>' only within a short window behind the first one, so an
  // unbalanced quote costs a bounded look-ahead and not the rest of the page.
  const StreamPos limit = Advance(plain, kQuoteWindow);
  const bool windowComplete = !AtEnd(limit) || endOfStream_;
  static const ByteSet kTagEndOrQuote = MakeByteSet(MakeCharTable(u">'\""));
  StreamPos pos = start;
  while (true) {
    const StreamPos hit = FindFirstOf(pos, limit, kTagEndOrQuote);
    if (AtEnd(hit)) return windowComplete ? plain : End();
    const char16_t c = Read(hit.piece, hit.offset);
    if (c == u'>') return hit;
    const char16_t quote[1] = {c};
    const StreamPos close = FindFirstOf(NextChar(hit), limit, std::u16string_view(quote, 1));
    if (AtEnd(close)) return windowComplete ? plain : End();
    pos = NextChar(close);
  }
}

// The same search over one 8-bit piece's bytes, for the usual tag whose end lies inside the
// piece it starts in; -1 when that cannot decide (the general search then does).
int32_t CKeloBrokenHTML::FindTagEndInBytes(const uint8_t* data, int32_t chars, int32_t from) {
  const uint8_t* end = data + chars;
  // While no quoted value holds a '>', the first '>' behind the closed quotes is the first of
  // the tag, and it ends the tag wherever the quote window would end.
  uint8_t quote = 0;  // the quote of the value being read, 0 outside one
  const uint8_t* p = data + from;
#if defined(__SSE2__)
  // Sixteen bytes at a time: only the quotes and '>' among them are looked at.
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i doubleQuote = _mm_set1_epi8('"');
  const __m128i singleQuote = _mm_set1_epi8('\'');
  if (end - p >= 32) {
    // The usual tag ends in its first 32 bytes with only double quotes in front of the '>':
    // their count says whether it stands inside a value, with no walk over the marks.
    const auto marks = [p](__m128i c) {
      const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(low, c))) |
             static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(high, c))) << 16;
    };
    const uint32_t ends = marks(greater);
    const uint32_t before = (ends & (0u - ends)) - 1;
    if (ends != 0 && (marks(singleQuote) & before) == 0) {
      if (__builtin_parity(marks(doubleQuote) & before) != 0)
        return FindTagEndQuotedInBytes(data, chars, from);
      return static_cast<int32_t>(p - data) + __builtin_ctz(ends);
    }
  }
  for (; end - p >= 16; p += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto ends = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, greater)));
    const auto doubles = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, doubleQuote)));
    const auto singles = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, singleQuote)));
    for (unsigned marks = ends | doubles | singles; marks != 0; marks &= marks - 1) {
      const unsigned mark = marks & -marks;
      if ((ends & mark) != 0) {
        if (quote != 0) return FindTagEndQuotedInBytes(data, chars, from);
        return static_cast<int32_t>(p - data) + __builtin_ctz(mark);
      }
      const uint8_t c = (doubles & mark) != 0 ? '"' : '\'';
      if (quote == 0) {
        quote = c;
      } else if (c == quote) {
        quote = 0;
      }
    }
  }
#endif
  for (; p < end; ++p) {
    const uint8_t c = *p;
    if (c == '>')
      return quote != 0 ? FindTagEndQuotedInBytes(data, chars, from) : static_cast<int32_t>(p - data);
    if (c != '"' && c != '\'') continue;
    if (quote == 0) {
      quote = c;
    } else if (c == quote) {
      quote = 0;
    }
  }
  // No '>' in the rest of the piece.
  return -1;
}

// A '>' in a quoted value, or a quote not closed in the piece: the first '>' ends the tag
// unless quotes that close within the window behind it hide it.
int32_t CKeloBrokenHTML::FindTagEndQuotedInBytes(const uint8_t* data, int32_t chars, int32_t start) {
  const uint8_t* from = data + start;
  const uint8_t* end = data + chars;
  const auto* plain = static_cast<const uint8_t*>(std::memchr(from, '>', static_cast<size_t>(end - from)));
  if (!plain || end - plain <= kQuoteWindow) return -1;
  const uint8_t* limit = plain + kQuoteWindow;
  for (const uint8_t* p = from; p < limit; ++p) {
    const uint8_t c = *p;
    if (c == '>') return static_cast<int32_t>(p - data);
    if (c != '"' && c != '\'') continue;
    const auto* close = static_cast<const uint8_t*>(std::memchr(p + 1, c, static_cast<size_t>(limit - p - 1)));
    if (!close) break;
    p = close;
  }
  return static_cast<int32_t>(plain - data);
}

StreamPos CKeloBrokenHTML::SkipTag(StreamPos at) const { return SkipTag(at, GetTagName(at)); }

StreamPos CKeloBrokenHTML::SkipTag(StreamPos at, std::u16string_view name) const {
  at = Normalize(at);
  if (AtEnd(at)) return End();
  if (CHtmlTagName::IsComment(name)) {
    // From the second character, so "<!-->" closes itself as browsers read it. A conditional
    // comment ("<!--[if lt IE 9]>") is a comment to every current browser, whole.
    const StreamPos close = FindString(Advance(at, 2), u"-->");
    if (AtEnd(close)) return End();
    return Advance(close, 3);
  }
  // Style sheets are raw text as much as scripts: cut into chunks, a number in them could
  // receive a link and break the sheet.
  const StreamPos tagEnd = FindTagEnd(at);
  if (AtEnd(tagEnd)) return End();
  if (!CHtmlTagName::IsRawText(CHtmlTagName::LookUp(name))) return NextChar(tagEnd);
  if (CharAt(Back(tagEnd, 1)) == u'/') return NextChar(tagEnd);
  // The search folds case, so the name as written finds its closing tag however that is written.
  const StreamPos close = FindString(NextChar(tagEnd), u"</" + std::u16string(name));
  if (AtEnd(close)) return End();
  const StreamPos closeEnd = FindTagEnd(close);
  if (AtEnd(closeEnd)) return End();
  return NextChar(closeEnd);
}

bool CKeloBrokenHTML::ReadPlainTagInPiece(StreamPos at, PlainTag* tag) const {
  if (wide_ || at.piece < 0 || at.piece >= GetPieceCount()) return false;
  const Piece& piece = pieces_[at.piece];
  return ReadPlainTagInBytes(piece.data, piece.chars, at, tag);
}
