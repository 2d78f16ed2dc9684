// Text from clients printed for an administrator: nothing in it may reach the terminal as a
// control, and the escaped form must stay readable and unambiguous.
#include "service/ControlEscape.h"

#include <gtest/gtest.h>

#include <string>

namespace {
using namespace std::string_literals;

TEST(ControlEscape, EscapesEveryControlAndKeepsText) {
  struct Case {
    const char* what;
    std::string input;
    std::string expected;
  } cases[] = {
      {"plain and non-ASCII text", "Grüße, 世界 😀 ok", "Grüße, 世界 😀 ok"},
      {"named escapes", "a\tb\nc\rd\x1b[0m\\", "a\\tb\\nc\\rd\\e[0m\\\\"},
      {"other C0 and DEL", "\x00\x01\x07\x08\x1f\x7f"s, "\\x00\\x01\\x07\\x08\\x1f\\x7f"},
      {"C1 as UTF-8", "\xc2\x80\xc2\x9b\xc2\x9f\xc2\xa0", "\\u{80}\\u{9b}\\u{9f}\xc2\xa0"},
      {"bidirectional and line controls", "\u202e\u2066\u2028\u200f\u061c",
       "\\u{202e}\\u{2066}\\u{2028}\\u{200f}\\u{61c}"},
      {"a lone 8-bit CSI",
       "\x9b"
       "31m",
       "\\x9b31m"},
      {"truncated sequence at the end", "ab\xe2\x82", "ab\\xe2\\x82"},
      {"overlong NUL and ESC", "\xc0\x80\xc0\x9b", "\\xc0\\x80\\xc0\\x9b"},
      {"surrogate and beyond U+10FFFF", "\xed\xa0\x80\xf4\x90\x80\x80",
       "\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.input), c.expected) << c.what;
}
}  // namespace
