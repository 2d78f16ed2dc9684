#pragma once
// Character references ("&amp;", "&#160;"): the named ones the page analysis knows and any
// numeric one, each standing for one character, and their decoding where they stand in a
// page. A name we do not know reads as a blank; a number behind one ("R&D:555-1234") stays
// page text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "analysis/StreamPos.h"

class CKeloBrokenHTML;

class CHtmlReference {
 public:
  // Longer than any reference of the table; what lies beyond is page text again.
  static constexpr size_t kMaxLength = 32;

  // The character a reference's name (case folded, without '&' and ';') stands for: a blank
  // for a name we do not know.
  static char16_t LookUp(std::u16string_view name);
  // Decodes the reference that starts at the '&' at `at` of the page, reading no further
  // than limit; *after receives the position behind it.
  static char16_t Decode(const CKeloBrokenHTML& html, StreamPos at, StreamPos limit, StreamPos* after);
  // The same within the bytes of one 8-bit piece: the reference starts at the '&' at
  // data[at] and is read no further than data[last]; *after receives the offset behind it.
  static char16_t DecodeInPiece(const uint8_t* data, int32_t at, int32_t last, int32_t* after);
  static bool IsNameChar(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'#';
  }

 private:
  // The same for a name of at most six ASCII characters packed as the table packs it: its
  // length, then a byte for each character.
  static char16_t LookUpPacked(uint64_t key);
};
