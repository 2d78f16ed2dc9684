/*
 * Tests the scanner that splits page text into candidates of a type such as vcard or vcal. It also
 * tests the patterns that expand XML segments into scored descriptions, and the config that
 * matches those descriptions against the scanner's current candidate. Scan and ListElements feed a
 * TargetScanner one decoded character at a time. They check for a candidate after every character
 * and once more after Flush. For each candidate, FindNextMatch runs with a fresh MatchCursor until
 * it returns false. A description writes each digit run as its length and keeps punctuation such
 * as "(", ")" and "+".
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "analysis/SkimmerPattern.h"
#include "analysis/SkimmerTargetConfig.h"
#include "analysis/TargetScanner.h"
#include "core/KeloXML.h"
#include "core/Strings.h"
#include "support/PagePieces.h"

using namespace analysis_test;

namespace {

std::string Utf8(std::u16string_view text) { return Strings::ToUtf8(text); }

// Failures are reported with EXPECT so the case still runs, and the pattern is returned even when
// parsing or Restore failed.
std::unique_ptr<CSkimmerPattern> LoadPattern(const std::string& xml) {
  KeloXML::Node document;
  EXPECT_EQ(KeloXML::CreateXMLDocument(Strings::FromUtf8(xml), &document), S_OK) << xml;
  auto pattern = std::make_unique<CSkimmerPattern>();
  EXPECT_EQ(pattern->Restore(document.FirstChildElement()), S_OK) << xml;
  return pattern;
}

// Reads the page as the page stream processor reads a content chunk: references decoded to
// one character, positions behind the whole reference. Returns the candidate descriptions
// ("|" between them) and every match as "text@score".
struct ScanResult {
  // Candidate descriptions in page order, joined by "|"; matches, such as "555-1234@30", are
  // joined the same way.
  std::string descriptions;
  std::string matches;
};

// The scanner is asked for a candidate after every Feed, so each candidate is taken as soon as it
// is reported, and Flush closes one still open at the end of the text. Each candidate gets a new
// cursor, so its search starts from the beginning.
ScanResult Scan(const CKeloBrokenHTML& html, std::u16string_view type, const CSkimmerTargetConfig* config) {
  ScanResult result;
  TargetScanner scanner(type, &html);
  auto take = [&] {
    if (!scanner.HasCandidate()) return;
    if (!result.descriptions.empty()) result.descriptions += "|";
    result.descriptions += Utf8(scanner.GetDescription());
    if (!config) return;
    MatchCursor cursor;
    StreamPos start, end;
    int32_t score = 0;
    std::u16string region;
    while (config->FindNextMatch(&cursor, scanner, &start, &end, &score, &region)) {
      if (!result.matches.empty()) result.matches += "|";
      // GetDecodedText is used here, so a match spanning a reference reports decoded characters
      // rather than the page's markup.
      result.matches += Utf8(html.GetDecodedText(start, end)) + "@" + std::to_string(score);
    }
  };
  StreamPos pos = html.Begin();
  while (!html.AtEnd(pos)) {
    StreamPos next;
    const char16_t c = html.DecodeReference(pos, &next);
    scanner.Feed(c, pos);
    take();
    pos = next;
  }
  scanner.Flush(pos);
  take();
  return result;
}

// Run lengths above 9 go on as characters: ten digits give "A", 35 give "Z" and 36 give "[". A
// doubled separator splits a candidate, so "555--1234" gives "3|4". A type with no candidates,
// here "other", yields nothing. Every case runs under each width in kWidths and each cut in kCuts,
// so the result must not depend on how the page was loaded.
TEST(TargetScanner, CandidatesAreDescribedByRunLengths) {
  const struct Case {
    std::u16string type;
    std::string text;
    std::string descriptions;
  } cases[] = {
      {u"vcard", "(555) 123-4567", "(3)34"},
      {u"vcard", "555.123.4567", "334"},
      {u"vcard", "555--1234", "3|4"},
      {u"vcard", "555 - 1234", "34"},
      {u"vcard", "555 -- 1234", "3|4"},
      {u"vcard", "555 / 1234", "34"},
      {u"vcard", "+1 800 FLOWERS", "+137"},
      {u"vcard", "FLOWERS 800", "3"},
      {u"vcard", "555-0100 - TTY 711", "34|3"},
      {u"vcard", "555-0100 / TDD", "34"},
      {u"vcard", "555-0100 TTY", "343"},
      {u"vcard", "12ab34", "2|2"},
      {u"vcard", "Call 555-1234.", "34"},
      {u"vcard", "555&nbsp;1234", "34"},
      {u"vcard", "555&ndash;1234", "34"},
      {u"vcard", "555-1234 ext(12)", "34|(2)"},
      {u"vcard", "5555555555", "A"},
      {u"vcard", std::string(35, '1'), "Z"},
      {u"vcard", std::string(36, '1'), "["},
      {u"vcal", "10:30", "22"},
      {u"vcal", "at 10:30: and", "22"},
      {u"vcal", "2024-05-01", "4|2|2"},
      {u"other", "555-1234", ""},
  };
  for (const Case& c : cases) {
    for (Width width : kWidths) {
      for (Cut cut : kCuts) {
        auto html = Load(c.text, width, cut);
        html->SetEndOfStream(true);
        EXPECT_EQ(Scan(*html, c.type, nullptr).descriptions, c.descriptions)
            << Utf8(c.type) << " " << c.text << " (" << Name(width) << ", " << Name(cut) << ")";
      }
    }
  }
}

// Every element of every candidate as "page text=characters fed", "*" after a run that holds
// letters; elements apart by " ", candidates by "|".
std::string ListElements(const CKeloBrokenHTML& html, std::u16string_view type) {
  std::string list;
  TargetScanner scanner(type, &html);
  auto take = [&] {
    if (!scanner.HasCandidate()) return;
    if (!list.empty()) list += "|";
    // GetText gives an element's page span and GetElementChars gives the characters fed for it. A
    // span reaching too far, such as over the "." in "555 - 1234.", shows as a mismatch.
    for (int32_t i = 0; i < scanner.GetElementCount(); ++i) {
      if (i > 0) list += " ";
      list += Utf8(html.GetText(scanner.GetElementStart(i), scanner.GetElementEnd(i))) + "=" +
              std::string(scanner.GetElementChars(i)) + (scanner.GetElementHasLetters(i) ? "*" : "");
    }
  };
  StreamPos pos = html.Begin();
  while (!html.AtEnd(pos)) {
    StreamPos next;
    scanner.Feed(html.DecodeReference(pos, &next), pos);
    take();
    pos = next;
  }
  scanner.Flush(pos);
  take();
  return list;
}

// An element ends at its last character, not at the separator that follows it. Punctuation such as
// "(" or "+" forms an element of its own. A doubled space or dash splits the candidate, as does
// "+" right after a digit in "1+555".
TEST(TargetScanner, ElementsSpanTheirTextUpToWhateverFollows) {
  const struct Case {
    std::u16string type;
    std::string text;
    std::string elements;
  } cases[] = {
      {u"vcard", "555-1234", "555=555 1234=1234"},
      {u"vcard", "(555) 123-4567", "(=( 555=555 )=) 123=123 4567=4567"},
      {u"vcard", "555 - 1234.", "555=555 1234=1234"},
      {u"vcard", "555 / 1234 x", "555=555 1234=1234"},
      {u"vcard", "555 -- 1234", "555=555|1234=1234"},
      {u"vcard", "555  1234", "555=555|1234=1234"},
      {u"vcard", "555 -1234", "555=555 1234=1234"},
      {u"vcard", "555- 1234", "555=555 1234=1234"},
      {u"vcard", "555 ((1", "555=555 (=( (=( 1=1"},
      {u"vcard", "+1 800 FLOWERS!", "+=+ 1=1 800=800 FLOWERS=FLOWERS*"},
      {u"vcard", "555-12AB34", "555=555 12AB34=12AB34*"},
      {u"vcard", "(ABC) 555", "(=(|)=) 555=555"},
      {u"vcard", "1+555", "1=1|555=555"},
      {u"vcard", "555 / +1 800", "555=555 +=+ 1=1 800=800"},
      {u"vcard", "555&ndash;1234&nbsp;5678", "555=555 1234=1234 5678=5678"},
      {u"vcard", "555 &ndash; 1234&nbsp;&nbsp;5", "555=555 1234=1234|5=5"},
      {u"vcal", "10:30 : 11", "10=10 30=30 11=11"},
      {u"vcal", "10::30", "10=10|30=30"},
  };
  for (const Case& c : cases) {
    for (Width width : kWidths) {
      for (Cut cut : kCuts) {
        auto html = Load(c.text, width, cut);
        html->SetEndOfStream(true);
        EXPECT_EQ(ListElements(*html, c.type), c.elements)
            << Utf8(c.type) << " " << c.text << " (" << Name(width) << ", " << Name(cut) << ")";
      }
    }
  }
}

// The scanner runs here without a page and with default positions, since only the description is
// read.
TEST(TargetScanner, WideCharactersBeyondEightBitsAreNoDigits) {
  // U+0130 and U+0131 would read as '0' and '1' if cut to their low byte.
  TargetScanner scanner(u"vcard", nullptr);
  for (char16_t c : std::u16string(u"\u0130\u0131\u0132 55")) scanner.Feed(c, {});
  scanner.Flush({});
  EXPECT_EQ(Utf8(scanner.GetDescription()), "2");
}

// The description mask must hold the bit of every description character (and the shared
// bit of the uncommon ones), however the candidate's elements ended: by a separator, by a
// special element, by a character that is none of ours or by the end of the text. A scanner
// reused for several candidates must not carry one's characters into the next.
TEST(TargetScanner, DescriptionAndMaskCoverEveryElementHoweverItEnds) {
  const struct Case {
    std::u16string type;
    std::u16string text;
    std::vector<std::string> descriptions;
  } cases[] = {
      {u"vcard", u"555-1234", {"34"}},
      {u"vcard", u"555-1234-", {"34"}},
      {u"vcard", u"555-1234x", {"34"}},
      {u"vcard", u"(555)1234", {"(3)4"}},
      {u"vcard", u"+1(555)", {"+1(3)"}},
      {u"vcard", u"555 -- 1234 x 1", {"3", "4", "1"}},
      {u"vcard", u"12 345 6789 01234567890", {"234B"}},
      {u"vcard", u"1234567890 123456789012345678901234567890123456", {"A["}},
      {u"vcard", u"99 ABC 1", {"231"}},
      {u"vcal", u"10:30 x 7", {"22", "1"}},
  };
  // Each case gets a new scanner, but its several candidates share one, which is where characters
  // carried over from one candidate to the next would show.
  for (const Case& c : cases) {
    TargetScanner scanner(c.type, nullptr);
    std::vector<std::string> seen;
    std::vector<uint64_t> masks;
    auto take = [&] {
      if (!scanner.HasCandidate()) return;
      seen.push_back(Utf8(scanner.GetDescription()));
      masks.push_back(scanner.GetDescriptionMask());
    };
    for (char16_t ch : c.text) {
      scanner.Feed(ch, {});
      take();
    }
    scanner.Flush({});
    take();
    EXPECT_EQ(seen, c.descriptions) << Utf8(c.text);
    // Bounding by both sizes keeps a count mismatch, already reported above, from reading past
    // either vector.
    for (size_t i = 0; i < seen.size() && i < masks.size(); ++i) {
      // The expected mask starts from DescriptionBit(0) and adds the bit of each description
      // character, so "34" expects bit(0) | bit('3') | bit('4').
      uint64_t expected = TargetScanner::DescriptionBit(0);
      for (char d : seen[i]) expected |= TargetScanner::DescriptionBit(static_cast<unsigned char>(d));
      EXPECT_EQ(masks[i], expected) << Utf8(c.text) << " candidate " << i;
    }
  }
}

// Candidates longer than any kept so far, and many of them, still give every element its own
// characters.
TEST(TargetScanner, LongCandidatesKeepEveryElementsCharacters) {
  const struct Case {
    std::string text;
    size_t runs;
  } cases[] = {
      {std::string(300, '7'), 1},
      {"12-" + std::string(100, '3') + "-45", 3},
      {[] {
         std::string text;
         for (int i = 0; i < 90; ++i) text += std::to_string(i % 10) + std::string(i % 3 + 1, 'A') + " ";
         return text;
       }(),
       90},
  };
  TargetScanner scanner(u"vcard", nullptr);
  for (const Case& c : cases) {
    // The same scanner for every case: a short candidate first, so that the long one grows
    // what the scanner already holds.
    for (char ch : std::string("1-2 x ")) scanner.Feed(static_cast<unsigned char>(ch), {});
    for (char ch : c.text) scanner.Feed(static_cast<unsigned char>(ch), {});
    // The earlier "1-2" candidate is never taken, so the checks below see the candidate that Flush
    // closes.
    scanner.Flush({});
    ASSERT_TRUE(scanner.HasCandidate()) << c.text;
    ASSERT_EQ(static_cast<size_t>(scanner.GetElementCount()), c.runs) << c.text;
    std::string joined;
    for (int32_t i = 0; i < scanner.GetElementCount(); ++i) {
      // Each separator is one character, so the text character at joined.size() is the one between
      // two elements. For example, "12-" + 100 threes + "-45" rebuilds as "12", '-', the threes,
      // '-', "45".
      if (i > 0) joined += c.text[joined.size()];
      joined += scanner.GetElementChars(i);
    }
    // The trailing space belongs to no element, so it is trimmed before comparing.
    const size_t end = c.text.find_last_not_of(' ');
    EXPECT_EQ(joined, c.text.substr(0, end + 1));
  }
}

// A parens segment doubles the descriptions into without-brackets then with-brackets variants. An
// optional segment doubles them into with then without. The score is the pattern's own, or 50 when
// it is missing or unparsable, plus that of every segment present. For example, "parens doubles"
// gives 50 + 5 + 2 = 57 in both variants, while "optional with score" gives 10 + 7 = 17 only where
// the "3" remains.
TEST(SkimmerPattern, SegmentsExpandIntoScoredDescriptions) {
  const struct Case {
    const char* label;
    std::string xml;
    std::string descriptions;  // "text@score", in list order
  } cases[] = {
      {"parens doubles",
       R"(<pattern score="50"><segment text="3" parens="" score="5"/><segment text=" 3 "/>)"
       R"(<segment text="4" score="2"/></pattern>)",
       "334@57 (3)34@57"},
      {"optional constant",
       R"(<pattern><segment text="1" optional="" constant=""/><segment text="334"/></pattern>)",
       "1334@50 334@50"},
      {"optional with score",
       R"(<pattern score="10"><segment text="3" optional="" score="7"/><segment text="4"/></pattern>)",
       "34@17 4@10"},
      {"nested optional inside parens keeps every variant closed",
       R"(<pattern><segment text="3" parens=""><segment text="1" optional="" constant=""/></segment>)"
       R"(<segment text="4"/></pattern>)",
       "314@50 (31)4@50 (3)4@50 34@50"},
      {"two optionals",
       R"(<pattern><segment text="1" optional=""/><segment text="2" optional=""/></pattern>)",
       "12@50 2@50 @50 1@50"},
      {"bad score keeps the default", R"(<pattern score="x"><segment text="3" score="y"/></pattern>)",
       "3@50"},
      {"constant run of 36",
       R"(<pattern><segment constant="" text="123456789012345678901234567890123456"/></pattern>)", "[@50"},
  };
  for (const Case& c : cases) {
    auto pattern = LoadPattern(c.xml);
    std::string got;
    for (const auto& d : pattern->GetDescriptions()) {
      if (!got.empty()) got += " ";
      got += Utf8(d->text) + "@" + std::to_string(d->score);
    }
    EXPECT_EQ(got, c.descriptions) << c.label;
  }
}

// Thirteen optional segments would double thirteen times, to 8192 descriptions, and the deep case
// nests one level past kMaxDepth. Either way, Restore returns E_FAIL and keeps no descriptions.
TEST(SkimmerPattern, TooManyVariantsOrTooDeepNestingIsRefused) {
  std::string many = "<pattern>";
  for (int i = 0; i < 13; ++i) many += R"(<segment text="1" optional=""/>)";
  many += "</pattern>";
  std::string deep = "<pattern>";
  for (int i = 0; i < CSkimmerPattern::kMaxDepth + 1; ++i) deep += R"(<segment text="1">)";
  for (int i = 0; i < CSkimmerPattern::kMaxDepth + 1; ++i) deep += "</segment>";
  deep += "</pattern>";
  for (const std::string& xml : {many, deep}) {
    KeloXML::Node document;
    ASSERT_EQ(KeloXML::CreateXMLDocument(Strings::FromUtf8(xml), &document), S_OK);
    CSkimmerPattern pattern;
    EXPECT_EQ(pattern.Restore(document.FirstChildElement()), E_FAIL);
    EXPECT_TRUE(pattern.GetDescriptions().empty());
  }
}

// The us pattern scores 60, or 65 when its optional constant "1" of score 5 is present, so "1
// (555) 123-4567" matches twice. A complex segment such as "*A" or "*7" only needs runs that add
// up to 10 or 7 digits in any split, and it takes letters only when marked letters. Runs that
// carry on with the same separator, as in "555-1234-555-9876", are not matched. A change of
// separator, as in "118-555 123 4567", lets the tail match.
TEST(SkimmerPattern, MatchesFollowPatternDescriptionAndPositionOrder) {
  const std::string us =
      R"(<pattern score="60" reg="us"><segment text="1" optional="" constant="" score="5"/>)"
      R"(<segment text="3" parens=""/><segment text="34"/></pattern>)";
  const std::string tenDigits = R"(<pattern score="70"><segment text="*A" complex=""/></pattern>)";
  const std::string letters =
      R"(<pattern score="40"><segment text="3"/><segment text="4" letters=""/></pattern>)";
  const std::string sevenOnly = R"(<pattern score="30"><segment text="34"/></pattern>)";
  const std::string sevenAnyhow =
      R"(<pattern score="62"><segment text="1" optional="" constant="" score="3"/>)"
      R"(<segment text="3" parens=""/><segment text="*7" complex="" letters=""/></pattern>)";
  const struct Case {
    std::string pattern;
    std::string text;
    std::string descriptions;
    std::string matches;
  } cases[] = {
      {us, "(555) 123-4567", "(3)34", "(555) 123-4567@60"},
      {us, "1 (555) 123-4567", "1(3)34", "(555) 123-4567@60|1 (555) 123-4567@65"},
      {us, "2 555 123 4567", "1334", "555 123 4567@60"},
      {us, "555.123.4567", "334", "555.123.4567@60"},
      {us, "555-12345", "35", ""},
      {tenDigits, "5551234567", "A", "5551234567@70"},
      {tenDigits, "555 1234567", "37", "555 1234567@70"},
      {tenDigits, "555 555 1234", "334", "555 555 1234@70"},
      {tenDigits, "555 555 12345", "335", ""},
      {tenDigits, "555-555-FLOW", "334", ""},  // the complex segment allows no letters
      {letters, "555-FLOW", "34", "555-FLOW@40"},
      {sevenOnly, "555-FLOW", "34", ""},
      {sevenOnly, "555-1234 and 555-9876", "34|34", "555-1234@30|555-9876@30"},
      {sevenOnly, "555-1234 555-9876", "3434", "555-1234@30|555-9876@30"},
      // Groups that carry on with the separator they use are a longer chain, not a number.
      {sevenOnly, "555-1234-555-9876", "3434", ""},
      {us, "118-555-123-4567", "3334", ""},
      {us, "555 123 4567 118", "3343", ""},
      {us, "118-555 123 4567", "3334", "555 123 4567@60"},
      {tenDigits, "1 555 555 1234", "1334", "555 555 1234@70"},
      {tenDigits, "55 55 55 55 55 55", "222222", ""},
      {tenDigits, "5555555555 1", "A1", "5555555555@70"},
      {tenDigits, "12345678901", "B", ""},
      {sevenAnyhow, "1 (555) 123-4567", "1(3)34", "(555) 123-4567@62|1 (555) 123-4567@65"},
      {sevenAnyhow, "555 12 34 567 8", "32231", "555 12 34 567@62"},
      {sevenAnyhow, "555 FLOWERS", "37", "555 FLOWERS@62"},
      {sevenAnyhow, "555 1234567 (555) 1234567", "37(3)7", "(555) 1234567@62|555 1234567@62"},
  };
  for (const Case& c : cases) {
    CSkimmerTargetConfig config;
    config.SetType(u"vcard");
    ASSERT_EQ(config.AddPattern(LoadPattern(c.pattern)), S_OK);
    for (Cut cut : kCuts) {
      auto html = Load(c.text, Width::Narrow, cut);
      html->SetEndOfStream(true);
      const ScanResult got = Scan(*html, u"vcard", &config);
      EXPECT_EQ(got.descriptions, c.descriptions) << c.text << " (" << Name(cut) << ")";
      EXPECT_EQ(got.matches, c.matches) << c.text << " (" << Name(cut) << ")";
    }
  }
}

// A trunk prefix ("0") or a leading digit is checked at the start of its run, in simple and
// complex descriptions alike; a country code written as a constant is checked in a complex
// description as in a simple one.
TEST(SkimmerPattern, PrefixesAndCountryCodesAreCheckedInEveryKindOfDescription) {
  // prefix="0" requires the run to begin with "0", so "020" matches and "120" does not.
  const std::string trunk =
      R"(<pattern score="65"><segment text="3" prefix="0" parens=""/><segment text="4"/><segment text="4"/></pattern>)";
  // The constant "44" rejects "+49", and the complex "*A" needs ten digits in all: 2 + 4 + 4 in
  // "20 7946 0321" or 4 + 6 in "7700 900123".
  const std::string ownCode =
      R"(<pattern score="72"><segment text="+" format=""/><segment text="44" constant=""/>)"
      R"(<segment text="0" constant="" optional="" parens=""/><segment text="*A" complex=""/></pattern>)";
  // The prefix "00" lies inside the four-digit run "0049"; oneRun likewise checks "1" at the start
  // of the eleven-digit run written "B".
  const std::string joinedExit =
      R"(<pattern score="66"><segment text="4" prefix="00"/><segment text="*8" complex=""/></pattern>)";
  const std::string oneRun =
      R"(<pattern score="70"><segment text="+" format=""/><segment text="B" prefix="1"/></pattern>)";
  const struct Case {
    std::string pattern;
    std::string text;
    std::string matches;
  } cases[] = {
      {trunk, "020 7946 0321", "020 7946 0321@65"},
      {trunk, "(020) 7946 0321", "(020) 7946 0321@65"},
      {trunk, "120 7946 0321", ""},
      {ownCode, "+44 20 7946 0321", "+44 20 7946 0321@72"},
      {ownCode, "+44 (0)20 7946 0321", "+44 (0)20 7946 0321@72"},
      {ownCode, "+44 7700 900123", "+44 7700 900123@72"},
      {ownCode, "+49 20 7946 0321", ""},
      {ownCode, "+44 20 7946 032", ""},
      {joinedExit, "0049 30 901820", "0049 30 901820@66"},
      {joinedExit, "1049 30 901820", ""},
      {oneRun, "+16515550125", "+16515550125@70"},
      {oneRun, "+26515550125", ""},
  };
  for (const Case& c : cases) {
    CSkimmerTargetConfig config;
    config.SetType(u"vcard");
    ASSERT_EQ(config.AddPattern(LoadPattern(c.pattern)), S_OK);
    auto html = Load(c.text, Width::Narrow, Cut::Whole);
    html->SetEndOfStream(true);
    EXPECT_EQ(Scan(*html, u"vcard", &config).matches, c.matches) << c.text;
  }
}

// Region lists are comma-separated, may have a space after a comma, and match whole codes only, so
// "in" and "intl" never choose each other and "usa" does not choose "us". An empty region is
// chosen by a non-empty list, and an empty list chooses nothing.
TEST(SkimmerTargetConfig, RegionsAreChosenByWholeCodes) {
  const struct Case {
    const char16_t* regions;
    const char16_t* region;
    bool chosen;
  } cases[] = {
      {u"us", u"us", true},    {u"us,gb", u"gb", true}, {u"gb, intl", u"intl", true}, {u"intl", u"in", false},
      {u"in", u"intl", false}, {u"us,gb", u"", true},   {u"usa", u"us", false},       {u"", u"us", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CSkimmerTargetConfig::IsRegionChosen(c.regions, c.region), c.chosen)
        << Utf8(c.regions) << " / " << Utf8(c.region);
  }
}

TEST(SkimmerTargetConfig, EnumeratesPatternsInOrderAndReportsTheirRegion) {
  CSkimmerTargetConfig config;
  config.SetType(u"vcard");
  ASSERT_EQ(config.AddPattern(LoadPattern(R"(<pattern score="10" reg="us"><segment text="34"/></pattern>)")),
            S_OK);
  ASSERT_EQ(config.AddPattern(LoadPattern(R"(<pattern score="20" reg="uk"><segment text="4"/></pattern>)")),
            S_OK);
  auto html = Load("555-1234", Width::Narrow, Cut::Whole);
  TargetScanner scanner(u"vcard", html.get());
  StreamPos pos = html->Begin();
  // Characters are read by CharAt and Advance, one per position, which suits this text since it
  // holds no references.
  for (; !html->AtEnd(pos); pos = html->Advance(pos, 1)) scanner.Feed(html->CharAt(pos), pos);
  scanner.Flush(pos);
  ASSERT_TRUE(scanner.HasCandidate());
  EXPECT_EQ(Utf8(scanner.GetElementText(1)), "1234");
  MatchCursor cursor;
  StreamPos start, end;
  int32_t score = 0;
  std::u16string region;
  std::string got;
  // Matches come in the order the patterns were added, each with its own score and region: the us
  // pattern takes the whole "555-1234" and the uk pattern takes the element "1234".
  while (config.FindNextMatch(&cursor, scanner, &start, &end, &score, &region)) {
    got += Utf8(html->GetText(start, end)) + "@" + std::to_string(score) + ":" + Utf8(region) + " ";
  }
  EXPECT_EQ(got, "555-1234@10:us 1234@20:uk ");
  // An exhausted cursor stays exhausted.
  EXPECT_FALSE(config.FindNextMatch(&cursor, scanner, &start, &end, &score, &region));
}

}  // namespace
