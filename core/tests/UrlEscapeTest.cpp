/*
 * Tests UrlEscape. Escape turns controls, the blank and a set of punctuation into uppercase %XX
 * and keeps every other unit, including non-ASCII ones. Unescape replaces each %HH pair with that
 * code unit in a single pass. WriteEscapedUtf8 writes the escaped text as UTF-8 into a caller's
 * buffer. The tests check that the text and byte forms agree and that escaping round-trips.
 */
#include "core/UrlEscape.h"

#include <gtest/gtest.h>

#include "core/Strings.h"

namespace {

struct Case {
  std::u16string input;
  std::u16string expected;
};

TEST(UrlEscape, EscapesControlsBlankAndUnsafePunctuationOnly) {
  const Case cases[] = {
      {u"", u""},
      {u"plain", u"plain"},
      {u"a b", u"a%20b"},
      {u"line\nfeed\r\t", u"line%0Afeed%0D%09"},
      {std::u16string(1, u'\0') + u"\x1F\x7F!", u"%00%1F%7F!"},
      {u"\"#%<>[\\]^`{|}~/?", u"%22%23%25%3C%3E%5B%5C%5D%5E%60%7B%7C%7D%7E%2F%3F"},
      // Characters that a full URL escaping would touch but a path segment keeps.
      {u":;=&+,@$!'()*-._", u":;=&+,@$!'()*-._"},
      {u"Grüße €\u00A0\U0001F4F1", u"Grüße%20€\u00A0\U0001F4F1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UrlEscape::Escape(c.input), c.expected) << ::testing::PrintToString(c.input);
  }
}

// The bytes form is the escaped text in UTF-8, within the room it asks for, and counts the
// escaped text's units.
TEST(UrlEscape, EscapedUtf8IsTheEscapedTextInUtf8) {
  const char16_t high = 0xD83D;
  const char16_t low = 0xDCF1;
  const std::u16string cases[] = {
      u"",
      u"plain",
      u"\"#%<>[\\]^`{|}~/?\x7F",
      u"Grüße €\u00A0\U0001F4F1 x",
      u"\u6771\u4EAC%\u00FC\u00FC ",
      std::u16string(1, high),
      std::u16string(1, low) + u" " + high,
      std::u16string{high, high, low, u'/'},
      std::u16string(50, u'\u20AC'),
  };
  for (const std::u16string& text : cases) {
    const std::u16string escaped = UrlEscape::Escape(text);
    // The buffer holds the stated room of three bytes per input unit plus one, followed by eight
    // guard bytes. For "plain" that is 16 plus 8, and the guards must still hold the marker
    // afterwards.
    constexpr char kUntouched = '\x55';
    std::string room(text.size() * 3 + 1 + 8, kUntouched);
    const size_t stated = text.size() * 3 + 1;
    // Starting at 7 shows that the count of escaped units is added to the caller's total rather
    // than stored over it.
    size_t units = 7;
    char* end = UrlEscape::WriteEscapedUtf8(text, room.data(), &units);
    EXPECT_EQ(std::string(room.data(), end), Strings::ToUtf8(escaped)) << ::testing::PrintToString(text);
    EXPECT_EQ(units, 7 + escaped.size()) << ::testing::PrintToString(text);
    EXPECT_EQ(room.substr(stated), std::string(8, kUntouched)) << "wrote beyond its room";
  }
}

// %%41 gives %A because the first % has no hex pair after it and is kept, and then %41 is
// replaced. %C3%BC gives two code units, not one decoded UTF-8 character.
TEST(UrlEscape, UnescapesEveryHexPairOnceAndKeepsStrayPercent) {
  const Case cases[] = {
      {u"%41%4a%4A", u"AJJ"},
      {u"%0A%20", u"\n "},
      {u"%00x", std::u16string(1, u'\0') + u"x"},
      {u"%zz", u"%zz"},
      {u"%4", u"%4"},
      {u"100%", u"100%"},
      {u"%%41", u"%A"},
      {u"%2541", u"%41"},            // one pass: the result is not unescaped again
      {u"%C3%BC", u"\u00C3\u00BC"},  // code units, not UTF-8 bytes
      {u"ü%20€", u"ü €"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UrlEscape::Unescape(c.input), c.expected) << ::testing::PrintToString(c.input);
  }
}

TEST(UrlEscape, EscapedTextFitsOnOneLineAndRoundTrips) {
  std::u16string every;
  for (char32_t c = 0; c < 0x180; ++c) every.push_back(static_cast<char16_t>(c));
  every += u"\u20AC\U0001F4F1%zz%";
  const std::u16string escaped = UrlEscape::Escape(every);
  // Every escaped unit is 0x21 or above, so no control or blank survives escaping.
  for (char16_t c : escaped) EXPECT_GE(c, 0x21) << "unescaped control in output";
  EXPECT_EQ(UrlEscape::Unescape(escaped), every);
}

}  // namespace
