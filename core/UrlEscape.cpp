#include "core/UrlEscape.h"

#include <cstdint>
#include <cstring>

#include "core/Strings.h"

namespace {

constexpr bool NeedsEscape(char16_t c) {
  switch (c) {
    case u'"': case u'#': case u'%': case u'<': case u'>': case u'[': case u'\\': case u']':
    case u'^': case u'`': case u'{': case u'|': case u'}': case u'~': case u'/': case u'?':
      return true;
    default:
      return c < 0x21 || c == 0x7F;
  }
}

struct EscapedTable {
  bool is[128] = {};
  constexpr EscapedTable() {
    for (char16_t c = 0; c < 128; ++c) is[c] = NeedsEscape(c);
  }
};
constexpr EscapedTable kEscaped;

// Each ASCII character's escaped bytes, padded to four so that one store writes any of them.
struct EscapedBytes {
  char bytes[128][4] = {};
  uint8_t length[128] = {};
  constexpr EscapedBytes() {
    constexpr char kDigits[] = "0123456789ABCDEF";
    for (int c = 0; c < 128; ++c) {
      if (NeedsEscape(static_cast<char16_t>(c))) {
        bytes[c][0] = '%';
        bytes[c][1] = kDigits[c >> 4];
        bytes[c][2] = kDigits[c & 0xF];
        length[c] = 3;
      } else {
        bytes[c][0] = static_cast<char>(c);
        length[c] = 1;
      }
    }
  }
};
constexpr EscapedBytes kEscapedBytes;

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

}  // namespace

std::u16string UrlEscape::Escape(std::u16string_view text) {
  std::u16string out;
  AppendEscaped(text, &out);
  return out;
}

void UrlEscape::AppendEscaped(std::u16string_view text, std::u16string* out) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  // Room for every character escaped, cut back at the end: bag values are escaped once
  // for every link of a page, and their blanks are many.
  const size_t at = out->size();
  out->resize(at + text.size() * 3);
  char16_t* to = out->data() + at;
  for (const char16_t c : text) {
    if (c < 0x80 && kEscaped.is[c]) {
      *to++ = u'%';
      *to++ = kDigits[(c >> 4) & 0xF];
      *to++ = kDigits[c & 0xF];
    } else {
      *to++ = c;
    }
  }
  out->resize(static_cast<size_t>(to - out->data()));
}

char* UrlEscape::WriteEscapedUtf8(std::u16string_view text, char* to, size_t* units) {
  const char* const start = to;
  size_t extraBytes = 0;
  for (size_t i = 0; i < text.size();) {
    const char16_t c = text[i];
    if (c < 0x80) {
      std::memcpy(to, kEscapedBytes.bytes[c], 4);
      to += kEscapedBytes.length[c];
      ++i;
      continue;
    }
    // Characters beyond ASCII are never escaped: their run goes as UTF-8, a surrogate pair
    // whole. Such a unit is one in the escaped text but may take up to three bytes.
    size_t end = i + 1;
    while (end < text.size() && text[end] >= 0x80) ++end;
    const char* const runStart = to;
    to = Strings::WriteUtf8(text.substr(i, end - i), to);
    extraBytes += static_cast<size_t>(to - runStart) - (end - i);
    i = end;
  }
  // ASCII bytes and escaped units match one for one; the rest took more bytes than units.
  *units += static_cast<size_t>(to - start) - extraBytes;
  return to;
}

std::u16string UrlEscape::Unescape(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char16_t>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}
