#pragma once
// Percent escaping of one URL path segment, the form in which bag values are persisted: a
// value may then hold line feeds, colons and anything else and still fit on one text line.
#include <string>
#include <string_view>

class UrlEscape {
 public:
  // "%" and two upper-case hex digits for every code unit below 0x21, for 0x7F and for each
  // of " # % < > [ \ ] ^ ` { | } ~ / ?; everything else, non-ASCII included, stays.
  static std::u16string Escape(std::u16string_view text);
  // As Escape, appending to out (no string of its own for each value of a bag).
  static void AppendEscaped(std::u16string_view text, std::u16string* out);
  // The escaped text's UTF-8 bytes (as Strings::WriteUtf8 writes them), written at to, which
  // has room for three bytes a unit and one more; returns the end. units grows by the
  // escaped text's length in 16-bit units, the measure of Escape's result.
  static char* WriteEscapedUtf8(std::u16string_view text, char* to, size_t* units);

  // Every "%" followed by two hex digits (either case) becomes that code unit (0x00-0xFF);
  // a "%" without two hex digits after it stays as it is.
  static std::u16string Unescape(std::u16string_view text);
};
