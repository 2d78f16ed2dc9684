/*
 * Collects name and value pairs for a service answer and renders them as lines. The constructor
 * calls SetResult first and pairs are only replaced in place, never removed, so "result" stays the
 * first line.
 */
#include "service/Answer.h"

namespace {
// A line feed or carriage return inside a value would start a new pair at the client.
std::string OneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}
}  // namespace

void CAnswer::SetResult(int result) {
  result_ = result;
  Set("result", static_cast<int64_t>(result));
}

void CAnswer::Set(std::string_view name, std::string_view value) {
  std::string cleanName = OneLine(name);
  for (char& c : cleanName) {
    // The first '=' on a line splits name from value, so one inside a name becomes '-': Set("a=b",
    // "x\ny") stores "a-b" with "x y".
    if (c == '=') c = '-';
  }
  for (auto& pair : pairs_) {
    if (pair.first == cleanName) {
      pair.second = OneLine(value);
      return;
    }
  }
  pairs_.emplace_back(std::move(cleanName), OneLine(value));
}

void CAnswer::Set(std::string_view name, int64_t value) { Set(name, std::to_string(value)); }

std::string CAnswer::Text() const {
  std::string text;
  for (const auto& [name, value] : pairs_) {
    text += name;
    text += '=';
    text += value;
    text += '\n';
  }
  return text;
}

std::string CAnswer::EscapeFieldValue(std::string_view value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    const bool special = c <= 0x20 || c == 0x7F || c == '%' || c == '&' || c == '=' || c == '+' || c == '#' ||
                         c == '"' || c == '<' || c == '>';
    // Each special byte becomes '%' and two upper-case hex digits: a space gives "%20", '&' gives
    // "%26".
    if (special) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}
