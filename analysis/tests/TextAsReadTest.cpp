// Numbers as pages really write them, with the shipped configuration: split by inline
// markup and comments, with their separators written as characters or references, and
// followed by the punctuation of the sentence around them. Each page runs whole and in
// pieces of every size that matters (one byte, one character); the output must not depend
// on the cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// Every page in this file runs against the shipped configuration, so the expected links depend on
// its patterns and labels.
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
  // Writes the low byte first, then the high byte, for each UTF-16 unit. For example, U+2011
  // becomes 0x11 then 0x20, and "6" becomes 0x36 then 0x00.
  std::string out;
  for (char16_t c : Strings::FromUtf8(utf8)) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// marked holds the whole UTF-8 run's output with links as "@". linked holds its linked numbers
// joined with "|", as the cases show.
struct PageRun {
  std::string marked;
  std::string linked;
};

// Runs the page's body whole and cut every way, 8-bit (UTF-8) and UTF-16; checks that the
// page comes back whole and that the cut changes nothing; returns the whole 8-bit run.
PageRun RunEveryCut(const std::string& body) {
  // The body is wrapped in a page, which is why Check adds the same wrapper to its expected text.
  const std::string page = "<html><body>" + body + "</body></html>";
  PageRun first;
  for (Width width : kWidths) {
    // Wide runs feed the same page as UTF-16LE bytes, so one character spans 2 bytes and one byte
    // is half a character.
    const std::string bytes = width == Width::Narrow ? page : Utf16Bytes(page);
    const size_t perChar = width == Width::Narrow ? 1 : 2;
    std::string whole;
    // The whole page runs first, so `whole` is set before any cut run is compared to it. In the
    // narrow width a character and a byte are the same size, so that cut runs twice.
    for (size_t piece : {bytes.size(), perChar, size_t{1}}) {
      SCOPED_TRACE(std::string(Name(width)) + ", pieces of " + std::to_string(piece));
      const BrainResult r = RunBrain(bytes, piece, ShippedConfig());
      // Removing the inserted links must give back exactly the page that went in: the run may add
      // links but never change the text.
      EXPECT_EQ(StripLinks(r.output, width), page) << "the page text changed";
      const std::string output =
          width == Width::Narrow ? r.output : Strings::ToUtf8(Strings::FromUtf8(StripLinks(r.output, width)));
      // `whole` is declared inside the width loop, so each width's cut runs are compared only with
      // that width's own whole run.
      if (piece == bytes.size()) {
        whole = r.output;
      } else {
        EXPECT_EQ(r.output, whole) << "cut into pieces the output differs";
      }
      // Only the narrow whole run fills `first`. Every other run compares its linked numbers with
      // it, so a run that came before the narrow whole run would be compared with an empty list.
      if (width == Width::Narrow && piece == bytes.size()) {
        first = {MarkLinks(r.output), Join(r.linked)};
      } else {
        EXPECT_EQ(Join(r.linked), first.linked);
      }
    }
  }
  return first;
}

// One page body, the body as output with "@" where links go, and the linked numbers. An empty
// `linked` means the page must get no link.
struct Case {
  const char* what;
  std::string body;
  // The body as output, "@" for each link.
  std::string marked;
  // The linked numbers as a reader sees them.
  std::string linked;
};

// Runs each case every way through RunEveryCut and compares the narrow whole output and the links
// with what the case expects.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PageRun run = RunEveryCut(c.body);
    EXPECT_EQ(run.marked, "<html><body>" + c.marked + "</body></html>");
    EXPECT_EQ(run.linked, c.linked);
  }
}

// Each test gets its own isolated environment through env_. ChooseRegions writes the Regions value
// that the configuration reads.
class TextAsReadTest : public ::testing::Test {
 protected:
  void ChooseRegions(const char16_t* regions) {
    RegistryKey key;
    ASSERT_EQ(RegistryKey::Create(Hive::CurrentUser, u"Software\\Kelo\\Skimmer", &key), ERROR_SUCCESS);
    ASSERT_EQ(key.SetValue(u"Regions", RegValue::String(regions)), ERROR_SUCCESS);
  }

 private:
  IsolatedEnvironment env_;
};

// The link goes behind the last digit of a number. It goes inside an element only when the whole
// number lies inside that element. Inline markup and comments do not split a number, but cells,
// blocks, line breaks and list items do. A conditional comment that hides text stops a match; text
// outside such comments is read normally.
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

// Numbers separated by no-break or narrow spaces, by dashes of several kinds, or by character
// references. The linked text keeps those separators as characters, whether the page wrote them as
// characters or as references.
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

// A number is linked only when the punctuation behind it ends it. A slash, quotation marks, an
// ellipsis, a dash or a glued-on extension put the link right behind the digits. A hyphen or a dot
// followed by more digits, a hyphen before a word, or a semicolon before a letter leave the number
// unlinked.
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
      {"an em dash runs on into the next word, a hyphen does not",
       "<p>651-555-0100\u2014or 651-555-0101&mdash;or 651-555-0102&#x2014;or 651-555-0103&#8212;or "
       "651-555-0104-or</p>",
       "<p>651-555-0100@\u2014or 651-555-0101@&mdash;or 651-555-0102@&#x2014;or 651-555-0103@&#8212;or "
       "651-555-0104-or</p>",
       "651-555-0100|651-555-0101|651-555-0102|651-555-0103"},
      {"an extension glued on", "<p>651-555-0128x9, 651-555-0129ext.12 and 651-555-0130 ext. 7</p>",
       "<p>651-555-0128@x9, 651-555-0129@ext.12 and 651-555-0130@ ext. 7</p>",
       "651-555-0128|651-555-0129|651-555-0130"},
      {"more digits or letters behind punctuation", "<p>651-555-0100-3 651-555-0101.5 651-555-0102;b</p>",
       "<p>651-555-0100-3 651-555-0101.5 651-555-0102;b</p>", ""},
  });
}

// Regions are not chosen in this test. Labels near a number decide it: phone words lift ten bare
// digits, identifier words drop even a well-formed number, and only the nearest label counts,
// within three words.
TEST_F(TextAsReadTest, NorthAmericanFormsAndLabels) {
  Check({
      {"country code and number in one run", "<p>Call +16515550125 today</p>",
       "<p>Call +16515550125@ today</p>", "+16515550125"},
      {"a label that says phone lifts ten bare digits",
       "<dl><dt>Hotline:</dt><dd>6515550125</dd></dl><p>Fax 6515550126</p>",
       "<dl><dt>Hotline:</dt><dd>6515550125@</dd></dl><p>Fax 6515550126@</p>", "6515550125|6515550126"},
      {"ten bare digits without a label stay unlinked", "<p>Seats 6515550125 left</p>",
       "<p>Seats 6515550125 left</p>", ""},
      {"a label that says identifier drops a well-formed number",
       "<p>Order #651-555-0100, Invoice: 651-555-0101, Case ID 651-555-0102</p><p>Phone: 651-555-0103</p>",
       "<p>Order #651-555-0100, Invoice: 651-555-0101, Case ID 651-555-0102</p><p>Phone: 651-555-0103@</p>",
       "651-555-0103"},
      {"a name in the cell in front does not rescue an identifier",
       "<table><tr><td>Case ID</td><td>6515550125</td></tr><tr><td>Ann "
       "Lee</td><td>651-555-0101</td></tr></table>",
       "<table><tr><td>Case ID</td><td>6515550125</td></tr><tr><td>Ann "
       "Lee</td><td>651-555-0101@</td></tr></table>",
       "651-555-0101"},
      {"four small groups are an address, letters make a vanity number",
       "<p>Server 192.168.10.20, or call 1-800-GO-FEDEX</p>",
       "<p>Server 192.168.10.20, or call 1-800-GO-FEDEX@</p>", "1-800-GO-FEDEX"},
      {"a '#' behind a phone word is its number, behind another word an identifier",
       "<p>Phone # is (952)555-0114. Order # is 952-555-0115</p>",
       "<p>Phone # is (952)555-0114@. Order # is 952-555-0115</p>", "(952)555-0114"},
      {"a word behind a number is none of its letters",
       "<p>Main line (612)&nbsp;555-0100 &middot; TTY 711</p><p>612-555-0118 / TTY 711</p>"
       "<p>Call 1 800 FLOWERS</p>",
       "<p>Main line (612)&nbsp;555-0100@ &middot; TTY 711</p><p>612-555-0118@ / TTY 711</p>"
       "<p>Call 1 800 FLOWERS@</p>",
       "(612) 555-0100|612-555-0118|1 800 FLOWERS"},
      {"the last groups of a longer chain are no number",
       "<p>PID 118-034-002-0140, lot 034 002 0140 118, call 1-651-555-0100</p>",
       "<p>PID 118-034-002-0140, lot 034 002 0140 118, call 1-651-555-0100@</p>", "1-651-555-0100"},
      {"the nearest label decides", "<p>Order line, call 651-555-0100</p>",
       "<p>Order line, call 651-555-0100@</p>", "651-555-0100"},
      {"a label read across references that end in digits",
       "<p>Fax&#160 6515550126 or Tel &frac12 6515550127</p>",
       "<p>Fax&#160 6515550126@ or Tel &frac12 6515550127@</p>", "6515550126|6515550127"},
      {"digits between a label and ten bare digits", "<p>Fax 12 6515550126, Tel 3&#160 6515550127</p>",
       "<p>Fax 12 6515550126, Tel 3&#160 6515550127</p>", ""},
      {"a label three words back counts, four words back does not",
       "<p>Phone the shop 6515550125; Phone for the shop 6515550126</p>",
       "<p>Phone the shop 6515550125@; Phone for the shop 6515550126</p>", "6515550125"},
      {"labels with letters beyond ASCII, behind inline markup or after a reference",
       "<p>T\u00E9l 6515550127</p><p><b>Tel</b> 6515550128</p><p>Sales &amp; Tel 6515550129</p>"
       "<p>Fax <i>or</i> <b>mail</b> 6515550130</p>",
       "<p>T\u00E9l 6515550127@</p><p><b>Tel</b> 6515550128@</p><p>Sales &amp; Tel 6515550129@</p>"
       "<p>Fax <i>or</i> <b>mail</b> 6515550130@</p>",
       "6515550127|6515550128|6515550129|6515550130"},
  });
}

// Every region offered: its national forms and its own country code with only that region
// chosen, and none of another region's numbers.
TEST_F(TextAsReadTest, EveryOfferedRegionFindsItsOwnForms) {
  // Each body mixes a region's phone forms with numbers that must stay unlinked, such as
  // postcodes, dates, references, an IBAN and order numbers. Only the listed numbers may come
  // back.
  const struct Region {
    const char16_t* code;
    std::string body;
    std::string linked;
  } regions[] = {
      {u"gb",
       "<p>020 7946 0321; (020) 7946 0321; 07700 900 456; 01632 960 123; 0161 496 0123; +44 20 7946 0321; "
       "+44 (0)7700 900123; ref 2024 1234 5678</p>",
       "020 7946 0321|(020) 7946 0321|07700 900 456|01632 960 123|0161 496 0123|+44 20 7946 0321|+44 (0)7700 "
       "900123"},
      {u"ie", "<p>085 123 4567; (01) 234 5678; +353 85 123 4567; +353 1 234 5678</p>",
       "085 123 4567|(01) 234 5678|+353 85 123 4567|+353 1 234 5678"},
      {u"de",
       "<p>030 901820; (030) 901820; 030 90182-0; 030 90182-99; 030/90182-12; 0151 23456789; +49 30 901820; "
       "+49 (0)151 23456789; PLZ 10115 Berlin; IBAN DE89 3704 0044 0532 0130 00</p>",
       "030 901820|(030) 901820|030 90182-0|030 90182-99|030/90182-12|0151 23456789|+49 30 901820|+49 "
       "(0)151 23456789"},
      {u"at", "<p>0664 1234567; 01 1234567; +43 664 1234567</p>", "0664 1234567|01 1234567|+43 664 1234567"},
      {u"ch", "<p>078 123 45 67; 044 668 18 00; +41 78 123 45 67</p>",
       "078 123 45 67|044 668 18 00|+41 78 123 45 67"},
      {u"fr",
       "<p>06 12 34 56 78; 01.23.45.67.89; +33 6 12 34 56 78; +33 (0)1 23 45 67 89; le 12 05 2024; "
       "Service syndic : 0465710210; dossier 0012345678</p>",
       "06 12 34 56 78|01.23.45.67.89|+33 6 12 34 56 78|+33 (0)1 23 45 67 89|0465710210"},
      {u"be", "<p>0470 12 34 56; 02 123 45 67; +32 470 12 34 56</p>",
       "0470 12 34 56|02 123 45 67|+32 470 12 34 56"},
      {u"nl", "<p>06 12345678; 020 123 4567; +31 6 12345678; 1012 AB Amsterdam; Bel 0800-0226 (gratis)</p>",
       "06 12345678|020 123 4567|+31 6 12345678|0800-0226"},
      {u"es", "<p>612 34 56 78; 912 345 678; +34 612 34 56 78; CP 28013</p>",
       "612 34 56 78|912 345 678|+34 612 34 56 78"},
      {u"it", "<p>312 345 6789; 06 1234 5678; +39 312 345 6789; +39 06 1234 5678</p>",
       "312 345 6789|06 1234 5678|+39 312 345 6789|+39 06 1234 5678"},
      {u"se", "<p>070-123 45 67; 08-123 456 78; +46 70 123 45 67</p>",
       "070-123 45 67|08-123 456 78|+46 70 123 45 67"},
      {u"au", "<p>0412 345 678; (02) 9876 5432; 1300 123 456; +61 412 345 678; +61 2 9876 5432</p>",
       "0412 345 678|(02) 9876 5432|1300 123 456|+61 412 345 678|+61 2 9876 5432"},
      {u"nz", "<p>021 123 4567; (09) 123 4567; +64 21 123 4567</p>",
       "021 123 4567|(09) 123 4567|+64 21 123 4567"},
      {u"in",
       "<p>98765 43210; 011 2345 6789; +91 98765 43210; PIN 110001; Mob: 09812345678; "
       "Toll free 1800 123 4567; Order 9812345679; 9812345670</p>",
       "98765 43210|011 2345 6789|+91 98765 43210|09812345678|1800 123 4567"},
      {u"za", "<p>071 123 4567; (011) 123 4567; +27 71 123 4567</p>",
       "071 123 4567|(011) 123 4567|+27 71 123 4567"},
      {u"intl",
       "<p>+44 7700 900123; 0049 30 901820; 00 33 1 23 45 67 89; 011 44 20 7946 0321; 020 7946 0321; "
       "+1 (312) 555-0176</p>",
       "+44 7700 900123|0049 30 901820|00 33 1 23 45 67 89|011 44 20 7946 0321|+1 (312) 555-0176"},
  };
  // Each region is chosen alone, and its value replaces the one before. So no number in a body can
  // be linked because of another region's patterns.
  for (const Region& region : regions) {
    SCOPED_TRACE(Strings::ToUtf8(region.code));
    ChooseRegions(region.code);
    const PageRun run = RunEveryCut(region.body);
    EXPECT_EQ(run.linked, region.linked);
  }
}

}  // namespace
