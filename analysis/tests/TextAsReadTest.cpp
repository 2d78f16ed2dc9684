// Numbers as pages really write them, with the shipped configuration: split by inline
// markup and comments, with their separators written as characters or references, and
// followed by the punctuation of the sentence around them. Each page runs whole and in
// pieces of every size that matters (one byte, one character); the output must not depend
// on the cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Strings.h"
#include "platform/tests/support/IsolatedEnvironment.h"
#include "support/BrainRun.h"
#include "support/PagePieces.h"

using namespace analysis_test;

namespace {

std::string ShippedConfig() { return KELO_SOURCE_DIR "/data/skimmerconfig.xml"; }

// The output with every inserted link shown as "@", to show where links went.
std::string MarkLinks(const std::string& output) {
  std::string marked = output;
  const std::string open = "<a href=\"kelo://";
  const std::string close = "\" border=0></a>";
  size_t at = 0;
  while ((at = marked.find(open, at)) != std::string::npos) {
    const size_t end = marked.find(close, at);
    if (end == std::string::npos) break;
    marked.replace(at, end + close.size() - at, "@");
  }
  return marked;
}

// A UTF-8 page as UTF-16LE bytes (every character here lies in the basic plane).
std::string Utf16Bytes(const std::string& utf8) {
  std::string out;
  for (char16_t c : Strings::FromUtf8(utf8)) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

struct Run {
  std::string marked;
  std::string linked;
};

// Runs the page's body whole and cut every way, 8-bit (UTF-8) and UTF-16; checks that the
// page comes back whole and that the cut changes nothing; returns the whole 8-bit run.
Run RunEveryCut(const std::string& body) {
  const std::string page = "<html><body>" + body + "</body></html>";
  Run first;
  for (Width width : kWidths) {
    const std::string bytes = width == Width::Narrow ? page : Utf16Bytes(page);
    const size_t perChar = width == Width::Narrow ? 1 : 2;
    std::string whole;
    for (size_t piece : {bytes.size(), perChar, size_t{1}}) {
      SCOPED_TRACE(std::string(Name(width)) + ", pieces of " + std::to_string(piece));
      const BrainResult r = RunBrain(bytes, piece, ShippedConfig());
      EXPECT_EQ(StripLinks(r.output, width), page) << "the page text changed";
      const std::string output =
          width == Width::Narrow ? r.output : Strings::ToUtf8(Strings::FromUtf8(StripLinks(r.output, width)));
      if (piece == bytes.size()) {
        whole = r.output;
      } else {
        EXPECT_EQ(r.output, whole) << "cut into pieces the output differs";
      }
      if (width == Width::Narrow && piece == bytes.size()) {
        first = {MarkLinks(r.output), Join(r.linked)};
      } else {
        EXPECT_EQ(Join(r.linked), first.linked);
      }
    }
  }
  return first;
}

struct Case {
  const char* what;
  std::string body;
  // The body as output, "@" for each link.
  std::string marked;
  // The linked numbers as a reader sees them.
  std::string linked;
};

void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Run run = RunEveryCut(c.body);
    EXPECT_EQ(run.marked, "<html><body>" + c.marked + "</body></html>");
    EXPECT_EQ(run.linked, c.linked);
  }
}

class TextAsReadTest : public ::testing::Test {
  IsolatedEnvironment env_;
};

TEST_F(TextAsReadTest, InlineMarkupAndCommentsDoNotEndANumber) {
  Check({
      {"bold area code", "<p><b>(651)</b> 555-0100 today</p>", "<p><b>(651)</b> 555-0100@ today</p>",
       "(651) 555-0100"},
      {"the last group in a span: the link goes behind it", "<p>Call 651-555-<span>0100</span> now</p>",
       "<p>Call 651-555-<span>0100</span>@ now</p>", "651-555-0100"},
      {"every group in its own span", "<p><span>651</span>-<span>555</span>-<span>0100</span></p>",
       "<p><span>651</span>-<span>555</span>-<span>0100</span>@</p>", "651-555-0100"},
      {"country code apart", "<p>+1 <span class=\"a\">651</span> 555 0100</p>",
       "<p>+1 <span class=\"a\">651</span> 555 0100@</p>", "+1 651 555 0100"},
      {"a comment inside", "<p>651-<!-- x -->555-0100.</p>", "<p>651-<!-- x -->555-0100@.</p>",
       "651-555-0100"},
      {"digits split inside a group", "<p>65<i>1</i>-555-0<em>1</em>00</p>",
       "<p>65<i>1</i>-555-0<em>1</em>00@</p>", "651-555-0100"},
      {"a whole number in one element keeps its link inside", "<p><b>651-555-0100</b></p>",
       "<p><b>651-555-0100@</b></p>", "651-555-0100"},
      {"a closing tag whose opener lies before the number stays outside",
       "<p><b>Tel (651)</b> <a href=\"t\">555-0100</a></p>",
       "<p><b>Tel (651)</b> <a href=\"t\">555-0100</a>@</p>", "(651) 555-0100"},
      {"cells, blocks, line breaks and list items end a number",
       "<table><tr><td>651-555-</td><td>0100</td></tr></table><p>651-555-</p><p>0100</p>"
       "651-555<br>-0100<ul><li>651-555</li><li>-0100</li></ul>",
       "<table><tr><td>651-555-</td><td>0100</td></tr></table><p>651-555-</p><p>0100</p>"
       "651-555<br>-0100<ul><li>651-555</li><li>-0100</li></ul>",
       ""},
      {"a conditional comment is a comment",
       "<!--[if lt IE 9]><p>Call 651-555-0100 now</p><![endif]--><p>ok</p>",
       "<!--[if lt IE 9]><p>Call 651-555-0100 now</p><![endif]--><p>ok</p>", ""},
      {"text behind a conditional comment that shows again",
       "<!--[if !IE]><!--><p>Call 651-555-0100 now</p><!--<![endif]-->",
       "<!--[if !IE]><!--><p>Call 651-555-0100@ now</p><!--<![endif]-->", "651-555-0100"},
  });
}

TEST_F(TextAsReadTest, SeparatorsWrittenAsCharactersOrReferences) {
  Check({
      {"no-break spaces", "<p>651\u00A0555\u00A00100</p>", "<p>651\u00A0555\u00A00100@</p>",
       "651\u00A0555\u00A00100"},
      {"non-breaking hyphens", "<p>651\u2011555\u20110100</p>", "<p>651\u2011555\u20110100@</p>",
       "651\u2011555\u20110100"},
      {"narrow space and en dash", "<p>(651)\u202F555\u20130100 x</p>", "<p>(651)\u202F555\u20130100@ x</p>",
       "(651)\u202F555\u20130100"},
      {"hyphen, figure dash and thin space", "<p>651\u2010555\u20120100 or 651\u2009555\u20090101</p>",
       "<p>651\u2010555\u20120100@ or 651\u2009555\u20090101@</p>",
       "651\u2010555\u20120100|651\u2009555\u20090101"},
      {"references for parentheses and digits", "<p>&#40;651&#41; 555-0100, &#54;51-555-0101</p>",
       "<p>&#40;651&#41; 555-0100@, &#54;51-555-0101@</p>", "(651) 555-0100|651-555-0101"},
      {"references for hyphens", "<p>651&#8209;555&#x2011;0100</p>", "<p>651&#8209;555&#x2011;0100@</p>",
       "651\u2011555\u20110100"},
      {"a line break of the source inside a number", "<p>Call 651-555-\n      0100 now</p>",
       "<p>Call 651-555-\n      0100@ now</p>", "651-555-\n      0100"},
  });
}

TEST_F(TextAsReadTest, PunctuationAfterANumber) {
  Check({
      {"a second line behind a slash", "<p>651-555-0185/0186</p>", "<p>651-555-0185@/0186</p>",
       "651-555-0185"},
      {"quotation marks", "<p>\"651-555-0100\" and \u201C651-555-0101\u201D, &ldquo;651-555-0102&rdquo;</p>",
       "<p>\"651-555-0100@\" and \u201C651-555-0101@\u201D, &ldquo;651-555-0102@&rdquo;</p>",
       "651-555-0100|651-555-0101|651-555-0102"},
      {"ellipses and dashes", "<p>651-555-0100... 651-555-0101\u2026 651-555-0102 - 651-555-0103\u2014 x</p>",
       "<p>651-555-0100@... 651-555-0101@\u2026 651-555-0102@ - 651-555-0103@\u2014 x</p>",
       "651-555-0100|651-555-0101|651-555-0102|651-555-0103"},
      {"an extension glued on", "<p>651-555-0128x9, 651-555-0129ext.12 and 651-555-0130 ext. 7</p>",
       "<p>651-555-0128@x9, 651-555-0129@ext.12 and 651-555-0130@ ext. 7</p>",
       "651-555-0128|651-555-0129|651-555-0130"},
      {"more digits or letters behind punctuation", "<p>651-555-0100-3 651-555-0101.5 651-555-0102;b</p>",
       "<p>651-555-0100-3 651-555-0101.5 651-555-0102;b</p>", ""},
  });
}

}  // namespace
