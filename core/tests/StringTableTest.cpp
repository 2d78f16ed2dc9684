/*
 * Exercises the string table lookup and its message-style formatter. Get returns the text stored
 * under an id and an empty text for any id the table does not hold. FormatId expands that text
 * with inserts, and Format expands a pattern directly. Format reads %N inserts with optional
 * !conversion! specs, plus %-escapes. An insert it cannot expand is copied unchanged, while the
 * rest of the pattern is still expanded.
 */
#include "core/StringTable.h"

#include "core/Strings.h"

#include <gtest/gtest.h>

namespace {
// Used only for failure messages, so a failing case names its pattern in readable UTF-8.
std::string U8(std::u16string_view text) { return Strings::ToUtf8(text); }
}  // namespace

TEST(StringTable, HoldsTheTextsOfItsIdsAndNothingForOthers) {
  const struct Case {
    int id;
    std::u16string_view text;
  } cases[] = {
      {185, u"myself"},        {198, u"Premium credits: %1!d!"},
      {213, u"Send Messages"}, {214, u"Send Contacts"},
      {215, u"Sent Items"},    {216, u"Address Book"},
      {0, u""},                {-1, u""},
      {99999, u""},            {2147483647, u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringTable::Get(c.id), c.text) << c.id;
  }
}

TEST(StringTable, FormatIdExpandsTheTextOfTheId) {
  EXPECT_EQ(StringTable::FormatId(198, {42}), u"Premium credits: 42");
  EXPECT_EQ(StringTable::FormatId(198, {u"17"}), u"Premium credits: 17");
  // With no arguments, %1!d! has nothing to insert and stays as written.
  EXPECT_EQ(StringTable::FormatId(198), u"Premium credits: %1!d!");
  // An id the table does not hold yields an empty text, whatever the arguments.
  EXPECT_EQ(StringTable::FormatId(99999, {1}), u"");
}

TEST(StringTable, FormatExpandsInsertsTheWayTheirTextsExpect) {
  using Arg = StringTable::FormatArg;
  // Worked cases: %100 with ten arguments reads as insert 10 followed by a literal 0. %1!u! of -1
  // gives 4294967295, and %1!08x! of -2147467259 gives 80004005, so 32-bit values print as their
  // unsigned bits, while an int64_t keeps all 64. %0 ends the output, and text produced by an
  // insert is never expanded again.
  const struct Case {
    std::u16string_view pattern;
    std::initializer_list<Arg> args;
    std::u16string_view expected;
  } cases[] = {
      // Plain inserts, numbers in decimal.
      {u"Hello %1.", {u"Anna"}, u"Hello Anna."},
      {u"%1 credits", {-5}, u"-5 credits"},
      {u"%1 and %1", {u"a"}, u"a and a"},
      {u"%2 before %1", {u"one", u"two"}, u"two before one"},
      {u"%10|%100", {1, 2, 3, 4, 5, 6, 7, 8, 9, u"ten"}, u"ten|ten0"},
      {u"%1", {static_cast<const char16_t*>(nullptr)}, u""},
      {u"%1", {u"%2 stays"}, u"%2 stays"},
      // Conversions.
      {u"%1!d!", {42}, u"42"},
      {u"%1!i!", {-42}, u"-42"},
      {u"%1!u!", {-1}, u"4294967295"},
      {u"%1!x!", {255}, u"ff"},
      {u"%1!X!", {0xABC}, u"ABC"},
      {u"%1!08x!", {-2147467259}, u"80004005"},
      {u"%1!X!", {0x80004005u}, u"80004005"},
      {u"%1!x!", {int64_t{-4294967296}}, u"ffffffff00000000"},
      {u"%1!o!", {8}, u"10"},
      {u"%1!s!", {u"text"}, u"text"},
      {u"%1!S!", {u"text"}, u"text"},
      {u"%1!04d!|%1!-4d!|%1!+d!", {7}, u"0007|7   |+7"},
      {u"[%1!5s!][%1!-5s!][%1!.2s!]", {u"abc"}, u"[  abc][abc  ][ab]"},
      {u"%1!ld! %1!I64u! %1!hd!", {5}, u"5 5 5"},
      {u"%1!#x!", {255}, u"0xff"},
      // A text under a numeric conversion, and a number as text.
      {u"%1!d!", {u"12"}, u"12"},
      {u"%1!5s!", {12}, u"   12"},
      // Precision never splits a surrogate pair.
      {u"%1!.1s!", {u"\U0001F4F1x"}, u""},
      // Escapes.
      {u"100%% sure", {}, u"100% sure"},
      {u"a%nb", {}, u"a\nb"},
      {u"a%rb%tc", {}, u"a\rb\tc"},
      {u"Stop%. Go%!%", {}, u"Stop. Go!%"},
      {u"trailing% ", {}, u"trailing "},
      {u"%q", {}, u"q"},
      {u"abc%0def %1", {u"x"}, u"abc"},
      {u"50%", {}, u"50%"},
      {u"Hi!", {}, u"Hi!"},
      // Inserts that cannot be expanded stay as they stand; the rest is still expanded.
      {u"%1 %2 %3!d!", {u"a"}, u"a %2 %3!d!"},
      {u"%1", {}, u"%1"},
      {u"%1!!", {5}, u"%1!!"},
      {u"%1!d %2", {5, u"b"}, u"%1!d b"},
      {u"%1!q! %1!1234d! %1!*d! %1!dd!", {5}, u"%1!q! %1!1234d! %1!*d! %1!dd!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringTable::Format(c.pattern, c.args), c.expected) << U8(c.pattern);
  }
}
