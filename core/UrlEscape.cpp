#include "core/UrlEscape.h"

namespace {

bool NeedsEscape(char16_t c) {
  static constexpr std::u16string_view kUnsafe = u"\"#%<>[\\]^`{|}~/?";
  return c < 0x21 || c == 0x7F || kUnsafe.find(c) != std::u16string_view::npos;
}

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

}  // namespace

std::u16string UrlEscape::Escape(std::u16string_view text) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    if (NeedsEscape(c)) {
      out.push_back(u'%');
      out.push_back(kDigits[(c >> 4) & 0xF]);
      out.push_back(kDigits[c & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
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
