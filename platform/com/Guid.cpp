/*
 * Formats and parses the 38-character braced GUID text. Data1 to Data3 are written as whole hex
 * numbers, and Data4 as eight single bytes split 2 and 6 by a dash.
 */
#include "platform/com/Guid.h"

namespace {

constexpr size_t kTextLength = 38;  // braces, 32 hex digits, 4 dashes
constexpr char16_t kHex[] = u"0123456789ABCDEF";

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

void AppendHex(uint64_t value, int digits, std::u16string* out) {
  // Digits go most significant first: 4 digits shift by 12, 8, 4, then 0.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *out += kHex[(value >> shift) & 0xF];
}

// Reads `digits` hex digits at *at, moving past them.
bool ReadHex(std::u16string_view text, size_t* at, int digits, uint64_t* value) {
  *value = 0;
  for (int i = 0; i < digits; ++i) {
    // The length check in Parse keeps every index in range.
    const int v = HexValue(text[(*at)++]);
    if (v < 0) return false;
    *value = (*value << 4) | uint64_t(v);
  }
  return true;
}

}  // namespace

std::u16string GUID::ToString() const {
  std::u16string out = u"{";
  AppendHex(Data1, 8, &out);
  out += u'-';
  AppendHex(Data2, 4, &out);
  out += u'-';
  AppendHex(Data3, 4, &out);
  out += u'-';
  AppendHex(Data4[0], 2, &out);
  AppendHex(Data4[1], 2, &out);
  out += u'-';
  for (int i = 2; i < 8; ++i) AppendHex(Data4[i], 2, &out);
  out += u'}';
  return out;
}

bool GUID::Parse(std::u16string_view text, GUID* guid) {
  if (text.size() != kTextLength || text.front() != u'{' || text.back() != u'}') return false;
  // With the brace at 0, the dashes sit at 9, 14, 19 and 24.
  if (text[9] != u'-' || text[14] != u'-' || text[19] != u'-' || text[24] != u'-') return false;
  GUID out;
  uint64_t v = 0;
  size_t at = 1;
  if (!ReadHex(text, &at, 8, &v)) return false;
  out.Data1 = uint32_t(v);
  ++at;
  if (!ReadHex(text, &at, 4, &v)) return false;
  out.Data2 = uint16_t(v);
  ++at;
  if (!ReadHex(text, &at, 4, &v)) return false;
  out.Data3 = uint16_t(v);
  ++at;
  for (int i = 0; i < 8; ++i) {
    // Skips the dash between Data4[1] and Data4[2].
    if (i == 2) ++at;
    if (!ReadHex(text, &at, 2, &v)) return false;
    out.Data4[i] = uint8_t(v);
  }
  *guid = out;
  return true;
}
