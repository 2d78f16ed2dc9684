#pragma once
// What a reader sees of one character of page text: references decoded, UTF-8 sequences
// of an 8-bit page read whole, and the spaces and dashes people type between the groups of
// a number (no-break and thin spaces, non-breaking hyphens, en dashes, line breaks of the
// source) folded to the plain space and hyphen that the scanners know.
#include <cstdint>

#include "analysis/StreamPos.h"

class CKeloBrokenHTML;

class CVisibleChar {
 public:
  // A wide character or decoded code point as a scanner should see it.
  static char16_t Fold(char32_t c) {
    // Printable ASCII first: nearly every character of a page, told by one range check.
    if (c > u' ' && c < 0x80) return static_cast<char16_t>(c);
    if (c < 0x80)
      return (c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f') ? u' ' : static_cast<char16_t>(c);
    return FoldWide(c);
  }
  // The UTF-8 sequence that starts at data[at] (a byte of 0x80 or above), read no further
  // than data[last]: the folded character, with *after behind the sequence. A byte that
  // starts no sequence is returned as it is, one byte long.
  static char16_t DecodeUtf8(const uint8_t* data, int32_t at, int32_t last, int32_t* after);
  // The visible character at pos, read no further than limit; *after receives the position
  // behind it (behind a whole reference or UTF-8 sequence). Folded as above; a reference
  // decodes as the tokenizer decodes it.
  static char32_t Read(const CKeloBrokenHTML& html, StreamPos pos, StreamPos limit, StreamPos* after);

 private:
  static char16_t FoldWide(char32_t c);
};
