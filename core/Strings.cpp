#include "core/Strings.h"

#include "platform/text/TextCase.h"

#include <climits>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Strings {
namespace {

// Writes the code point's UTF-8 bytes at to; returns how many.
size_t EncodeUtf8(char32_t cp, char* to) {
  if (cp < 0x80) {
    to[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    to[0] = static_cast<char>(0xC0 | (cp >> 6));
    to[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    to[0] = static_cast<char>(0xE0 | (cp >> 12));
    to[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    to[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  to[0] = static_cast<char>(0xF0 | (cp >> 18));
  to[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  to[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  to[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// The code point at text[*i], a pair of surrogates joined and a lone one U+FFFD; moves *i
// past it.
char32_t NextCodePoint(std::u16string_view text, size_t* i) {
  char32_t c = text[(*i)++];
  if (c >= 0xD800 && c <= 0xDBFF && *i < text.size() && text[*i] >= 0xDC00 && text[*i] <= 0xDFFF) {
    c = 0x10000 + ((c - 0xD800) << 10) + (text[*i] - 0xDC00);
    ++*i;
  } else if (c >= 0xD800 && c <= 0xDFFF) {
    c = 0xFFFD;
  }
  return c;
}

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes one well-formed UTF-8 sequence at text[i]; returns its length, 0 if malformed.
size_t DecodeUtf8(std::string_view text, size_t i, char32_t* cp) {
  const auto c0 = static_cast<unsigned char>(text[i]);
  const size_t left = text.size() - i;
  if (c0 < 0x80) {
    *cp = c0;
    return 1;
  }
  auto at = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  if (c0 >= 0xC2 && c0 <= 0xDF && left >= 2 && IsContinuation(at(1))) {
    *cp = ((c0 & 0x1F) << 6) | (at(1) & 0x3F);
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF && left >= 3 && IsContinuation(at(1)) && IsContinuation(at(2))) {
    char32_t v = ((c0 & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && left >= 4 && IsContinuation(at(1)) && IsContinuation(at(2)) &&
      IsContinuation(at(3))) {
    char32_t v = ((c0 & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F);
    if (v < 0x10000 || v > 0x10FFFF) return 0;
    *cp = v;
    return 4;
  }
  return 0;
}

}  // namespace

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  AppendUtf8(text, &out);
  return out;
}

void AppendUtf8(std::u16string_view text, std::string* out) {
  // Room for ASCII first (most text is: page links, request texts); the first other
  // character makes room for the worst case of the rest (three bytes a unit), and the
  // end cuts back what was not used.
  const size_t at = out->size();
  const size_t n = text.size();
  out->resize(at + n);
  size_t written = 0;
  size_t i = 0;
  bool roomForAll = false;
  while (i < n) {
    char* to = out->data() + at + written;
#if defined(__SSE2__)
    // Eight units at a time while they are ASCII.
    while (i + 8 <= n) {
      const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      const __m128i high = _mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xFF80)));
      if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) != 0xFFFF) break;
      _mm_storel_epi64(reinterpret_cast<__m128i*>(to), _mm_packus_epi16(units, units));
      to += 8;
      i += 8;
    }
#endif
    while (i < n && text[i] < 0x80) *to++ = static_cast<char>(text[i++]);
    written = static_cast<size_t>(to - (out->data() + at));
    if (i >= n) break;
    if (!roomForAll) {
      out->resize(at + written + (n - i) * 3);
      roomForAll = true;
      to = out->data() + at + written;
    }
    written += EncodeUtf8(NextCodePoint(text, &i), to);
  }
  out->resize(at + written);
}

char* WriteUtf8(std::u16string_view text, char* to) {
  for (size_t i = 0; i < text.size();) {
    // Field names and most values are ASCII: a byte each, without decoding.
    if (text[i] < 0x80) {
      *to++ = static_cast<char>(text[i++]);
    } else {
      to += EncodeUtf8(NextCodePoint(text, &i), to);
    }
  }
  return to;
}

void AppendUtf16Le(std::u16string_view text, std::string* out) {
  const size_t at = out->size();
  out->resize(at + text.size() * 2);
  char* to = out->data() + at;
  for (const char16_t c : text) {
    *to++ = static_cast<char>(c & 0xFF);
    *to++ = static_cast<char>(c >> 8);
  }
}

std::u16string FromUtf8(std::string_view text) {
  std::u16string out;
  AppendFromUtf8(text, &out);
  return out;
}

void AppendFromUtf8(std::string_view text, std::u16string* out) {
  // Never more units than bytes: sized once, written in place, cut back at the end.
  const size_t at = out->size();
  out->resize(at + text.size());
  char16_t* to = out->data() + at;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    // ASCII sixteen bytes at a time while it lasts.
    while (i + 16 <= n) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      if (_mm_movemask_epi8(bytes) != 0) break;
      const __m128i zero = _mm_setzero_si128();
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_unpacklo_epi8(bytes, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 8), _mm_unpackhi_epi8(bytes, zero));
      to += 16;
      i += 16;
    }
#endif
    // ASCII eight bytes at a time while it lasts.
    while (i + 8 <= n) {
      uint64_t bytes = 0;
      std::memcpy(&bytes, text.data() + i, sizeof bytes);
      if (bytes & 0x8080808080808080ull) break;
      for (int k = 0; k < 8; ++k) to[k] = static_cast<char16_t>((bytes >> (8 * k)) & 0xFF);
      to += 8;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      *to++ = static_cast<char16_t>(text[i++]);
      continue;
    }
    char32_t cp = 0;
    size_t length = DecodeUtf8(text, i, &cp);
    if (length == 0) {
      cp = static_cast<unsigned char>(text[i]);
      length = 1;
    }
    if (cp < 0x10000) {
      *to++ = static_cast<char16_t>(cp);
    } else {
      cp -= 0x10000;
      *to++ = static_cast<char16_t>(0xD800 + (cp >> 10));
      *to++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
    i += length;
  }
  out->resize(static_cast<size_t>(to - out->data()));
}

size_t Length(const char16_t* text) {
  return text ? std::char_traits<char16_t>::length(text) : 0;
}

std::u16string_view View(const char16_t* text) {
  return text ? std::u16string_view(text) : std::u16string_view();
}

int Compare(std::u16string_view a, std::u16string_view b) { return a.compare(b); }

int CompareNoCase(std::u16string_view a, std::u16string_view b) {
  return platform::TextCase::CompareNoCase(a, b);
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  // Folding keeps the length. ASCII (tag names, option names) folds by itself; anything
  // else takes the full comparison.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i];
    char16_t y = b[i];
    if (x >= 0x80 || y >= 0x80) return CompareNoCase(a, b) == 0;
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool ScanInt(std::u16string_view text, int32_t* value) {
  size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  if (i >= text.size() || text[i] < u'0' || text[i] > u'9') return false;
  int64_t v = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    if (v <= int64_t(INT32_MAX) + 1) v = v * 10 + (text[i] - u'0');
  }
  if (negative) v = -v;
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  *value = static_cast<int32_t>(v);
  return true;
}

int32_t ToInt(std::u16string_view text) {
  int32_t v = 0;
  ScanInt(text, &v);
  return v;
}

std::u16string FromInt(int64_t value) {
  std::u16string out;
  AppendInt(value, &out);
  return out;
}

void AppendInt(int64_t value, std::u16string* out) {
  // Written from the end of a buffer long enough for any 64-bit value and its sign.
  char16_t digits[20];
  size_t at = sizeof digits / sizeof digits[0];
  const bool negative = value < 0;
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    digits[--at] = static_cast<char16_t>(u'0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude > 0);
  if (negative) digits[--at] = u'-';
  out->append(digits + at, sizeof digits / sizeof digits[0] - at);
}

std::u16string ToHex(uint32_t value, int width) {
  static const char16_t kDigits[] = u"0123456789abcdef";
  std::u16string out;
  do {
    out.insert(out.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  while (static_cast<int>(out.size()) < width) out.insert(out.begin(), u'0');
  return out;
}

}  // namespace Strings
