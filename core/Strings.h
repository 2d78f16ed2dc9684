#pragma once
// Wide (UTF-16) strings and their conversions. The "ANSI code page" of every process is
// UTF-8, so a text encoded in one process decodes the same in another.
#include <cstdint>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Strings {

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string ToUtf8(std::u16string_view text);
// The same, appended to what out already holds.
void AppendUtf8(std::u16string_view text, std::string* out);
// The same, written at to, which has room for three bytes a unit; returns the end.
char* WriteUtf8(std::u16string_view text, char* to);

// The text as UTF-16LE bytes (the form of wide pages and request files), appended to out.
void AppendUtf16Le(std::u16string_view text, std::string* out);

// UTF-8 to UTF-16. Bytes that are not valid UTF-8 are taken one by one as Latin-1, so 8-bit
// text of unknown encoding is never lost or refused.
std::u16string FromUtf8(std::string_view text);
// The same, appended to what out already holds.
void AppendFromUtf8(std::string_view text, std::u16string* out);

// The length of a NUL-terminated wide string; 0 for null.
size_t Length(const char16_t* text);

// The first place at or after from that holds one of the characters Set; text.size() when
// there is none. Eight units at a time where the processor can, and inline with the set
// fixed: callers scan long texts, again and again, for characters that are rare in them.
template <char16_t... Set>
size_t FindAnyOf(std::u16string_view text, size_t from) {
  size_t i = from;
#if defined(__SSE2__)
  for (; i + 8 <= text.size(); i += 8) {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    __m128i hits = _mm_setzero_si128();
    ((hits = _mm_or_si128(hits, _mm_cmpeq_epi16(units, _mm_set1_epi16(static_cast<short>(Set))))), ...);
    if (const int mask = _mm_movemask_epi8(hits)) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)) >> 1);
  }
#endif
  for (; i < text.size(); ++i) {
    if (((text[i] == Set) || ...)) return i;
  }
  return text.size();
}

// A view of a NUL-terminated wide string; empty for null.
std::u16string_view View(const char16_t* text);

// Ordinal comparison: negative, zero or positive.
int Compare(std::u16string_view a, std::u16string_view b);

// Comparison without regard to case (full Unicode case folding).
int CompareNoCase(std::u16string_view a, std::u16string_view b);
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);

// Reads a decimal integer the way sscanf's "%d" does: leading white space, an optional
// sign, then digits. Returns false (and leaves *value alone) when no digit follows.
// Values beyond the 32-bit range saturate.
bool ScanInt(std::u16string_view text, int32_t* value);

// Like ScanInt, with 0 when the text holds no number.
int32_t ToInt(std::u16string_view text);

// Decimal text of a number ("%d").
std::u16string FromInt(int64_t value);
// The same digits, appended to what out already holds.
void AppendInt(int64_t value, std::u16string* out);

// Lower-case hexadecimal with leading zeros to the given width ("%8.8x").
std::u16string ToHex(uint32_t value, int width = 8);

}  // namespace Strings
