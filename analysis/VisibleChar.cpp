/*
 * Turns raw page characters into what scanners see: references decoded by the tokenizer, UTF-8 of
 * 8-bit pages gathered across pieces, then folded.
 */
#include "analysis/VisibleChar.h"

#include "analysis/KeloBrokenHTML.h"

char16_t CVisibleChar::FoldWide(char32_t c) {
  switch (c) {
    case 0xA0:    // no-break space
    case 0x2007:  // figure space
    case 0x2009:  // thin space
    case 0x202F:  // narrow no-break space
      return u' ';
    case 0x2010:  // hyphen
    case 0x2011:  // non-breaking hyphen
    case 0x2012:  // figure dash
    case 0x2013:  // en dash
      return u'-';
    default:
      return c > 0xFFFF ? u'\xFFFD' : static_cast<char16_t>(c);
  }
}

char16_t CVisibleChar::DecodeUtf8(const uint8_t* data, int32_t at, int32_t last, int32_t* after) {
  const uint8_t lead = data[at];
  *after = at + 1;
  // Sequence length from the lead byte: F0 and up four, E0 three, C2 two; C0, C1 and continuation
  // bytes start none.
  const int32_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  // A sequence that would run past last, or a bad continuation byte below, leaves the lead byte as
  // a one-byte character.
  if (length == 0 || at + length > last) return lead;
  // 0x7F >> length keeps the lead's payload bits: for length 3 the mask is 0x0F.
  char32_t code = lead & (0x7F >> length);
  for (int32_t k = 1; k < length; ++k) {
    const uint8_t next = data[at + k];
    if ((next & 0xC0) != 0x80) return lead;
    code = (code << 6) | (next & 0x3F);
  }
  *after = at + length;
  return FoldWide(code);
}

char32_t CVisibleChar::Read(const CKeloBrokenHTML& html, StreamPos pos, StreamPos limit, StreamPos* after) {
  const char16_t c = html.CharAt(pos);
  if (c == u'&') return Fold(html.DecodeReference(pos, limit, after));
  *after = html.NextChar(pos);
  if (html.IsWide() || c < 0x80) return Fold(c);
  // An 8-bit page is read as UTF-8: gather the sequence's bytes, wherever pieces cut it.
  uint8_t bytes[4] = {static_cast<uint8_t>(c)};
  int32_t count = 1;
  StreamPos next = *after;
  while (count < 4 && next < limit && !html.AtEnd(next)) {
    const char16_t b = html.CharAt(next);
    if ((b & 0xC0) != 0x80) break;
    bytes[count++] = static_cast<uint8_t>(b);
    next = html.NextChar(next);
  }
  int32_t used = 0;
  const char16_t decoded = DecodeUtf8(bytes, 0, count, &used);
  *after = html.Advance(pos, used);
  return decoded;
}
