/*
 * Checks that clipboard text reads back exactly as set, for accented, symbol, emoji-with-newline
 * and empty strings, and that a null destination is refused.
 */
#include "platform/messages/Clipboard.h"

#include <gtest/gtest.h>

using platform::Clipboard;

namespace {

TEST(Clipboard, TextComesBackAsItWasSet) {
  const std::u16string cases[] = {u"plain text", u"Gr\u00fc\u00dfe \u260e \U0001F600 line\nbreak", u""};
  for (const std::u16string& text : cases) {
    ASSERT_EQ(Clipboard::SetText(text), S_OK);
    // Prefilled so that the empty case proves GetText overwrote the string rather than leaving it
    // untouched.
    std::u16string back = u"stale";
    ASSERT_EQ(Clipboard::GetText(&back), S_OK);
    EXPECT_EQ(back, text);
  }
}

TEST(Clipboard, NullOutParameterIsRefused) { EXPECT_EQ(Clipboard::GetText(nullptr), E_POINTER); }

}  // namespace
