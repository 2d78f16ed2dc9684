/*
 * Converts between UTF-8 and UTF-16 without ever failing on bad input. ToUtf16 decodes each
 * well-formed sequence with DecodeAt and passes any other byte through as the code point of its
 * value; ToUtf8 joins surrogate pairs and replaces each unpaired surrogate with U+FFFD.
 */
#include "platform/calendar/CalendarText.h"

#include <cstdint>

namespace platform {

namespace {
constexpr char32_t kReplacement = 0xFFFD;

// The length of the UTF-8 sequence at `i` and its code point; 0 when it is not one.
size_t DecodeAt(std::string_view text, size_t i, char32_t* code) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = byte(i);
  size_t length = 0;
  char32_t value = 0;
  // The lead byte sets the length and its payload bits: 110xxxxx for two bytes, 1110xxxx for
  // three, 11110xxx for four; a continuation byte, or 0xF8 and above, cannot lead.
  if (lead < 0x80) {
    *code = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // Overlong forms, values past U+10FFFF and surrogates are refused: C0 80 decodes to 0, below
  // kSmallest[2] = 0x80.
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code = value;
  return length;
}
}  // namespace

std::u16string CalendarText::ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t code = 0;
    size_t length = DecodeAt(utf8, i, &code);
    if (length == 0) {
      // A byte that does not start a valid sequence becomes the code point of the same value, so a
      // lone 0xE9 becomes U+00E9 and no byte is lost.
      code = static_cast<uint8_t>(utf8[i]);
      length = 1;
    }
    // Example: U+1F600 minus 0x10000 is 0xF600, written as 0xD83D and 0xDE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
    i += length;
  }
  return out;
}

std::string CalendarText::ToUtf8(std::u16string_view utf16) {
  std::string out;
  // One byte per unit covers ASCII text; longer output grows the string as needed.
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t code = utf16[i];
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      // 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and ++i consumes the low
      // half.
      code = 0x10000 + ((code - 0xD800) << 10) + (utf16[++i] - 0xDC00);
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = kReplacement;
    }
    // One to four bytes by range: below 0x80, 0x800, 0x10000, and the rest.
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}

}  // namespace platform
