#include "analysis/KeloBrokenHTML.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "analysis/HtmlReference.h"
#include "analysis/HtmlTagName.h"
#include "core/Strings.h"
#include "support/PagePieces.h"

using namespace analysis_test;

namespace {

std::string Utf8(const std::u16string& text) { return Strings::ToUtf8(text); }

// Every case runs four ways: 8-bit and UTF-16, whole and with every character its own piece.
#define FOR_EACH_LAYOUT(page)                       \
  for (Width width : kWidths)                       \
    for (Cut cut : kCuts)                           \
      if (auto html = Load(page, width, cut); true) \
        if (SCOPED_TRACE(std::string(Name(width)) + ", " + Name(cut) + ": " + page); true)

TEST(KeloBrokenHTML, TagNamesStopAtSpaceGreaterOrSlash) {
  const struct Case {
    std::string page;
    int at;
    std::u16string name;
  } cases[] = {
      {"<body bgcolor=x>", 0, u"body"},
      {"<br/>", 0, u"br"},
      {"</body>", 0, u"/body"},
      {"</a/>", 0, u"/a/"},
      {"<!-- x -->", 0, u"!--"},
      {"<!--x-->", 0, u"!--x--"},
      {"<a\nhref=1>", 0, u"a"},
      {"x<TD>", 1, u"TD"},
      {"<", 0, u""},
      {"<scr", 0, u"scr"},
      {"x", 0, u""},
  };
  for (const Case& c : cases) {
    FOR_EACH_LAYOUT(c.page) { EXPECT_EQ(Utf8(html->GetTagName(Pos(*html, c.at))), Utf8(c.name)); }
  }
}

TEST(KeloBrokenHTML, TagEndsHonourQuotesWithinTheWindow) {
  const std::string longValue(250, 'v');
  const struct Case {
    std::string page;
    int64_t end;  // -1: at end, wait for more text
  } cases[] = {
      {"<b>x", 2},
      {"<a title='1>2' href=x>y", 21},
      {"<a title=\"1>2\">y", 14},
      {"<a title='it>s>t", -1},  // unclosed quote, text ends inside the window: wait
      {"<a title='" + longValue + ">" + longValue + "'>", 260},
      {"<img alt=\"a>b\" title='c>d'>", 26},
      {"<a title=\"0123456789abcdefghij>k\" x>y", 35},
      {"<div class=\"" + std::string(20, 'e') + "\" id='z'>y", 40},
      {"<b", -1},
      {"<", -1},
  };
  for (const Case& c : cases) {
    FOR_EACH_LAYOUT(c.page) { EXPECT_EQ(Index(*html, html->FindTagEnd(html->Begin())), c.end); }
  }
}

TEST(KeloBrokenHTML, UnclosedQuoteSettlesOnThePlainEndAtEndOfStream) {
  const std::string page = "<a title='it>s>t";
  FOR_EACH_LAYOUT(page) {
    html->SetEndOfStream(true);
    EXPECT_EQ(Index(*html, html->FindTagEnd(html->Begin())), 12);
  }
  // Two hundred characters behind the first '>' are enough to settle without the end.
  const std::string padded = "<a title='x>" + std::string(250, ' ');
  FOR_EACH_LAYOUT(padded) { EXPECT_EQ(Index(*html, html->FindTagEnd(html->Begin())), 11); }
}

TEST(KeloBrokenHTML, SkipTagTakesCommentsAndRawTextWhole) {
  const struct Case {
    std::string page;
    int64_t end;
  } cases[] = {
      {"<b>x", 3},
      {"<!-- a > b -->x", 14},
      {"<!-->x", 5},
      {"<!--a > b -->x", 13},
      {"<!--[if lt IE 9]><p>555-123-4567</p><![endif]-->x", 48},
      {"<!-- never closed > ", -1},
      {"<textarea>a <b>c</b> d</TEXTAREA>x", 33},
      {"<script src=x/>y", 15},
      {"<script>if (a<b) x='</b>';</script>z", 35},
      {"<SCRIPT>x</script >z", 19},
      {"<style>p { margin: 555-1234 }</style>z", 37},
      {"<applet>1</applet>z", 18},
      {"<script>never closed", -1},
      {"<script>x</scr", -1},
      {"<style>x</style", -1},
  };
  for (const Case& c : cases) {
    FOR_EACH_LAYOUT(c.page) { EXPECT_EQ(Index(*html, html->SkipTag(html->Begin())), c.end); }
  }
}

TEST(KeloBrokenHTML, ReferencesDecodeToOneCharacter) {
  const struct Case {
    std::string page;
    std::u16string decoded;
  } cases[] = {
      {"a&amp;b", u"a&b"},
      {"a&AMP;b", u"a&b"},
      {"a&ampb c", u"a  c"},  // "&ampb" is no reference we know
      {"a&amp b", u"a& b"},
      {"1&nbsp;2", u"1 2"},
      {"1&nbsp 2", u"1  2"},
      {"&lt;&gt;&#60;&#62;", u"<><>"},
      {"&quot;&#34;&ldquo;&rdquo;&#8220;&#8221;", u"\"\"\"\"\"\""},
      {"&#39;&lsquo;&rsquo;&#8216;&#8217;", u"'''''"},
      {"&middot;&ndash;&MDASH;&bull;&#183;&#8211;&#8212;&#8226;", u"--------"},
      {"&copy; x", u"  x"},
      {"AT & T", u"AT & T"},
      {"R&D:555-1234", u"R :555-1234"},
      {"a&;b", u"a&b"},
      {"tom&amp<b>", u"tom&<b>"},
      {"caf\xC3\xA9 &amp; th\xC3\xA9", u"caf\u00E9 & th\u00E9"},
      {"caf\xC3\xA9", u"caf\u00E9"},
  };
  for (const Case& c : cases) {
    FOR_EACH_LAYOUT(c.page) {
      html->SetEndOfStream(true);
      // A wide layout carries each byte of the page as one character.
      std::u16string expected = c.decoded;
      if (html->IsWide()) {
        const std::string bytes = Strings::ToUtf8(c.decoded);
        expected.clear();
        for (const unsigned char b : bytes) expected.push_back(b);
      }
      EXPECT_EQ(Utf8(html->GetDecodedText(html->Begin(), html->End())), Utf8(expected));
      // Appended after what the text already holds, with room for the bytes kept by the caller.
      std::u16string text = u"\u00AB";
      std::string bytes = "left over";
      html->AppendDecodedText(html->Begin(), html->End(), &text, &bytes);
      EXPECT_EQ(Utf8(text), Utf8(u"\u00AB" + expected));
    }
  }
}

TEST(KeloBrokenHTML, ReferencesReadInPlaceDecodeAsTheGeneralCallDecodesThem) {
  // The reference starts at the page's first byte and is read no further than limit.
  const struct Case {
    std::string page;
    int32_t limit;
    char16_t decoded;
    int32_t after;
  } cases[] = {
      {"&amp;x", 6, u'&', 5},
      {"&AmP;x", 6, u'&', 5},
      {"&nbsp 2", 7, u' ', 5},
      {"&#160;2", 7, u' ', 6},
      {"&#8212;", 7, u'-', 7},
      {"&middot;", 8, u'-', 8},
      {"&middotx;", 9, u' ', 9},  // seven characters: longer than any name we know
      {"&ampb c", 7, u' ', 5},
      {"&;b", 3, u'&', 2},
      {"&", 1, u'&', 1},
      {"& x", 3, u'&', 1},
      {"&lt5;", 5, u' ', 5},
      {"&lt:5", 5, u'<', 3},
      {"&amp;", 3, u' ', 3},  // the limit cuts the name
      {"&caf\xC3\xA9;", 7, u' ', 4},
      {"&" + std::string(40, 'a') + ";", 42, u' ', 33},  // the name is capped, the rest left
  };
  for (const Case& c : cases) {
    const auto* data = reinterpret_cast<const uint8_t*>(c.page.data());
    int32_t after = -1;
    EXPECT_EQ(CHtmlReference::DecodeInPiece(data, 0, c.limit, &after), c.decoded) << c.page;
    EXPECT_EQ(after, c.after) << c.page;
    for (Cut cut : kCuts) {
      auto html = Load(c.page, Width::Narrow, cut);
      html->SetEndOfStream(true);
      StreamPos end;
      EXPECT_EQ(html->DecodeReference(html->Begin(), Pos(*html, c.limit), &end), c.decoded)
          << c.page << " (" << Name(cut) << ")";
      EXPECT_EQ(html->AtEnd(end) ? static_cast<int64_t>(c.page.size()) : Index(*html, end), c.after)
          << c.page << " (" << Name(cut) << ")";
    }
  }
}

TEST(KeloBrokenHTML, ReferenceCutByTheReceivedTextDecodesToSpaceUntilTheStreamEnds) {
  FOR_EACH_LAYOUT(std::string("x&amp")) {
    StreamPos after;
    EXPECT_EQ(html->DecodeReference(Pos(*html, 1), &after), u' ');
    EXPECT_TRUE(html->AtEnd(after));
    html->SetEndOfStream(true);
    EXPECT_EQ(html->DecodeReference(Pos(*html, 1), &after), u'&');
    // A range that ends before the end of the text bounds the reference like a space.
    EXPECT_EQ(html->DecodeReference(Pos(*html, 1), Pos(*html, 4), &after), u' ');
    EXPECT_EQ(Index(*html, after), 4);
  }
}

TEST(KeloBrokenHTML, NonBreakingSpaceReferencesAreFoundInBothDirections) {
  const std::string page = "a&nbsp;b&#160;c&NBSP;d&nbs;e";
  FOR_EACH_LAYOUT(page) {
    using D = CKeloBrokenHTML::Direction;
    EXPECT_TRUE(html->IsNonBreakingSpace(Pos(*html, 1), D::Forward));
    EXPECT_TRUE(html->IsNonBreakingSpace(Pos(*html, 6), D::Backward));
    EXPECT_TRUE(html->IsNonBreakingSpace(Pos(*html, 8), D::Forward));
    EXPECT_TRUE(html->IsNonBreakingSpace(Pos(*html, 13), D::Backward));
    EXPECT_TRUE(html->IsNonBreakingSpace(Pos(*html, 15), D::Forward));
    EXPECT_TRUE(html->IsNonBreakingSpace(Pos(*html, 20), D::Backward));
    EXPECT_FALSE(html->IsNonBreakingSpace(Pos(*html, 22), D::Forward));
    EXPECT_FALSE(html->IsNonBreakingSpace(Pos(*html, 26), D::Backward));
    EXPECT_FALSE(html->IsNonBreakingSpace(Pos(*html, 0), D::Forward));
    EXPECT_FALSE(html->IsNonBreakingSpace(Pos(*html, 2), D::Backward));
  }
}

TEST(KeloBrokenHTML, SearchesCrossPieceBoundaries) {
  const std::string page = "<p>Call 555-1234 --&gt; -->End";
  FOR_EACH_LAYOUT(page) {
    EXPECT_EQ(Index(*html, html->FindFirstOf(html->Begin(), u"<")), 0);
    EXPECT_EQ(Index(*html, html->FindFirstOf(Pos(*html, 1), u"<")), -1);
    EXPECT_EQ(Index(*html, html->FindFirstOf(html->Begin(), u"0123456789")), 8);
    EXPECT_EQ(Index(*html, html->FindFirstOf(html->Begin(), Pos(*html, 8), u"0123456789")), -1);
    EXPECT_EQ(Index(*html, html->FindString(html->Begin(), u"CALL")), 3);
    EXPECT_EQ(Index(*html, html->FindString(html->Begin(), u"-->")), 24);
    EXPECT_EQ(Index(*html, html->FindString(html->Begin(), u"-->x")), -1);
    // Backward searches are case-sensitive and stay inside their range.
    EXPECT_EQ(Index(*html, html->FindStringBackward(html->End(), html->Begin(), u"5")), 10);
    EXPECT_EQ(Index(*html, html->FindStringBackward(html->End(), html->Begin(), u"call")), -1);
    EXPECT_EQ(Index(*html, html->FindStringBackward(html->End(), html->Begin(), u"Call")), 3);
    EXPECT_EQ(Index(*html, html->FindStringBackward(Pos(*html, 6), html->Begin(), u"Call")), -1);
    EXPECT_EQ(Index(*html, html->FindStringBackward(html->End(), Pos(*html, 4), u"Call")), -1);
  }
}

TEST(KeloBrokenHTML, TableSearchSeesOnlyWholeCharacters) {
  // A wide character whose low byte is a digit (U+0131, U+0237) is no digit.
  const std::string wide(
      "a\0\x31\x01;\0\x37\x02"
      "7\0x\0",
      12);
  const CKeloBrokenHTML::CharTable digits = CKeloBrokenHTML::MakeCharTable(u"0123456789");
  const CKeloBrokenHTML::CharTable stops = CKeloBrokenHTML::MakeCharTable(u"0123456789&\x131");
  // Odd piece sizes cut characters in two; the first piece must show a null byte.
  for (size_t piece : {wide.size(), size_t{3}, size_t{5}}) {
    SCOPED_TRACE(piece);
    CKeloBrokenHTML html;
    Feed(&html, wide, piece);
    EXPECT_EQ(Index(html, html.FindFirstOf(html.Begin(), html.End(), digits)), 4);
    EXPECT_EQ(Index(html, html.FindFirstOf(Pos(html, 5), html.End(), digits)), -1);
    EXPECT_EQ(Index(html, html.FindFirstOf(html.Begin(), Pos(html, 4), digits)), -1);
    // Characters from 256 on cannot be in a table.
    EXPECT_EQ(Index(html, html.FindFirstOf(html.Begin(), html.End(), stops)), 4);
  }
  const std::string page = "<p>R&amp;D: 555-1234</p>";
  const CKeloBrokenHTML::CharTable openers = CKeloBrokenHTML::MakeCharTable(u"0123456789+()&");
  FOR_EACH_LAYOUT(page) {
    EXPECT_EQ(Index(*html, html->FindFirstOf(html->Begin(), html->End(), openers)), 4);
    EXPECT_EQ(Index(*html, html->FindFirstOf(Pos(*html, 5), html->End(), openers)), 12);
    EXPECT_EQ(Index(*html, html->FindFirstOf(Pos(*html, 20), html->End(), openers)), -1);
    EXPECT_EQ(Index(*html, html->FindFirstOf(Pos(*html, 12), Pos(*html, 12), openers)), -1);
  }
}

// The byte search rules bytes out by the set's range many at a time; every byte value, at
// every place in and around a block, must be found exactly where a plain scan finds it.
TEST(KeloBrokenHTML, ByteSearchFindsWhatAPlainScanFinds) {
  const std::u16string sets[] = {u"0123456789+()&", u"<", u"\x01\xff", u"\x80\x81~", u""};
  for (const std::u16string& members : sets) {
    const CKeloBrokenHTML::ByteSet set = CKeloBrokenHTML::MakeByteSet(CKeloBrokenHTML::MakeCharTable(members));
    for (int value = 0; value < 256; ++value) {
      for (size_t at : {size_t{0}, size_t{7}, size_t{15}, size_t{16}, size_t{17}, size_t{33}, size_t{40}}) {
        // Filler from just inside and just outside the set's range, never the value itself.
        std::vector<uint8_t> bytes(41);
        for (size_t i = 0; i < bytes.size(); ++i) {
          uint8_t filler = static_cast<uint8_t>(set.low + (i % 3 == 0 ? set.span + 1 : i % 3 == 1 ? 0 : 255));
          while (set.table[filler] || filler == value) ++filler;
          bytes[i] = filler;
        }
        bytes[at] = static_cast<uint8_t>(value);
        const uint8_t* begin = bytes.data();
        const uint8_t* end = begin + bytes.size();
        const uint8_t* expected = std::find_if(begin, end, [&](uint8_t b) { return set.table[b]; });
        ASSERT_EQ(CKeloBrokenHTML::FindByte(begin, end, set), expected)
            << Utf8(members) << " value " << value << " at " << at;
        // Ranges too short for a block, and ranges that leave the blocks nothing, a byte, or
        // nearly a block over.
        for (size_t length : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{7}, size_t{15}, size_t{16},
                              size_t{17}, size_t{31}, size_t{32}, size_t{39}}) {
          const uint8_t* last = begin + 1 + length;
          ASSERT_EQ(CKeloBrokenHTML::FindByte(begin + 1, last, set),
                    std::find_if(begin + 1, last, [&](uint8_t b) { return set.table[b]; }))
              << Utf8(members) << " value " << value << " at " << at << " length " << length;
        }
      }
    }
  }
}

// Wide text is searched eight characters at a time where whole characters lie in a piece;
// pieces of odd sizes start with the second byte of a character. A character whose high or
// low byte alone looks like '<' is no '<'.
TEST(KeloBrokenHTML, WideSearchFindsWholeCharactersWhateverTheCut) {
  std::u16string text;
  for (int i = 0; i < 40; ++i) text += i % 3 == 0 ? u'\u3c3c' : i % 3 == 1 ? u'\u013c' : u'x';
  for (size_t at : {size_t{0}, size_t{7}, size_t{8}, size_t{9}, size_t{23}, size_t{39}}) {
    std::u16string page = text;
    page[at] = u'<';
    std::string bytes = "\xff\xfe";  // the byte order mark that makes the page wide
    for (char16_t c : page) {
      bytes += static_cast<char>(c & 0xFF);
      bytes += static_cast<char>(c >> 8);
    }
    for (size_t piece : {bytes.size(), size_t{3}, size_t{5}, size_t{17}, size_t{33}}) {
      SCOPED_TRACE("'<' at " + std::to_string(at) + ", pieces of " + std::to_string(piece));
      CKeloBrokenHTML html;
      Feed(&html, bytes, piece);
      html.SetEndOfStream(true);
      // The byte order mark is the first character.
      EXPECT_EQ(Index(html, html.FindFirstOf(html.Begin(), u"<")), static_cast<int64_t>(at) + 1);
      EXPECT_EQ(Index(html, html.FindFirstOf(Pos(html, static_cast<int64_t>(at) + 2), u"<")), -1);
      // The same through a set: '<' and '=' are in it, the look-alikes' bytes are in its range.
      const CKeloBrokenHTML::ByteSet set =
          CKeloBrokenHTML::MakeByteSet(CKeloBrokenHTML::MakeCharTable(u"<="));
      EXPECT_EQ(Index(html, html.FindFirstOf(html.Begin(), html.End(), set)), static_cast<int64_t>(at) + 1);
      EXPECT_EQ(Index(html, html.FindFirstOf(Pos(html, static_cast<int64_t>(at) + 2), html.End(), set)), -1);
    }
  }
}

TEST(KeloBrokenHTML, MovementAndDistanceCountCharacters) {
  const std::string page = "0123456789";
  FOR_EACH_LAYOUT(page) {
    EXPECT_EQ(html->Distance(html->Begin(), html->End()), 10);
    EXPECT_EQ(html->CharAt(html->Advance(html->Begin(), 7)), u'7');
    EXPECT_EQ(html->CharAt(html->Back(html->End(), 3)), u'7');
    EXPECT_EQ(html->Back(html->Begin(), 5), html->Begin());
    EXPECT_TRUE(html->AtEnd(html->Advance(html->Begin(), 99)));
    EXPECT_EQ(html->Distance(Pos(*html, 8), Pos(*html, 2)), 0);
    EXPECT_EQ(html->CharAt(html->End()), 0);
    EXPECT_EQ(Utf8(html->GetText(Pos(*html, 2), Pos(*html, 5))), "234");
  }
}

TEST(KeloBrokenHTML, EightBitTextIsDecodedAsOneRange) {
  // "é" in UTF-8 is cut between two pieces; Latin-1 bytes that are not UTF-8 stay readable.
  const std::string page = "caf\xC3\xA9 \xE9t\xE9";
  for (Cut cut : {Cut::Whole, Cut::EveryByte}) {
    auto html = Load(page, Width::Narrow, cut);
    EXPECT_EQ(Utf8(html->GetText(html->Begin(), html->End())), Utf8(u"café été")) << Name(cut);
    EXPECT_EQ(html->Distance(html->Begin(), html->End()), 9) << Name(cut);
  }
}

TEST(KeloBrokenHTML, SeparatorTagsAreTheListedNamesOnly) {
  for (const char16_t* name :
       {u"td", u"TD", u"p", u"/p", u"br", u"hr", u"span", u"/SPAN", u"div", u"a", u"/a"}) {
    EXPECT_TRUE(CHtmlTagName::IsSeparatorName(name)) << Utf8(name);
  }
  for (const char16_t* name : {u"/td", u"/div", u"b", u"abbr", u"", u"tr", u"pre"}) {
    EXPECT_FALSE(CHtmlTagName::IsSeparatorName(name)) << Utf8(name);
  }
}

using KnownTag = CKeloBrokenHTML::KnownTag;

const struct KnownName {
  std::u16string name;
  KnownTag tag;
} kKnownNames[] = {
    {u"td", KnownTag::kTd},
    {u"p", KnownTag::kP},
    {u"/p", KnownTag::kCloseP},
    {u"br", KnownTag::kBr},
    {u"hr", KnownTag::kHr},
    {u"span", KnownTag::kSpan},
    {u"/span", KnownTag::kCloseSpan},
    {u"div", KnownTag::kDiv},
    {u"a", KnownTag::kA},
    {u"/a", KnownTag::kCloseA},
    {u"body", KnownTag::kBody},
    {u"/body", KnownTag::kCloseBody},
    {u"head", KnownTag::kHead},
    {u"/head", KnownTag::kCloseHead},
    {u"title", KnownTag::kTitle},
    {u"meta", KnownTag::kMeta},
    {u"applet", KnownTag::kApplet},
    {u"textarea", KnownTag::kTextarea},
    {u"script", KnownTag::kScript},
    {u"style", KnownTag::kStyle},
    // Inline elements: text runs on across them.
    {u"b", KnownTag::kInline},
    {u"/b", KnownTag::kInline},
    {u"i", KnownTag::kInline},
    {u"/i", KnownTag::kInline},
    {u"u", KnownTag::kInline},
    {u"/u", KnownTag::kInline},
    {u"s", KnownTag::kInline},
    {u"/s", KnownTag::kInline},
    {u"q", KnownTag::kInline},
    {u"/q", KnownTag::kInline},
    {u"em", KnownTag::kInline},
    {u"/em", KnownTag::kInline},
    {u"strong", KnownTag::kInline},
    {u"/strong", KnownTag::kInline},
    {u"font", KnownTag::kInline},
    {u"/font", KnownTag::kInline},
    {u"small", KnownTag::kInline},
    {u"/small", KnownTag::kInline},
    {u"big", KnownTag::kInline},
    {u"/big", KnownTag::kInline},
    {u"sup", KnownTag::kInline},
    {u"/sup", KnownTag::kInline},
    {u"sub", KnownTag::kInline},
    {u"/sub", KnownTag::kInline},
    {u"abbr", KnownTag::kInline},
    {u"/abbr", KnownTag::kInline},
    {u"bdi", KnownTag::kInline},
    {u"/bdi", KnownTag::kInline},
    {u"bdo", KnownTag::kInline},
    {u"/bdo", KnownTag::kInline},
    {u"nobr", KnownTag::kInline},
    {u"/nobr", KnownTag::kInline},
    {u"wbr", KnownTag::kInline},
    {u"tt", KnownTag::kInline},
    {u"/tt", KnownTag::kInline},
    {u"mark", KnownTag::kInline},
    {u"/mark", KnownTag::kInline},
    {u"cite", KnownTag::kInline},
    {u"/cite", KnownTag::kInline},
    {u"code", KnownTag::kInline},
    {u"/code", KnownTag::kInline},
    {u"kbd", KnownTag::kInline},
    {u"/kbd", KnownTag::kInline},
    {u"data", KnownTag::kInline},
    {u"/data", KnownTag::kInline},
    {u"time", KnownTag::kInline},
    {u"/time", KnownTag::kInline},
    {u"dfn", KnownTag::kInline},
    {u"/dfn", KnownTag::kInline},
    {u"samp", KnownTag::kInline},
    {u"/samp", KnownTag::kInline},
    {u"var", KnownTag::kInline},
    {u"/var", KnownTag::kInline},
    {u"ins", KnownTag::kInline},
    {u"/ins", KnownTag::kInline},
    {u"del", KnownTag::kInline},
    {u"/del", KnownTag::kInline},
};

// What the name is, by a plain comparison with every known name (ASCII letters folded).
KnownTag KnownByComparison(std::u16string_view name) {
  auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
  for (const KnownName& known : kKnownNames) {
    if (known.name.size() != name.size()) continue;
    if (std::equal(name.begin(), name.end(), known.name.begin(),
                   [&](char16_t a, char16_t b) { return fold(a) == fold(b); })) {
      return known.tag;
    }
  }
  return KnownTag::kOther;
}

// The name with its letters in every mix of cases.
std::vector<std::u16string> EveryCase(const std::u16string& name) {
  std::vector<std::u16string> spellings = {u""};
  for (const char16_t c : name) {
    std::vector<std::u16string> longer;
    for (const std::u16string& start : spellings) {
      longer.push_back(start + c);
      if (c >= u'a' && c <= u'z') longer.push_back(start + static_cast<char16_t>(c - 32));
    }
    spellings = longer;
  }
  return spellings;
}

TEST(KeloBrokenHTML, KnownTagsAreFoundInEveryCase) {
  for (const KnownName& known : kKnownNames) {
    for (const std::u16string& spelling : EveryCase(known.name)) {
      EXPECT_EQ(CHtmlTagName::LookUp(spelling), known.tag) << Utf8(spelling);
      EXPECT_EQ(CHtmlTagName::IsSeparatorName(spelling), CHtmlTagName::IsSeparator(known.tag))
          << Utf8(spelling);
    }
  }
}

// Every known name with one character changed, one added before or after, or the last one
// taken away: only what still spells a known name (br and hr) is known. The characters
// include those a careless fold would take for letters or '/' (the neighbours of A and Z,
// control characters), NUL, Latin-1, and wide characters whose low byte is a letter.
TEST(KeloBrokenHTML, LookAlikesOfKnownTagsAreNotKnown) {
  std::vector<char16_t> characters;
  for (char16_t c = 0; c < 0x100; ++c) characters.push_back(c);
  for (const char16_t c : {0x130, 0x141, 0x161, 0x17F, 0x174, 0x2F2F, 0x212A}) characters.push_back(c);
  for (const KnownName& known : kKnownNames) {
    std::vector<std::u16string> lookAlikes = {known.name.substr(0, known.name.size() - 1)};
    for (const char16_t c : characters) {
      lookAlikes.push_back(known.name + c);
      lookAlikes.push_back(c + known.name);
      for (size_t i = 0; i < known.name.size(); ++i) {
        std::u16string changed = known.name;
        changed[i] = c;
        lookAlikes.push_back(changed);
      }
    }
    for (const std::u16string& name : lookAlikes) {
      const KnownTag expected = KnownByComparison(name);
      ASSERT_EQ(CHtmlTagName::LookUp(name), expected) << Utf8(name) << " from " << Utf8(known.name);
      ASSERT_EQ(CHtmlTagName::IsSeparatorName(name), CHtmlTagName::IsSeparator(expected)) << Utf8(name);
    }
  }
}

TEST(KeloBrokenHTML, EmptyAndOverlongNamesAreOther) {
  for (const char16_t* name : {u"textareas", u"scripts", u"/textarea", u"bodybody", u"", u"/"}) {
    EXPECT_EQ(CHtmlTagName::LookUp(name), KnownTag::kOther) << Utf8(name);
  }
}

// A plain tag read in place says what GetTagName and SkipTag say; a tag it cannot read so
// is left to them.
TEST(KeloBrokenHTML, PlainTagsReadInPlaceAsTheGeneralCallsReadThem) {
  // Room behind a tag for the quote-aware search to settle within the piece.
  const std::string room(250, 'z');
  const struct Case {
    std::string page;
    int at;
    bool plain;
    KnownTag known;
  } cases[] = {
      {"<td>x", 0, true, KnownTag::kTd},
      {"x<TD>x", 1, true, KnownTag::kTd},
      {"</P>x", 0, true, KnownTag::kCloseP},
      {"<Span class=a>" + room, 0, true, KnownTag::kSpan},
      {"</sPaN >" + room, 0, true, KnownTag::kCloseSpan},
      {"<body onload=go()>" + room, 0, true, KnownTag::kBody},
      {"<META name=x>" + room, 0, true, KnownTag::kMeta},
      {"</script>x", 0, true, KnownTag::kOther},
      {"<tdx>x", 0, true, KnownTag::kOther},
      {"<t\xC4>x", 0, true, KnownTag::kOther},
      {"<td\x01>x", 0, true, KnownTag::kOther},
      {"<br/>" + room, 0, true, KnownTag::kBr},
      {"<a href=\"x>y\">" + room, 0, true, KnownTag::kA},
      {"<a\"b>c\">" + room, 0, true, KnownTag::kOther},
      // Quotes without a '>' in them leave the first '>' the end, however little follows it.
      {"<br/>x", 0, true, KnownTag::kBr},
      {"<a href='x'>x", 0, true, KnownTag::kA},
      {"<div class=\"entry\" id='a-long-name-past-sixteen'>x", 0, true, KnownTag::kDiv},
      {"<a href=\"/offices/1234567890/directions\" title=\"\">x", 0, true, KnownTag::kA},
      {"<P\nclass='\"'>x", 0, true, KnownTag::kP},
      {"<a title=\"it's a title past sixteen\">x", 0, true, KnownTag::kA},
      // A '>' in a quoted value, or a quote left open, is for the quote-aware search, which
      // needs the window behind the first '>' to lie in the piece.
      {"<a href='x>y'>x", 0, false, KnownTag::kOther},
      {"<a href='x' title=\"" + std::string(30, 'q') + ">\">x", 0, false, KnownTag::kOther},
      {"<a href='x" + std::string(30, 'q') + ">x", 0, false, KnownTag::kOther},
      {"<a href='x" + std::string(30, 'q') + "'", 0, false, KnownTag::kOther},
      // Nothing behind the tag in its piece.
      {"<td>", 0, false, KnownTag::kOther},
      {"<!-- x -->x", 0, false, KnownTag::kOther},
      {"<script>x</script>x", 0, false, KnownTag::kOther},
      {"<STYLE>x</style>x", 0, false, KnownTag::kOther},
      {"<textarea>x</textarea>x", 0, false, KnownTag::kOther},
      {"<applet>x</applet>x", 0, false, KnownTag::kOther},
      {"<" + std::string(70, 'x') + ">x", 0, false, KnownTag::kOther},
      {"x<td>x", 0, false, KnownTag::kOther},
      {"<td", 0, false, KnownTag::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page.substr(0, 40));
    const auto html = Load(c.page, Width::Narrow, Cut::Whole);
    const StreamPos at = Pos(*html, c.at);
    CKeloBrokenHTML::PlainTag tag;
    ASSERT_EQ(html->ReadPlainTagInPiece(at, &tag), c.plain);
    if (!c.plain) continue;
    const std::u16string general = html->GetTagName(at);
    EXPECT_EQ(Utf8(std::u16string(tag.name.begin(), tag.name.end())), Utf8(general));
    EXPECT_EQ(tag.known, c.known);
    EXPECT_EQ(Index(*html, tag.after), Index(*html, html->SkipTag(at)));
    // Read in pieces or wide, the tag is left to the general calls.
    for (const auto& other :
         {Load(c.page, Width::Narrow, Cut::EveryCharacter), Load(c.page, Width::Wide, Cut::Whole)}) {
      EXPECT_FALSE(other->ReadPlainTagInPiece(Pos(*other, c.at), &tag));
    }
  }
}

// The tag's end as read in place agrees with the general search wherever the quotes and the
// '>' fall against the 16- and 32-byte blocks the in-place search reads at once.
TEST(KeloBrokenHTML, TagEndsReadInPlaceAgreeAcrossBlockEdges) {
  const std::string room(250, 'z');
  // Values that each hold a trap: a '>' quoted, a quote of the other kind, a quote left open.
  const std::string values[] = {"\"v\"", "'v'", "\"v>w\"", "'v>w'", "'\"'",
                                "\"'\"", "\"v", "'v",      "v\"w",  "\"\""};
  for (const std::string& value : values) {
    for (size_t pad = 0; pad < 40; ++pad) {
      for (const std::string& tail : {std::string(), std::string(" id=x"), std::string(" t=\"a\"")}) {
        const std::string page = "<a" + std::string(pad, ' ') + " title=" + value + tail + ">" + room;
        SCOPED_TRACE(page.substr(0, 60));
        const auto html = Load(page, Width::Narrow, Cut::Whole);
        CKeloBrokenHTML::PlainTag tag;
        ASSERT_TRUE(html->ReadPlainTagInPiece(Pos(*html, 0), &tag));
        // A wide page's tags are never searched in place.
        const auto general = Load(page, Width::Wide, Cut::Whole);
        EXPECT_EQ(Index(*html, tag.after), Index(*general, general->SkipTag(Pos(*general, 0))));
      }
    }
  }
}

// A piece is the page's own copy: the caller's buffer is reused for the next piece at once.
TEST(KeloBrokenHTML, PiecesKeepTheirOwnCopyOfTheBytes) {
  std::string buffer = "<td>(503) ";
  CKeloBrokenHTML html;
  ASSERT_EQ(html.AddBytes(buffer.data(), buffer.size()), S_OK);
  buffer = "555-0110</td>";
  ASSERT_EQ(html.AddBytes(buffer.data(), buffer.size()), S_OK);
  ASSERT_EQ(html.AddBytes(buffer.data(), 0), S_OK);
  buffer.assign(buffer.size(), 'x');
  EXPECT_EQ(Utf8(html.GetText(html.Begin(), html.End())), "<td>(503) 555-0110</td>");
}

TEST(KeloBrokenHTML, ImagesAreRecognisedByTheirFirstPiece) {
  const struct Case {
    std::string first;
    bool processable;
  } cases[] = {
      {"GIF89a....", false},
      {"gif89A", false},
      {"GIF89", true},
      {"\x89PNG\r\n", false},
      {"xPNG", false},
      {"xPN", true},
      {std::string("\xFF\xD8\xFF\xE0\x00\x10JFIFx", 11), false},
      {std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10), true},  // exactly 10 bytes is not enough
      {"<html>", true},
  };
  for (const Case& c : cases) {
    CKeloBrokenHTML html;
    ASSERT_EQ(html.AddBytes(c.first.data(), c.first.size()), S_OK);
    // A later piece is never examined.
    ASSERT_EQ(html.AddBytes("GIF89a", 6), S_OK);
    EXPECT_EQ(html.IsProcessable(), c.processable) << c.first;
  }
}

TEST(KeloBrokenHTML, WidthIsDecidedByTheFirstPieceOnly) {
  const struct Case {
    std::string first;
    bool wide;
  } cases[] = {
      {"\xFF\xFE<\0", true}, {"\xFE\xFF\0<", true},         {std::string("<\0h\0", 4), true},
      {"<html>", false},     {std::string("\0", 1), false},  // one byte decides nothing
  };
  for (const Case& c : cases) {
    CKeloBrokenHTML html;
    ASSERT_EQ(html.AddBytes(c.first.data(), c.first.size()), S_OK);
    EXPECT_EQ(html.IsWide(), c.wide) << testing::PrintToString(c.first);
    ASSERT_EQ(html.AddBytes("\xFF\xFE\0\0", 4), S_OK);
    EXPECT_EQ(html.IsWide(), c.wide) << testing::PrintToString(c.first);
  }
  CKeloBrokenHTML html;
  ASSERT_EQ(html.AddBytes("\xFF\xFE<\0", 4), S_OK);
  html.Clear();
  EXPECT_FALSE(html.IsWide());
  EXPECT_EQ(html.GetPieceCount(), 0);
}

TEST(KeloBrokenHTML, WideCharacterCutBetweenPiecesIsReadWhole) {
  // "<b>é" in UTF-16 cut into pieces of three bytes: characters straddle every boundary.
  const std::u16string text = u"<b>\u00e9\u4e2d</b>x";
  std::string bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  CKeloBrokenHTML html;
  Feed(&html, bytes, 3);
  ASSERT_TRUE(html.IsWide());
  EXPECT_EQ(html.Distance(html.Begin(), html.End()), static_cast<int64_t>(text.size()));
  EXPECT_EQ(Utf8(html.GetText(html.Begin(), html.End())), Utf8(text));
  EXPECT_EQ(Index(html, html.SkipTag(Pos(html, 5))), 9);
  EXPECT_EQ(Utf8(html.GetTagName(Pos(html, 5))), "/b");
}

}  // namespace
