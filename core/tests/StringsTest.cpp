#include "core/Strings.h"

#include <gtest/gtest.h>

#include <cstdint>

TEST(Strings, Utf8RoundTripKeepsEveryCharacter) {
  const std::u16string text = u"Tel. +49 (0)30 – Grüße \U0001F4F1 \u00e9";
  EXPECT_EQ(Strings::FromUtf8(Strings::ToUtf8(text)), text);
}

// Both conversions take ASCII many units at a time: a character of every length at every
// place of a longer ASCII text must come out where it stood, whatever comes before it.
TEST(Strings, Utf8ConversionsKeepEachCharacterInPlaceAmongAscii) {
  const std::u16string ascii = u"0123456789abcdefghijklmnopqrstu";
  const struct {
    std::u16string character;
    std::string bytes;
  } cases[] = {{u"\u00fc", "\xC3\xBC"}, {u"\u20ac", "\xE2\x82\xAC"}, {u"\U0001F4F1", "\xF0\x9F\x93\xB1"}};
  for (const auto& c : cases) {
    for (size_t at = 0; at <= ascii.size(); ++at) {
      const std::u16string text = ascii.substr(0, at) + c.character + ascii.substr(at);
      const std::string expected = Strings::ToUtf8(ascii.substr(0, at)) + c.bytes + Strings::ToUtf8(ascii.substr(at));
      SCOPED_TRACE(expected);
      EXPECT_EQ(Strings::ToUtf8(text), expected);
      std::string appended = "ab";
      Strings::AppendUtf8(text, &appended);
      EXPECT_EQ(appended, "ab" + expected);
      EXPECT_EQ(Strings::FromUtf8(expected), text);
      std::u16string wide = u"ab";
      Strings::AppendFromUtf8(expected, &wide);
      EXPECT_EQ(wide, u"ab" + text);
    }
  }
  EXPECT_EQ(Strings::ToUtf8(ascii), "0123456789abcdefghijklmnopqrstu");
  EXPECT_EQ(Strings::ToUtf8(u""), "");
}

TEST(Strings, InvalidUtf8BytesAreReadAsLatin1) {
  // "Gr\xfc\xdf" is Latin-1 text; a lone continuation byte and a truncated sequence too.
  EXPECT_EQ(Strings::FromUtf8("Gr\xfc\xdf"), u"Gr\u00fc\u00df");
  EXPECT_EQ(Strings::FromUtf8("a\x80z"), u"a\u0080z");
  EXPECT_EQ(Strings::FromUtf8("\xe2\x82"), u"\u00e2\u0082");
  EXPECT_EQ(Strings::FromUtf8("\xed\xa0\x80"), u"\u00ed\u00a0\u0080");  // encoded surrogate
  std::u16string appended = u"\u00e9";
  Strings::AppendFromUtf8("\xe2\x82", &appended);
  EXPECT_EQ(appended, u"\u00e9\u00e2\u0082");
}

TEST(Strings, UnpairedSurrogateBecomesReplacementCharacter) {
  EXPECT_EQ(Strings::ToUtf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
}

TEST(Strings, ScanIntReadsLikePercentD) {
  const struct {
    std::u16string text;
    bool ok;
    int32_t value;
  } cases[] = {
      {u"42", true, 42},          {u"  -7x", true, -7},   {u"+3", true, 3},
      {u"", false, 0},            {u"abc", false, 0},     {u"-", false, 0},
      {u"99999999999", true, INT32_MAX}, {u"-99999999999", true, INT32_MIN},
      {u"\t\n12", true, 12},
  };
  for (const auto& c : cases) {
    int32_t v = 0;
    EXPECT_EQ(Strings::ScanInt(c.text, &v), c.ok) << Strings::ToUtf8(c.text);
    EXPECT_EQ(v, c.value) << Strings::ToUtf8(c.text);
  }
}

// ASCII is folded on the spot; a character beyond it anywhere sends the pair to the full
// folding, which may even match it with an ASCII letter (the Kelvin sign folds to "k").
TEST(Strings, EqualsNoCaseAgreesWithTheFullFolding) {
  const struct {
    std::u16string a;
    std::u16string b;
    bool equal;
  } cases[] = {
      {u"TD", u"td", true},           {u"td", u"tr", false},          {u"ab", u"abc", false},
      {u"", u"", true},               {u"\u00c4B", u"\u00e4b", true}, {u"k", u"\u212a", true},
      {u"xk", u"Y\u212a", false},     {u"/Body", u"/bODY", true},     {u"a[", u"A{", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Strings::EqualsNoCase(c.a, c.b), c.equal) << Strings::ToUtf8(c.a) << " / " << Strings::ToUtf8(c.b);
    EXPECT_EQ(Strings::EqualsNoCase(c.a, c.b), Strings::CompareNoCase(c.a, c.b) == 0);
  }
}

TEST(Strings, Utf16LeBytesAreLowByteFirstAndAppended) {
  std::string bytes = "x";
  Strings::AppendUtf16Le(u"A\u20ac\U0001F4F1", &bytes);
  EXPECT_EQ(bytes, std::string("xA\0\xac\x20\x3d\xd8\xf1\xdc", 9));
}

TEST(Strings, IntegersWriteAsPercentD) {
  const struct {
    int64_t value;
    std::u16string text;
  } cases[] = {{0, u"0"}, {7, u"7"}, {-1, u"-1"}, {2147483647, u"2147483647"},
               {INT64_MIN, u"-9223372036854775808"}, {INT64_MAX, u"9223372036854775807"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Strings::FromInt(c.value), c.text);
    std::u16string appended = u"x:";
    Strings::AppendInt(c.value, &appended);
    EXPECT_EQ(appended, u"x:" + c.text);
  }
}

TEST(Strings, CompareNoCaseFoldsBeyondAscii) {
  EXPECT_TRUE(Strings::EqualsNoCase(u"Software\\Kelo", u"SOFTWARE\\kelo"));
  EXPECT_TRUE(Strings::EqualsNoCase(u"Grüße", u"GRÜSSE") || Strings::EqualsNoCase(u"Ü", u"ü"));
  EXPECT_LT(Strings::CompareNoCase(u"a", u"B"), 0);
  EXPECT_EQ(Strings::ToHex(0x80004005u), u"80004005");
  EXPECT_EQ(Strings::ToHex(0x1Au), u"0000001a");
}

// Whatever the length of the text, where the character lies among the blocks of eight read
// at once, and where the search starts, the first of the set at or after the start is found.
TEST(Strings, FindAnyOfAgreesWithAPlainScan) {
  const struct Case {
    char16_t put;
    bool inSet;
  } cases[] = {{u'&', true}, {u'"', true}, {u'>', true}, {u'<', true}, {u'x', false}, {0x2026, false}, {0x263C, false}};
  for (const Case& c : cases) {
    for (size_t length = 0; length <= 20; ++length) {
      for (size_t at = 0; at < length; ++at) {
        // The character's low byte twin (0x26 for 0x2026) must not pass for it either.
        std::u16string text(length, u'a');
        text[at] = c.put;
        for (size_t from = 0; from <= length; ++from) {
          const size_t expected = c.inSet && at >= from ? at : length;
          EXPECT_EQ((Strings::FindAnyOf<u'&', u'"', u'<', u'>'>(text, from)), expected)
              << "length " << length << " at " << at << " from " << from << " char " << int(c.put);
        }
      }
    }
  }
}
