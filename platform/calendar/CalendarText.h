#pragma once
// UTF-8 and UTF-16 for the calendar's texts and the plugin that reads them (which sees
// no other text helpers). Bytes that are not UTF-8 read as Latin-1, so no text is lost.
#include <string>
#include <string_view>

namespace platform {

class CalendarText {
 public:
  static std::u16string ToUtf16(std::string_view utf8);
  static std::string ToUtf8(std::u16string_view utf16);
};

}  // namespace platform
