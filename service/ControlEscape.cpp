#include "service/ControlEscape.h"

#include <cstdint>

namespace {
const char kHex[] = "0123456789abcdef";
const unsigned char kDelete = 0x7f;
const unsigned char kEscape = 0x1b;

void AppendByteEscape(unsigned char byte, std::string* out) {
  *out += "\\x";
  *out += kHex[byte >> 4];
  *out += kHex[byte & 15];
}

void AppendCodePointEscape(uint32_t codePoint, std::string* out) {
  std::string digits;
  do {
    digits.insert(digits.begin(), kHex[codePoint & 15]);
    codePoint >>= 4;
  } while (codePoint != 0);
  *out += "\\u{" + digits + "}";
}

// Only what a terminal may act on: C1 (some read U+009B as CSI), the line and paragraph
// separators, and the bidirectional embeddings, overrides and isolates.
bool IsControlCodePoint(uint32_t codePoint) {
  return (codePoint >= 0x80 && codePoint <= 0x9f) || codePoint == 0x2028 || codePoint == 0x2029 ||
         (codePoint >= 0x200e && codePoint <= 0x200f) || (codePoint >= 0x202a && codePoint <= 0x202e) ||
         (codePoint >= 0x2066 && codePoint <= 0x2069) || codePoint == 0x061c;
}

// The length of the well-formed UTF-8 sequence at text[at] and its code point, or 0.
size_t DecodeUtf8(std::string_view text, size_t at, uint32_t* codePoint) {
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t length = 0;
  uint32_t value = 0;
  uint32_t least = 0;
  // Leads 0xc0, 0xc1 and 0xf5 and above are refused, and least refuses longer overlong forms.
  // Example: "\xc2\x9b" gives (0x02 << 6) | 0x1b = 0x9b with length 2.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, value = lead & 0x1f, least = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, value = lead & 0x0f, least = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xc0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3f);
  }
  if (value < least || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  *codePoint = value;
  return length;
}

void AppendAscii(unsigned char c, std::string* out) {
  switch (c) {
    case '\\':
      *out += "\\\\";
      return;
    case '\n':
      *out += "\\n";
      return;
    case '\t':
      *out += "\\t";
      return;
    case '\r':
      *out += "\\r";
      return;
    case kEscape:
      *out += "\\e";
      return;
    default:
      break;
  }
  // Other C0 bytes and DEL have no short name and become \x with two lower-case digits, such as
  // "\x07".
  if (c < 0x20 || c == kDelete) {
    AppendByteEscape(c, out);
  } else {
    *out += static_cast<char>(c);
  }
}
}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      AppendAscii(c, &out);
      ++at;
      continue;
    }
    uint32_t codePoint = 0;
    const size_t length = DecodeUtf8(text, at, &codePoint);
    if (length == 0) {
      // Only this byte is escaped; the next ones are examined again, so a stray 0x80 becomes
      // "\x80" and a valid sequence after it is kept.
      AppendByteEscape(c, &out);
      ++at;
    } else if (IsControlCodePoint(codePoint)) {
      AppendCodePointEscape(codePoint, &out);
      at += length;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}
