#include "core/UrlEscape.h"

namespace {

bool NeedsEscape(char16_t c) {
  switch (c) {
    case u'"': case u'#': case u'%': case u'<': case u'>': case u'[': case u'\\': case u']':
    case u'^': case u'`': case u'{': case u'|': case u'}': case u'~': case u'/': case u'?':
      return true;
    default:
      return c < 0x21 || c == 0x7F;
  }
}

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
  out->reserve(out->size() + text.size());
  size_t at = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (!NeedsEscape(c)) continue;
    out->append(text.substr(at, i - at));
    const char16_t escaped[3] = {u'%', kDigits[(c >> 4) & 0xF], kDigits[c & 0xF]};
    out->append(escaped, 3);
    at = i + 1;
  }
  out->append(text.substr(at));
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
