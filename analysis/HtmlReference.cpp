#include "analysis/HtmlReference.h"

#include <array>

#include "analysis/KeloBrokenHTML.h"

namespace {

constexpr char16_t Fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f'; }

struct Reference {
  std::u16string_view name;
  char16_t character;
};

constexpr Reference kReferences[] = {
    {u"nbsp", u' '},   {u"#160", u' '},   {u"lt", u'<'},     {u"#60", u'<'},         {u"gt", u'>'},
    {u"#62", u'>'},    {u"", u'&'},       {u"amp", u'&'},    {u"#38", u'&'},         {u"quot", u'"'},
    {u"#34", u'"'},    {u"ldquo", u'"'},  {u"#8220", u'"'},  {u"rdquo", u'"'},       {u"#8221", u'"'},
    {u"#39", u'\''},   {u"lsquo", u'\''}, {u"#8216", u'\''}, {u"rsquo", u'\''},      {u"#8217", u'\''},
    {u"middot", u'-'}, {u"#183", u'-'},   {u"ndash", u'-'},  {u"#8211", u'-'},       {u"mdash", u'-'},
    {u"#8212", u'-'},  {u"bull", u'-'},   {u"#8226", u'-'},  {u"lpar", u'('},        {u"rpar", u')'},
    {u"plus", u'+'},   {u"period", u'.'}, {u"hyphen", u'-'}, {u"dash", u'-'},        {u"thinsp", u' '},
    {u"ensp", u' '},   {u"emsp", u' '},   {u"numsp", u' '},  {u"hellip", u'\x2026'},
};

// Every other numeric reference stands for its character ("&#40;" a parenthesis, "&#54;" a
// digit, "&#x2011;" a non-breaking hyphen). The key is packed as PackReferenceName packs it.
char16_t DecodeNumeric(uint64_t key) {
  size_t length = 1;
  while (length <= 6 && (key >> (8 * length)) != length) ++length;
  if (length > 6) return u' ';
  char name[6];
  for (size_t i = 0; i < length; ++i) name[i] = static_cast<char>((key >> (8 * (length - 1 - i))) & 0xFF);
  if (length < 2 || name[0] != '#') return u' ';
  const bool hex = name[1] == 'x';
  uint32_t code = 0;
  size_t digits = 0;
  for (size_t i = hex ? 2 : 1; i < length; ++i, ++digits) {
    const char c = name[i];
    const int value = c >= '0' && c <= '9' ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (value < 0) return u' ';
    code = code * (hex ? 16 : 10) + static_cast<uint32_t>(value);
  }
  // Control characters and what UTF-16 cannot hold in one unit read as a blank.
  if (digits == 0 || code < 0x20 || code > 0xFFFD || (code >= 0x7F && code < 0xA0) ||
      (code >= 0xD800 && code <= 0xDFFF))
    return u' ';
  return code == 0xA0 ? u' ' : static_cast<char16_t>(code);
}

// The reference names of the table are no longer than this; each fits in one number: its
// length, then a byte for each character (so that a name read from a page packs as it goes).
constexpr size_t kLongestName = 6;
constexpr uint64_t PackReferenceName(std::u16string_view name) {
  uint64_t key = name.size();
  for (const char16_t c : name) key = (key << 8) | (c & 0xFF);
  return key;
}

}  // namespace

char16_t CHtmlReference::Decode(const CKeloBrokenHTML& html, StreamPos at, StreamPos limit,
                                StreamPos* after) {
  at = html.Normalize(at);
  limit = html.Normalize(limit);
  StreamPos pos = html.NextChar(at);
  if (after) *after = pos;
  if (html.AtEnd(at)) return 0;
  const char16_t first = html.CharAtNormalized(at);
  if (first != u'&') return first;

  // Never longer than the cap: a buffer on the stack, not a string, for every '&' of a page.
  char16_t buffer[kMaxLength];
  size_t length = 0;
  bool ended = false;
  if (!html.IsWide() && limit.piece == at.piece) {
    int32_t k = at.offset;
    const char16_t c = DecodeInPiece(html.GetPieceBytes(at.piece), at.offset, limit.offset, &k);
    if (after) *after = html.Normalize({at.piece, k});
    return c;
  }
  // A reference ends at ';' (taken with it) or before white space; it also ends before
  // any character that cannot belong to one, so "R&D:555-1234" keeps its number.
  while (!html.AtEnd(pos) && pos < limit) {
    const char16_t c = html.CharAtNormalized(pos);
    if (c == u';') {
      pos = html.NextChar(pos);
      ended = true;
      break;
    }
    if (IsSpace(c) || !IsNameChar(c) || length >= kMaxLength) {
      ended = true;
      break;
    }
    buffer[length++] = Fold(c);
    pos = html.NextChar(pos);
  }
  // Running into the end of the received text cuts the reference off, unless no more
  // text will come or the caller's range ends there.
  if (!ended && (!html.AtEnd(pos) || html.IsEndOfStream() || !html.AtEnd(limit))) ended = true;
  if (after) *after = pos;
  if (!ended) return u' ';
  return LookUp(std::u16string_view(buffer, length));
}

char16_t CHtmlReference::DecodeInPiece(const uint8_t* data, int32_t at, int32_t last, int32_t* after) {
  // The name is read straight from the bytes and packed on the way, as PackReferenceName packs it:
  // no buffer to fill and read again. Only its first characters are packed; a longer name
  // is no name of the table.
  uint64_t packed = 0;
  size_t length = 0;
  int32_t k = at + 1;
  while (k < last) {
    const char16_t c = data[k];
    if (c == u';') {
      ++k;
      break;
    }
    if (!IsNameChar(c) || length >= kMaxLength) break;
    if (length < kLongestName) packed = (packed << 8) | Fold(c);
    ++length;
    ++k;
  }
  // The limit lies inside the received text, so the reference has ended however it stopped.
  *after = k;
  if (length > kLongestName) return u' ';
  return LookUpPacked((uint64_t{length} << (8 * length)) | packed);
}

char16_t CHtmlReference::LookUp(std::u16string_view name) {
  // Asked for every '&' of a page: a name of the table fits in one number (a byte for each
  // character, and its length), found in a small open-addressed table in a probe or two.
  if (name.size() > kLongestName) return u' ';
  // The table's names are ASCII; a wider character must not pass for one of them.
  for (const char16_t c : name) {
    if (c > 0x7F) return u' ';
  }
  return LookUpPacked(PackReferenceName(name));
}

char16_t CHtmlReference::LookUpPacked(uint64_t key) {
  constexpr size_t kSlots = 128;
  constexpr auto slotOf = [](uint64_t key) {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 57);
  };
  struct Slot {
    uint64_t key;
    char16_t character;  // 0: empty
  };
  static constexpr auto kTable = [slotOf] {
    std::array<Slot, kSlots> table{};
    for (const Reference& r : kReferences) {
      size_t at = slotOf(PackReferenceName(r.name));
      while (table[at].character != 0) at = (at + 1) % kSlots;
      table[at] = {PackReferenceName(r.name), r.character};
    }
    return table;
  }();
  for (size_t at = slotOf(key); kTable[at].character != 0; at = (at + 1) % kSlots) {
    if (kTable[at].key == key) return kTable[at].character;
  }
  return DecodeNumeric(key);
}
