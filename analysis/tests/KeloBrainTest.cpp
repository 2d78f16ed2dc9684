// The page stream processor on small pages, each showing one behaviour. Every page runs
// 8-bit and UTF-16, whole, with every character in its own piece and (UTF-16) with every
// byte in its own; the output must be the same however the page was cut, and equal to the
// page apart from the inserted links.
#include "analysis/KeloBrain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/KeloCentralAPI.h"
#include "core/Strings.h"
#include "platform/registry/RegistryKey.h"
#include "platform/tests/support/IsolatedEnvironment.h"
#include "support/BrainRun.h"
#include "support/PagePieces.h"

using namespace analysis_test;
using platform::Hive;
using platform::RegistryKey;
using platform::RegValue;

namespace {

const char kPatterns[] = R"(
      <pattern score="70"><segment text="1" optional="" constant="" score="5"/>
        <segment text="3" parens=""/><segment text="3"/><segment text="4"/></pattern>
      <pattern score="62"><segment text="1" optional="" constant=""/><segment text="3" parens=""/>
        <segment text="*7" complex="" letters=""/></pattern>
      <pattern score="40"><segment text="3"/><segment text="4"/></pattern>
      <pattern score="70"><segment text="7" letters=""/><segment text="4"/></pattern>)";

std::string Config(const std::string& options, const std::string& scrapers = "") {
  return std::string(R"(<?xml version="1.0"?><kelo-skimmerconfig><version>1</version><targets>)") +
         R"(<target type="vcard"><options><target-field-name value="number"/><image-url value="i.png"/>)" +
         options + "</options><patterns>" + kPatterns + "</patterns><scrapers>" + scrapers +
         "</scrapers></target></targets></kelo-skimmerconfig>";
}

class KeloBrainTest : public ::testing::Test {
 protected:
  std::string WriteConfig(const std::string& text) {
    const std::string path = env_.Path("skimmerconfig-" + std::to_string(++configs_) + ".xml");
    WriteFileText(path, text);
    return path;
  }

  // Runs the page every way; returns the 8-bit whole result after checking the others
  // against it.
  BrainResult RunEveryWay(const std::string& page, const std::string& config) {
    BrainResult first;
    bool haveFirst = false;
    for (Width width : kWidths) {
      BrainResult whole;
      for (Cut cut : {Cut::Whole, Cut::EveryCharacter, Cut::EveryByte}) {
        if (cut == Cut::EveryByte && width == Width::Narrow) continue;
        SCOPED_TRACE(std::string(Name(width)) + ", " + Name(cut));
        const std::string bytes = Bytes(page, width);
        const size_t piece = cut == Cut::Whole ? bytes.size() : cut == Cut::EveryByte ? 1 : Bytes("x", width).size();
        // A small output buffer makes links leave in several calls.
        BrainResult r = RunBrain(bytes, piece, config, u"http://www.example.com/page.html", 7);
        EXPECT_EQ(StripLinks(r.output, width), page) << "the page text changed";
        if (cut == Cut::Whole) {
          whole = r;
        } else {
          EXPECT_EQ(r.output, whole.output) << "cut into pieces the output differs";
          EXPECT_EQ(r.chunks, whole.chunks) << "cut into pieces the chunks differ";
        }
        if (!haveFirst) {
          first = r;
          haveFirst = true;
        } else {
          EXPECT_EQ(Join(r.linked), Join(first.linked));
        }
      }
    }
    return first;
  }

  IsolatedEnvironment env_;
  int configs_ = 0;
};

TEST_F(KeloBrainTest, LinksOnlyWhatTheRulesAllow) {
  const std::string plain = WriteConfig(Config(R"(<require-whitespace value="both"/>)"));
  const struct Case {
    const char* what;
    std::string page;
    std::string linked;
  } cases[] = {
      {"a number in the body", "<html><body><p>Call 555-123-4567 now</p></body></html>", "555-123-4567"},
      {"the page opted out",
       "<html><head><meta name=\"kelo\" content=\"disable\"></head><body><p>Call 555-123-4567 "
       "now</p></body></html>",
       ""},
      {"text outside the body",
       "<html><head><title>555-123-4567</title></head>555-222-3333<body></body>555-444-5555 x</html>", ""},
      {"script, style, textarea and applet",
       "<html><body><script>a='555-123-4567 '</script><style>.x{} 555-123-4567 </style>"
       "<textarea> 555-123-4567 </textarea><applet> 555-123-4567 </applet><p>ok</p></body></html>",
       ""},
      {"overlapping matches keep the longer", "<html><body><p>Call 1-555-123-4567 now</p></body></html>",
       "1-555-123-4567"},
      {"keypad letters", "<html><body><p>Dial 1-800-FLOWERS today</p></body></html>", "1-800-FLOWERS"},
      {"a letter before the first digit", "<html><body><p>dial 555 FLOWERS 1234 now</p></body></html>", ""},
      {"no leading white space", "<html><body><p>ref:555-123-4567 x</p></body></html>", ""},
      {"no trailing white space", "<html><body><p>id 555-123-4567q2 555-123-4567-2</p></body></html>", ""},
      {"parentheses, punctuation and references count as space",
       "<html><body><p>(555-123-4567) and&nbsp;555-987-6543, 555.222.3333.</p></body></html>",
       "555-123-4567|555-987-6543|555.222.3333"},
      {"a number across markup that cuts no chunk", "<html><body><td>555-123-</td>4567 x</body></html>", ""},
      {"a tag split and a comment with a number",
       "<html><body><!-- 555-123-4567 --><p class=\"a>b\">Tel 555-123-4567</p></body></html>",
       "555-123-4567"},
      {"end of stream releases everything, even at the very end", "<html><body><p>Call 555-123-4567",
       "555-123-4567"},
      {"an unclosed script at the end", "<html><body><p>Call 555-123-4567 </p><script>var a = 1;",
       "555-123-4567"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Join(RunEveryWay(c.page, plain).linked), c.linked);
  }
}

// Tags read where they stand (a whole 8-bit page) and tags read by the general calls (a tag
// cut between pieces, a wide page) must cut the page alike.
TEST_F(KeloBrainTest, ChunksAreTheSameHoweverThePageIsCut) {
  const std::string config = WriteConfig(Config(""));
  const std::string quoteWindow(250, 'z');
  std::string longText;
  while (longText.size() < 20000) longText += "words and numbers ";
  // Text without a tag past the longest chunk is cut at a space clear of any digit: here the
  // first space far enough behind a number where the chunk would end.
  const std::string run =
      (longText + longText).substr(0, CPageText::kLongText - 8) + " call 555-0100 now " + longText;
  const size_t runCut = run.find(' ', run.find("0100") + 4 + CPageText::kDigitClearance);
  // Spaceless text up to the longest chunk: a space right there is the first place to cut.
  const std::string uncut(CPageText::kLongText, 'a');
  const struct Case {
    const char* what;
    std::string body;
    std::string chunks;
  } cases[] = {
      {"every separator", "<td>1<p>2</p>3<br>4<hr>5<span>6</span>7<div>8<a>9</a>",
       "[td]{1}[p]{2}[/p]{3}[br]{4}[hr]{5}[span]{6}[/span]{7}[div]{8}[a]{9}[/a]"},
      {"separators keep the case they are written in", "<TD>1</P>2<Span>3</sPAN>4<A href=x>5",
       "[TD]{1}[/P]{2}[Span]{3}[/sPAN]{4}[A]{5}"},
      {"look-alikes and other tags cut no chunk", "<tdx>1</td>2<spans>3<b>4</div>5<pre>6<tr>7",
       "{1}{2}{3}{4}{5}{6}{7}"},
      {"attributes, an empty element and a quoted '>'",
       "<td class=\"x\">1<br/>2<a href=\"a>b\">3</a>" + quoteWindow,
       "[td]{1}[br]{2}[a]{3}[/a]{" + quoteWindow + "}"},
      {"comments and raw text are no chunks",
       "<p>1<!-- <td> -->2<script><td>x</td></script>3<STYLE><p></STYLE>4<textarea><br></textarea>5",
       "[p]{1}{2}{3}{4}{5}"},
      {"text behind the body's end is cut no more", "<p>1</body><p>2<td>3", "[p]{1}"},
      {"a name too long to read in place", "<" + std::string(70, 'x') + ">1<p>2", "{1}[p]{2}"},
      // Long enough that a tag cut short is read again only after much more has come.
      {"long text, comment, script and attribute",
       "<p>" + longText + "<!--" + longText + "-->1<script>" + longText + "</script>2<a title=\"" + longText +
           "\">3</a>",
       "[p]{" + longText + "}{1}{2}[a]{3}[/a]"},
      {"text without a tag longer than a chunk", "<p>" + run + "<br>",
       "[p]{" + run.substr(0, runCut) + "}{" + run.substr(runCut) + "}[br]"},
      {"a space at the longest chunk's length cuts there", "<p>" + uncut + " <br>",
       "[p]{" + uncut + "}{ }[br]"},
      {"a space one short of that length cuts nothing", "<p>" + uncut.substr(1) + " b<br>",
       "[p]{" + uncut.substr(1) + " b}[br]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string page = "<html><head><title>t</title></head><body>" + c.body + "</body></html>";
    EXPECT_EQ(RunEveryWay(page, config).chunks, c.chunks);
  }
}

// Whether a chunk holds a digit is read in blocks that may start in front of it: a number
// is found wherever it stands in a chunk, short or long, and digits in the markup in front
// of a chunk do not make one of it.
TEST_F(KeloBrainTest, NumbersAreFoundAnywhereInChunksOfEveryLength) {
  const std::string config = WriteConfig(Config(""));
  const std::string number = "555-123-4567";
  const struct Case {
    size_t before;
    size_t after;
  } cases[] = {{0, 0},  {0, 3},   {3, 0},   {0, 4},   {4, 0},  {1, 2},  {4, 16},
               {16, 4}, {20, 21}, {17, 40}, {40, 17}, {48, 0}, {50, 3}, {64, 1}};
  for (const Case& c : cases) {
    const std::string text = std::string(c.before, 'a') + (c.before ? " " : "") + number +
                             (c.after ? " " : "") + std::string(c.after, 'z');
    SCOPED_TRACE(text);
    const std::string page = "<html><body><div><p>" + text + "</p><p>no number</p><p id=\"a1\">" + text +
                             "</p><p title=\"555-123-4567\">none here</p></div></body></html>";
    EXPECT_EQ(Join(RunEveryWay(page, config).linked), number + "|" + number);
  }
}

// The cut notes the digits of a text as it looks for the tag behind it, by blocks of bytes
// and byte by byte in the last few of the page: a number right in front of the page's last
// tag is found wherever the blocks fall.
TEST_F(KeloBrainTest, NumberInFrontOfThePageEndIsFoundWhereverItStands) {
  const std::string config = WriteConfig(Config(""));
  for (size_t before = 0; before <= 40; ++before) {
    SCOPED_TRACE(before);
    const std::string page = "<html><body><p>" + std::string(before, 'a') + " 555-123-4567<p>";
    EXPECT_EQ(Join(RunEveryWay(page, config).linked), "555-123-4567");
  }
}

TEST_F(KeloBrainTest, KeypadLettersBecomeDigitsInTheValue) {
  const std::string config = WriteConfig(Config(R"(<require-whitespace value="both"/>)"));
  const BrainResult r = RunEveryWay("<html><body><p>Dial 1-800-FLOWERS today</p></body></html>", config);
  ASSERT_EQ(r.values.size(), 1u);
  EXPECT_EQ(r.values[0], "1-800-3569377");
}

// A short text that is a line of its own is passed over when it has too few digits and
// capitals for the shortest pattern (seven, raised over the minimum by a "tel" in front):
// the count must miss none that matter.
TEST_F(KeloBrainTest, ShortLinesOfTheirOwnAreStillSearched) {
  const std::string config = WriteConfig(Config(R"(<label-raise value="tel"/><label-score value="25"/>)"));
  const struct Case {
    const char* what;
    std::string body;
    std::string linked;
  } cases[] = {
      {"a heading with two digits, then a number", "<h3>Office 12</h3><p>tel 555-1234</p>", "555-1234"},
      {"exactly as many digits as the shortest pattern", "<h3>tel 555-1234</h3><p>x</p>", "555-1234"},
      {"digits given by references", "<h3>tel &#53;55-12&#x33;4</h3><p>x</p>", "555-1234"},
      {"capitals make up the count", "<h3>Dial 1-800-FLOWERS</h3><p>x</p>", "1-800-FLOWERS"},
      {"a short text that runs on behind inline markup", "<p>tel 12<b>3-4567</b></p><p>x</p>", "123-4567"},
      {"a short last text, with nothing behind it yet", "<p>tel 555-1234", "555-1234"},
      {"too few digits anywhere", "<h3>Office 12</h3><p>Suite 4</p><p>x</p>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Join(RunEveryWay("<html><body>" + c.body + "</body></html>", config).linked), c.linked);
  }
}

TEST_F(KeloBrainTest, ManyChunksHeldBackThenReleased) {
  const std::string config = WriteConfig(Config(R"(<require-whitespace value="both"/>)"));
  std::string page = "<html><body>";
  std::string expected;
  for (int i = 0; i < 150; ++i) {
    const std::string number = "555-" + std::to_string(100 + i) + "-" + std::to_string(1000 + i);
    page += "<tr><td>Row " + std::to_string(i) + "</td><td>" + number + "</td></tr>\n";
    expected += (expected.empty() ? "" : "|") + number;
  }
  page += "</body></html>";
  for (Width width : kWidths) {
    const std::string bytes = Bytes(page, width);
    // Output taken after every piece: most of the page leaves before the end of stream.
    const BrainResult r = RunBrain(bytes, 64, config);
    EXPECT_EQ(StripLinks(r.output, width), page);
    EXPECT_EQ(Join(r.linked), expected);
  }
}

// A long page with a body streamed through in pieces: what the processor holds of it (chunks,
// pieces, targets) must stay within the scrapers' reach and the held-back window, and the
// output must be the same as when it keeps the whole page.
TEST_F(KeloBrainTest, LongBodyPageIsHeldOnlyAsFarAsItIsRead) {
  const std::string config = WriteConfig(Config("", R"(<scraper><url>example</url><pattern>
      <locale type="before"><marker type="end"/><marker type="field" value="name"/></locale></pattern></scraper>)"));
  constexpr size_t kPageChars = 6 * CPageText::kScrapeReach;
  constexpr size_t kPiece = 16 * 1024;
  const struct Case {
    const char* what;
    std::string text;
    std::string number;
    int every;
  } cases[] = {
      {"paragraphs with a number every few KB",
       "<p>Some words of a paragraph, and <b>some</b> more words.</p>\n",
       "<p>Call Ann Lee at 555-123-4567 today.</p>\n", 40},
      // The scanners' line runs on across the inline markup around the numbers' parts.
      {"one line of inline markup", "<span>Some</span> words <i>of</i> a line, ",
       "call <span>(651)</span> <b>555</b>-0100 or ", 40},
      {"long text cut without tags, numbers in cells", "words and more words ",
       "<td>Ann Lee</td><td>555-123-4567</td>", 2000},
  };
  struct Held {
    int32_t chunks = 0;
    int32_t pieces = 0;
    size_t targets = 0;
  };
  const auto stream = [&](const std::string& bytes, CKeloBrain::Keep keep, Held* most) {
    CKeloBrain brain;
    brain.SetURL(u"http://www.example.com/page.html");
    brain.SetConfigFile(config);
    brain.SetKeep(keep);
    EXPECT_EQ(brain.Init(), S_OK);
    EXPECT_EQ(brain.SendStartOfStream(), S_OK);
    std::string output;
    std::vector<char> buffer(kPiece);
    const auto drain = [&] {
      size_t written = 0;
      while (brain.GetAvailableCount(0) > 0 && brain.Output(buffer.data(), buffer.size(), &written) == S_OK &&
             written > 0)
        output.append(buffer.data(), written);
    };
    for (size_t at = 0; at < bytes.size(); at += kPiece) {
      EXPECT_EQ(brain.Input(bytes.data() + at, std::min(kPiece, bytes.size() - at)), S_OK);
      drain();
      const CPageText& text = brain.GetPageForTesting();
      most->chunks = std::max(most->chunks, text.GetChunkCount() - text.GetFirstHeldChunk());
      most->pieces = std::max(most->pieces, text.GetHTML().GetHeldPieceCount());
      if (at % (16 * kPiece) == 0)
        most->targets = std::max(most->targets, brain.GetTargetsForTesting().size());
    }
    EXPECT_EQ(brain.SendEndOfStream(), S_OK);
    drain();
    EXPECT_TRUE(brain.IsEndOfStream());
    return output;
  };
  for (const Case& c : cases) {
    std::string page = "<html><head><title>t</title></head><body>\n";
    for (int i = 0; page.size() < kPageChars; ++i) page += i % c.every == 0 ? c.number : c.text;
    page += "</body></html>";
    for (Width width : kWidths) {
      SCOPED_TRACE(std::string(c.what) + ", " + Name(width));
      const std::string bytes = Bytes(page, width);
      Held bounded;
      Held whole;
      const std::string output = stream(bytes, CKeloBrain::Keep::Window, &bounded);
      EXPECT_EQ(output, stream(bytes, CKeloBrain::Keep::WholePage, &whole));
      EXPECT_EQ(StripLinks(output, width), page);
      EXPECT_NE(output.find(Bytes("kelo://send?", width)), std::string::npos);
      // The reach, the held-back window and a piece either side, with room to spare; the whole
      // page is six reaches long.
      const int64_t heldChars = 3 * CPageText::kScrapeReach;
      const int64_t charsPerPiece = static_cast<int64_t>(kPiece) / (width == Width::Wide ? 2 : 1);
      EXPECT_LE(bounded.pieces, heldChars / charsPerPiece);
      EXPECT_LT(bounded.chunks, whole.chunks / 2);
      EXPECT_LT(bounded.targets, whole.targets / 2);
    }
  }
}

// A scraper's walk back from a target stops at the reach as at the page's start, so that
// what it finds does not hang on how much of the page is still held.
TEST_F(KeloBrainTest, ScraperLooksBackNoFurtherThanItsReach) {
  const std::string config =
      WriteConfig(Config(R"(<require-scraper value="yes"/>)", R"(<scraper><url>example</url>
      <pattern><locale type="before"><marker type="const" value="Name:"/></locale></pattern></scraper>)"));
  std::string words;
  while (words.size() < 1024) words += "words and more words ";
  const struct Case {
    const char* what;
    int64_t gap;
    std::string linked;
  } cases[] = {
      {"within reach", CPageText::kScrapeReach / 2, "555-123-4567"},
      {"beyond reach", CPageText::kScrapeReach + 64 * 1024, ""},
  };
  for (const Case& c : cases) {
    std::string filler;
    while (static_cast<int64_t>(filler.size()) < c.gap) filler += words;
    const std::string page =
        "<html><body><p>Name: Ann Lee, " + filler + "phone 555-123-4567 now</p></body></html>";
    for (size_t piece : {page.size(), size_t{16 * 1024}}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      EXPECT_EQ(Join(RunBrain(page, piece, config).linked), c.linked);
    }
  }
}

// Times are looked for only beside phone numbers while none of them could be linked; there
// they still take the numbers they cover. Once their minimum score lets them be linked they
// are looked for everywhere.
TEST_F(KeloBrainTest, UnlinkableTimesStillOverrideTheNumbersTheyCover) {
  const std::string withTimes =
      std::string(R"(<?xml version="1.0"?><kelo-skimmerconfig><targets>)") +
      R"(<target type="vcard"><options><target-field-name value="number"/><image-url value="i.png"/>)" +
      R"(<require-whitespace value="both"/></options><patterns>)" + kPatterns + "</patterns></target>" +
      R"(<target type="vcal"><options><target-field-name value="time"/><image-url value="i.png"/></options>)" +
      R"(<patterns><pattern score="60"><segment text="2"/><segment text="2"/></pattern>)" +
      R"(<pattern score="60"><segment text="3"/><segment text="3"/><segment text="4"/><segment text="2"/>)" +
      R"(<segment text="2"/></pattern></patterns></target></targets></kelo-skimmerconfig>)";
  const std::string config = WriteConfig(withTimes);
  const struct Case {
    const char* what;
    std::string page;
    std::string linked;
    std::string linkedOnceTimesCount;
  } cases[] = {
      {"a longer time covers the number", "<html><body><p>At 555 123 4567 12:30 x</p></body></html>", "",
       "555 123 4567 12:30"},
      {"a time elsewhere leaves the number alone",
       "<html><body><p>Call 555 123 4567 today</p><p>Open 12:30</p></body></html>", "555 123 4567",
       "555 123 4567|12:30"},
      {"a time alone", "<html><body><p>Meet at 10:30 today</p></body></html>", "", "10:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Join(RunEveryWay(c.page, config).linked), c.linked);
  }
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Create(Hive::CurrentUser, u"Software\\Kelo\\Skimmer", &key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetValue(u"minscore-vcal", RegValue::Dword(60)), ERROR_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", times linkable");
    EXPECT_EQ(Join(RunEveryWay(c.page, config).linked), c.linkedOnceTimesCount);
  }
}

// The regions are read for every page: a change applies to the next page, though the
// configuration file stays the same and is not parsed again.
TEST_F(KeloBrainTest, RegionsChosenBetweenPagesApplyToTheNextPage) {
  const std::string config = WriteConfig(
      R"(<kelo-skimmerconfig><targets><target type="vcard"><options><target-field-name value="number"/>)"
      R"(<image-url value="i.png"/></options><patterns>)"
      R"(<pattern score="70" reg="us"><segment text="3"/><segment text="3"/><segment text="4"/></pattern>)"
      R"(<pattern score="65" reg="gb"><segment text="3"/><segment text="4"/><segment text="4"/></pattern>)"
      R"(</patterns></target></targets></kelo-skimmerconfig>)");
  const std::string page = "<html><body><p>Call 555-123-4567 or 020 7946 0958 now</p></body></html>";
  const struct Step {
    const char16_t* regions;  // null: the setting removed
    const char* linked;
  } steps[] = {{nullptr, "555-123-4567"},
               {u"gb", "020 7946 0958"},
               {u"us,gb", "555-123-4567|020 7946 0958"},
               {nullptr, "555-123-4567"}};
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Create(Hive::CurrentUser, u"Software\\Kelo\\Skimmer", &key), ERROR_SUCCESS);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.regions ? Strings::ToUtf8(step.regions) : "(unset)");
    if (step.regions) {
      ASSERT_EQ(key.SetValue(u"Regions", RegValue::String(step.regions)), ERROR_SUCCESS);
    } else {
      key.DeleteValue(u"Regions");
    }
    EXPECT_EQ(Join(RunEveryWay(page, config).linked), step.linked);
  }
}

// Pages processed at once on different threads share what the configuration's parse
// restored to, while the file is replaced under them: each page links as one version of
// the file says, never a mix, and nothing a page holds goes away with an old parse.
TEST_F(KeloBrainTest, PagesOnSeveralThreadsAtOnceWhileTheFileChanges) {
  const std::string tableScraper = R"(<scraper><url>^http://www\.example\.com/</url><pattern>
      <locale type="before"><marker type="sep" value="td"/><marker type="field" value="name"/>
      <marker type="sep" value="td"/></locale></pattern></scraper>)";
  const std::string versions[] = {Config(R"(<require-scraper value="yes"/>)", tableScraper), Config("")};
  const std::string page =
      "<html><body><table><tr><td>Ann Lee</td><td>555-123-4567</td></tr></table>"
      "<p>Bob 555-987-6543 x</p></body></html>";
  const std::string path = env_.Path("shared-skimmerconfig.xml");
  // Replaced whole, as an editor saves: a page reads one version or the other.
  auto install = [&](const std::string& text, int n) {
    const std::string temporary = path + "." + std::to_string(n);
    WriteFileText(temporary, text);
    ASSERT_EQ(std::rename(temporary.c_str(), path.c_str()), 0);
  };
  std::string expected[2];
  for (int v = 0; v < 2; ++v) {
    install(versions[v], v);
    expected[v] = Join(RunBrain(page, page.size(), path).linked);
  }
  ASSERT_NE(expected[0], expected[1]);

  constexpr int kThreads = 3;
  constexpr int kPages = 12;
  std::vector<std::string> seen[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPages; ++i) {
        const BrainResult r = RunBrain(page, t == 0 ? page.size() : 7, path);
        seen[t].push_back(Join(r.linked) +
                          (StripLinks(r.output, Width::Narrow) == page ? "" : " (text changed)"));
      }
    });
  }
  for (int n = 0; n < 2 * kPages; ++n) install(versions[n % 2], 2 + n);
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (const std::string& linked : seen[t]) {
      EXPECT_TRUE(linked == expected[0] || linked == expected[1]) << "thread " << t << ": " << linked;
    }
  }
}

// Matches that lose to an overlap as they are found are kept out of the processor's work
// but not out of the list of every target: in page order, whole or cut into pieces.
TEST_F(KeloBrainTest, EveryTargetIsListedInPageOrderLostOnesIncluded) {
  const std::string config = WriteConfig(Config(R"(<require-whitespace value="both"/>)"));
  const std::string page = "<html><body><p>Call 1-555-123-4567 or 555-9876 now</p></body></html>";
  std::vector<std::string> lists;
  for (size_t piece : {page.size(), size_t{1}, size_t{5}}) {
    CKeloBrain brain;
    brain.SetConfigFile(config);
    ASSERT_EQ(brain.Init(), S_OK);
    ASSERT_EQ(brain.SendStartOfStream(), S_OK);
    for (size_t at = 0; at < page.size(); at += piece) {
      ASSERT_EQ(brain.Input(page.data() + at, std::min(piece, page.size() - at)), S_OK);
    }
    ASSERT_EQ(brain.SendEndOfStream(), S_OK);
    std::string list;
    int64_t lastStart = -1;
    for (const CSkimmerTarget* t : brain.GetTargetsForTesting()) {
      EXPECT_GE(t->startChar, lastStart) << "out of page order";
      lastStart = t->startChar;
      list += Strings::ToUtf8(t->text) + (t->discarded ? " (discarded)" : "") + "|";
    }
    lists.push_back(list);
  }
  EXPECT_EQ(lists[0], lists[1]);
  EXPECT_EQ(lists[0], lists[2]);
  // The longest match of each number stands; the shorter readings of it are listed, lost.
  EXPECT_NE(lists[0].find("1-555-123-4567|"), std::string::npos) << lists[0];
  EXPECT_NE(lists[0].find("123-4567 (discarded)|"), std::string::npos) << lists[0];
  EXPECT_NE(lists[0].find("555-9876 (discarded)|"), std::string::npos) << lists[0];
}

TEST_F(KeloBrainTest, ScrapersDecideAboutTargets) {
  const std::string tableScraper = R"(<scraper><url>^http://www\.example\.com/</url><pattern>
      <locale type="before"><marker type="sep" value="td"/><marker type="field" value="name"/>
      <marker type="sep" value="td"/></locale></pattern></scraper>)";
  const std::string discardFax = R"x(<scraper><url>example</url><pattern>
      <locale type="after"><marker type="const" value="(fax)"/></locale></pattern>
      <options><discard value="yes"/></options></scraper>)x";
  const std::string iconAfterName = R"(<scraper><url>example</url><pattern>
      <locale type="after"><marker type="field" value="name" icon-location="after"/>
      <marker type="sep" value="br"/></locale></pattern></scraper>)";
  const std::string otherSite = R"(<scraper><url>^http://other\.example/</url><pattern>
      <locale type="after"><marker type="field" value="name"/><marker type="end"/></locale></pattern>
      <options><discard value="yes"/></options></scraper>)";
  const struct Case {
    const char* what;
    std::string options;
    std::string scrapers;
    std::string page;
    std::string linked;
    std::string names;
  } cases[] = {
      {"require-scraper keeps only what a scraper filled", R"(<require-scraper value="yes"/>)", tableScraper,
       "<html><body><table><tr><td>Ann Lee</td><td>555-123-4567</td></tr></table>"
       "<p>Bob 555-987-6543 x</p></body></html>",
       "555-123-4567", "Ann Lee"},
      {"a scraper that discards", "", discardFax,
       "<html><body><p>Tel 555-123-4567 (fax) or 555-987-6543 (voice)</p></body></html>", "555-987-6543", ""},
      {"a scraper for another site is not loaded", "", otherSite,
       "<html><body><p>Tel 555-123-4567 now</p></body></html>", "555-123-4567", ""},
      {"a filled target passes the minimum score", "", tableScraper,
       "<html><body><table><tr><td>Ann Lee</td><td>555-1234</td></tr></table><p>Bob 555-9876 "
       "x</p></body></html>",
       "555-1234", "Ann Lee"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string config = WriteConfig(Config(c.options, c.scrapers));
    const BrainResult r = RunEveryWay(c.page, config);
    EXPECT_EQ(Join(r.linked), c.linked);
    if (!c.names.empty()) {
      EXPECT_EQ(Join(r.names), c.names);
    }
  }

  // The icon goes behind the scraped name, not behind the number.
  const std::string config = WriteConfig(Config("", iconAfterName));
  const std::string page = "<html><body><p>555-123-4567 Joe Smith <br>more</p></body></html>";
  const BrainResult r = RunEveryWay(page, config);
  ASSERT_EQ(r.linked.size(), 1u);
  const size_t link = r.output.find("<a href=\"kelo://");
  ASSERT_NE(link, std::string::npos);
  EXPECT_EQ(r.output.substr(0, link), "<html><body><p>555-123-4567 Joe Smith");
}

TEST_F(KeloBrainTest, PageTextCannotEscapeTheTitleAttribute) {
  const std::string scraper = R"(<scraper><url>example</url><pattern>
      <locale type="before"><marker type="sep" value="td"/><marker type="field" value="name"/>
      <marker type="sep" value="td"/></locale></pattern></scraper>)";
  const std::string config = WriteConfig(Config("", scraper));
  const std::string page =
      "<html><body><table><tr><td>Bad\" onmouseover=\"x()\" &lt;b&gt;</td><td>555-123-4567</td></tr></table>"
      "</body></html>";
  const BrainResult r = RunEveryWay(page, config);
  ASSERT_EQ(r.linked.size(), 1u);
  EXPECT_EQ(r.names[0], "Bad\" onmouseover=\"x()\" <b>");
  const size_t title = r.output.find("title=\"");
  ASSERT_NE(title, std::string::npos);
  const std::string attribute = r.output.substr(title + 7, r.output.find("\" border=0>", title) - title - 7);
  EXPECT_EQ(attribute.find('"'), std::string::npos) << attribute;
  EXPECT_EQ(attribute.find('<'), std::string::npos) << attribute;
  EXPECT_NE(attribute.find("Bad&quot; onmouseover=&quot;x()&quot; &lt;b&gt;"), std::string::npos)
      << attribute;
}

TEST_F(KeloBrainTest, LinksInAnEightBitPageAreUtf8) {
  const std::string scraper = R"(<scraper><url>example</url><pattern>
      <locale type="before"><marker type="sep" value="td"/><marker type="field" value="name"/>
      <marker type="sep" value="td"/></locale></pattern></scraper>)";
  const std::string config = WriteConfig(Config("", scraper));
  const std::string page =
      "<html><body><table><tr><td>Caf\xC3\xA9 "
      "M\xC3\xBCller</td><td>555-123-4567</td></tr></table></body></html>";
  for (size_t piece : {page.size(), size_t{1}}) {
    const BrainResult r = RunBrain(page, piece, config, u"http://www.example.com/", 3);
    ASSERT_EQ(r.linked.size(), 1u);
    EXPECT_EQ(r.names[0], "Caf\xC3\xA9 M\xC3\xBCller");
    EXPECT_NE(
        r.output.find("title=\"Send this information to your mobile phone:\nCaf\xC3\xA9 M\xC3\xBCller\n"),
        std::string::npos);
    EXPECT_EQ(StripLinks(r.output, Width::Narrow), page);
  }
}

TEST_F(KeloBrainTest, LinkCarriesTheTargetBag) {
  const std::string config = WriteConfig(Config(""));
  const BrainResult r = RunBrain("<html><body><p>Call 555-123-4567 now</p></body></html>", 1, config,
                                 u"http://www.example.com/a/b?c");
  const size_t href = r.output.find("href=\"");
  ASSERT_NE(href, std::string::npos);
  const std::string url = r.output.substr(href + 6, r.output.find('"', href + 6) - href - 6);
  CKeloCentralAPI api;
  std::unique_ptr<CKeloFields> bag;
  ASSERT_EQ(api.DecodeSendRequest(Strings::FromUtf8(url).c_str(), &bag), S_OK) << url;
  EXPECT_EQ(Strings::ToUtf8(Strings::View(bag->GetValue(u"number"))), "555-123-4567");
  EXPECT_EQ(Strings::ToUtf8(Strings::View(bag->GetValue(u"item-type"))), "ctct");
  EXPECT_EQ(Strings::ToUtf8(Strings::View(bag->GetValue(u"source-url"))), "http://www.example.com");
  EXPECT_EQ(Strings::ToUtf8(Strings::View(bag->GetValue(u"target-score"))), "70");
}

TEST_F(KeloBrainTest, ImagesAndUnprocessablePagesPassThrough) {
  const std::string config = WriteConfig(Config(""));
  std::string gif = "GIF89a";
  for (int i = 0; i < 300; ++i) gif.push_back(static_cast<char>(i * 7));
  gif += "<body> 555-123-4567 ";
  for (size_t piece : {gif.size(), size_t{1}, size_t{5}}) {
    const BrainResult r = RunBrain(gif, piece, config);
    EXPECT_EQ(r.output, gif);
  }

  // Switched off halfway: what comes after flows unchanged.
  CKeloBrain brain;
  brain.SetConfigFile(config);
  ASSERT_EQ(brain.Init(), S_OK);
  brain.SendStartOfStream();
  const std::string page = "<html><body><p>Call 555-123-4567 now</p>";
  brain.Input(page.data(), page.size());
  brain.SetProcessable(false);
  const std::string rest = "<p>555-987-6543 </p></body></html>";
  brain.Input(rest.data(), rest.size());
  brain.SendEndOfStream();
  std::string out(1000, '\0');
  size_t written = 0;
  ASSERT_EQ(brain.Output(out.data(), out.size(), &written), S_OK);
  EXPECT_EQ(out.substr(0, written), page + rest);
  EXPECT_TRUE(brain.IsEndOfStream());
  EXPECT_EQ(brain.Output(), E_NOTIMPL);
}

TEST_F(KeloBrainTest, PromisedBytesAreReleasedAfterOneWait) {
  const std::string config = WriteConfig(Config(""));
  CKeloBrain brain;
  brain.SetConfigFile(config);
  ASSERT_EQ(brain.Init(), S_OK);
  brain.SendStartOfStream();
  const std::string page = "<html><head><title>x</title></head><body><p>Call 555-123-4567 now</p><p>more";
  brain.Input(page.data(), page.size());
  // Too few chunks to release any, and no end of stream: only the head is free.
  const int64_t head = static_cast<int64_t>(page.find("<p>"));
  EXPECT_EQ(brain.GetAvailableCount(0), head);
  size_t written = 0;
  std::string out(1000, '\0');
  ASSERT_EQ(brain.Output(out.data(), out.size(), &written), S_OK);
  EXPECT_EQ(written, static_cast<size_t>(head));
  std::string all = out.substr(0, written);
  // The browser was told 20 more bytes would come: they come.
  EXPECT_EQ(brain.GetAvailableCount(20), 20);
  ASSERT_EQ(brain.Output(out.data(), out.size(), &written), S_OK);
  EXPECT_GE(written, 20u);
  all += out.substr(0, written);
  brain.SendEndOfStream();
  while (!brain.IsEndOfStream()) {
    ASSERT_EQ(brain.Output(out.data(), out.size(), &written), S_OK);
    ASSERT_GT(written, 0u);
    all += out.substr(0, written);
  }
  EXPECT_EQ(StripLinks(all, Width::Narrow), page);
}

// The browser's thread waits for promised bytes while the network thread brings them: the
// wait must let go of the lock, so that Input gets in and ends it with the bytes released
// the usual way (the number keeps its link) rather than forced out when the wait runs out.
TEST_F(KeloBrainTest, InputEndsTheWaitForPromisedBytes) {
  // Far beyond any bound below: only Input can end the wait in time.
  constexpr auto kWait = std::chrono::seconds(60);
  constexpr auto kBound = std::chrono::seconds(20);
  const std::string config = WriteConfig(Config(""));
  CKeloBrain brain;
  brain.SetConfigFile(config);
  ASSERT_EQ(brain.Init(), S_OK);
  std::promise<void> waiting;
  brain.SetWaitForTesting(kWait, [&waiting] { waiting.set_value(); });
  brain.SendStartOfStream();
  const std::string head = "<html><head><title>x</title></head><body><p>Call 555-123-4567 now</p><p>more";
  ASSERT_EQ(brain.Input(head.data(), head.size()), S_OK);
  std::string out(4096, '\0');
  size_t written = 0;
  ASSERT_EQ(brain.Output(out.data(), out.size(), &written), S_OK);
  std::string all = out.substr(0, written);

  // Enough chunks behind the number to release it without forcing.
  std::string rest;
  for (int32_t i = 0; i <= CPageText::kHoldBackChunks; ++i) rest += "<br>";
  rest += "</p></body></html>";
  auto waiter = std::async(std::launch::async, [&brain] { return brain.GetAvailableCount(20); });
  ASSERT_EQ(waiting.get_future().wait_for(kBound), std::future_status::ready);
  auto input = std::async(std::launch::async, [&] { return brain.Input(rest.data(), rest.size()); });
  ASSERT_EQ(input.wait_for(kBound), std::future_status::ready) << "Input was held up by the wait";
  EXPECT_EQ(input.get(), S_OK);
  ASSERT_EQ(waiter.wait_for(kBound), std::future_status::ready) << "Input did not end the wait";
  EXPECT_EQ(waiter.get(), 20);

  ASSERT_EQ(brain.SendEndOfStream(), S_OK);
  while (!brain.IsEndOfStream()) {
    ASSERT_EQ(brain.Output(out.data(), out.size(), &written), S_OK);
    ASSERT_GT(written, 0u);
    all += out.substr(0, written);
  }
  EXPECT_EQ(StripLinks(all, Width::Narrow), head + rest);
  EXPECT_NE(all.find("555-123-4567<a href=\"kelo://"), std::string::npos) << all;
}

TEST_F(KeloBrainTest, NoConfigurationMeansNoLinks) {
  CKeloBrain brain;
  brain.SetConfigFile(env_.Path("missing.xml"));
  EXPECT_EQ(brain.Init(), E_FAIL);
  brain.SendStartOfStream();
  const std::string page = "<html><body><p>Call 555-123-4567 now</p></body></html>";
  brain.Input(page.data(), page.size());
  brain.SendEndOfStream();
  std::string out(1000, '\0');
  size_t written = 0;
  ASSERT_EQ(brain.Output(out.data(), out.size(), &written), S_OK);
  EXPECT_EQ(out.substr(0, written), page);
}

}  // namespace
