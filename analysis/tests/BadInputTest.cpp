// Pages as they really arrive: cut anywhere, broken, truncated, or not text at all. Every
// walk must end, read nothing past a piece (AddressSanitizer watches each piece's block)
// and see the same page however it was cut.
#include <gtest/gtest.h>

#include <string>

#include "analysis/KeloBrokenHTML.h"
#include "analysis/TargetScanner.h"
#include "core/Strings.h"
#include "support/PagePieces.h"

using namespace analysis_test;

namespace {

// Cuts the page into markup items and text the way the page stream processor does, and
// describes what it saw: "[tag]" for each item, "{text}" for decoded text and "#desc" for
// each phone-number candidate in it.
std::string Walk(const CKeloBrokenHTML& html) {
  std::string seen;
  StreamPos pos = html.Begin();
  int guard = 0;
  while (!html.AtEnd(pos)) {
    if (++guard > 100000) return seen + " !!no progress";
    const StreamPos lt = html.FindFirstOf(pos, u"<");
    if (lt != pos) {
      seen += "{" + Strings::ToUtf8(html.GetDecodedText(pos, lt)) + "}";
      TargetScanner scanner(u"vcard", &html);
      StreamPos at = pos;
      while (at < lt) {
        StreamPos next;
        const char16_t c = html.DecodeReference(at, lt, &next);
        scanner.Feed(c, at);
        if (scanner.HasCandidate()) seen += "#" + Strings::ToUtf8(scanner.GetDescription());
        at = next;
      }
      scanner.Flush(lt);
      if (scanner.HasCandidate()) seen += "#" + Strings::ToUtf8(scanner.GetDescription());
      if (html.AtEnd(lt)) break;
    }
    const StreamPos end = html.SkipTag(lt);
    seen += "[" + Strings::ToUtf8(html.GetTagName(lt)) + "]";
    if (html.AtEnd(end)) break;
    if (end <= lt) return seen + " !!went backward";
    pos = end;
  }
  return seen;
}

const std::string kPage =
    "<html><head><title>Joe's &amp; Sons</title><style>td { width: 555-1234px }</style></head>\n"
    "<body><!-- call 555-0000 > not here --><p class='a>b'>Call (555) 123-4567 or 555&nbsp;987.6543"
    "</p><script>var s = '<td>555-1111</td>';</script><td>Fax:&#160;+1 800 FLOWERS</td>"
    "<a href=\"x?a=1&b=2\">R&D</a>&copy; 2024 &mdash; caf\xC3\xA9</body></html>";

TEST(BadInput, PageCutAtEveryByteReadsTheSame) {
  for (Width width : kWidths) {
    auto whole = Load(kPage, width, Cut::Whole);
    whole->SetEndOfStream(true);
    const std::string expected = Walk(*whole);
    ASSERT_NE(expected.find("#(3)34"), std::string::npos) << expected;
    ASSERT_EQ(expected.find("1111"), std::string::npos) << "script text must not be page text";
    ASSERT_EQ(expected.find("1234px"), std::string::npos) << "style sheets must not be page text";
    const std::string bytes = Bytes(kPage, width);
    // Two pieces cut at every byte: a '<' or '&' (or half a UTF-16 character) ends a piece.
    // The first piece decides the width, so it holds at least one whole character.
    for (size_t cut = width == Width::Wide ? 2 : 1; cut < bytes.size(); ++cut) {
      CKeloBrokenHTML html;
      ASSERT_EQ(html.AddBytes(bytes.data(), cut), S_OK);
      ASSERT_EQ(html.AddBytes(bytes.data() + cut, bytes.size() - cut), S_OK);
      html.SetEndOfStream(true);
      ASSERT_EQ(Walk(html), expected) << Name(width) << " cut at byte " << cut;
    }
    CKeloBrokenHTML perByte;
    Feed(&perByte, bytes.substr(0, 2), 2);
    Feed(&perByte, bytes.substr(2), 1);
    perByte.SetEndOfStream(true);
    EXPECT_EQ(Walk(perByte), expected) << Name(width) << " every byte";
  }
}

TEST(BadInput, TruncatedPagesEndTheWalkAtEveryLength) {
  for (Width width : kWidths) {
    const std::string bytes = Bytes(kPage, width);
    for (size_t length = 1; length <= bytes.size(); ++length) {
      CKeloBrokenHTML html;
      ASSERT_EQ(html.AddBytes(bytes.data(), length), S_OK);
      const std::string open = Walk(html);
      html.SetEndOfStream(true);
      const std::string ended = Walk(html);
      EXPECT_EQ(open.find("!!"), std::string::npos) << Name(width) << " length " << length << ": " << open;
      EXPECT_EQ(ended.find("!!"), std::string::npos) << Name(width) << " length " << length << ": " << ended;
    }
  }
}

TEST(BadInput, BrokenMarkupNeverHangsOrReadsPastAPiece) {
  const std::string broken[] = {
      "<a href='never closed>text 555-1234",
      "<a href=\"x>y",
      "<!-- never closed 555-1234",
      "<script>for(;;) 555-1234",
      "<style>x",
      "<textarea>",
      "<<<<<<>>>>>>",
      "&&&&;;;;&",
      "&" + std::string(100, 'a') + " 555-1234",
      std::string("a\0b<p\0>\0&\0;", 11),
      "<" + std::string(5000, 'x'),
      "<a " + std::string(3000, '\'') + ">",
      std::string(400, '5') + "-" + std::string(400, '(') + std::string(400, '+'),
  };
  for (const std::string& page : broken) {
    for (Width width : kWidths) {
      for (Cut cut : {Cut::Whole, Cut::EveryByte}) {
        auto html = Load(page, width, cut);
        const std::string open = Walk(*html);
        html->SetEndOfStream(true);
        const std::string ended = Walk(*html);
        EXPECT_EQ(open.find("!!"), std::string::npos) << testing::PrintToString(page.substr(0, 40));
        EXPECT_EQ(ended.find("!!"), std::string::npos) << testing::PrintToString(page.substr(0, 40));
      }
    }
  }
}

TEST(BadInput, OddLengthWidePageKeepsItsLastHalfCharacterOutOfReach) {
  std::string bytes = Bytes("<p>555-1234</p>", Width::Wide);
  bytes.push_back('\x41');
  for (size_t pieceSize : {bytes.size(), size_t{3}, size_t{5}}) {
    CKeloBrokenHTML html;
    Feed(&html, bytes, pieceSize);
    ASSERT_TRUE(html.IsWide());
    EXPECT_EQ(html.Distance(html.Begin(), html.End()), 15) << pieceSize;
    html.SetEndOfStream(true);
    EXPECT_EQ(Walk(html), "[p]{555-1234}#34[/p]") << pieceSize;
  }
}

TEST(BadInput, NullBytesInAnEightBitPageAreOrdinaryCharacters) {
  // The first piece decides the width; a null byte later on is just a character.
  std::string page = "<p>555-1234</p>";
  page += std::string("\0<b>\0", 5);
  CKeloBrokenHTML html;
  ASSERT_EQ(html.AddBytes(page.data(), 3), S_OK);
  ASSERT_EQ(html.AddBytes(page.data() + 3, page.size() - 3), S_OK);
  EXPECT_FALSE(html.IsWide());
  html.SetEndOfStream(true);
  EXPECT_EQ(Walk(html), std::string("[p]{555-1234}#34[/p]{") + '\0' + "}[b]{" + '\0' + "}");
}

TEST(BadInput, EmptyAndNullPiecesAreHandled) {
  CKeloBrokenHTML html;
  EXPECT_EQ(html.AddBytes(nullptr, 0), S_OK);
  EXPECT_EQ(html.AddBytes(nullptr, 5), E_POINTER);
  EXPECT_EQ(html.AddBuffer(nullptr), E_POINTER);
  EXPECT_EQ(html.GetPieceCount(), 0);
  EXPECT_TRUE(html.AtEnd(html.Begin()));
  EXPECT_EQ(html.SkipTag(html.Begin()), html.End());
  EXPECT_EQ(html.GetText(html.Begin(), html.End()), u"");
  EXPECT_EQ(Walk(html), "");
}

}  // namespace
