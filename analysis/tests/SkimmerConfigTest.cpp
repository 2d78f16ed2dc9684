// Loading the analysis configuration: region filtering, minimum scores, address lists,
// broken targets, scrapers kept by page address; and the name scores of the custom scraper.
#include "analysis/SkimmerConfig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "analysis/CustomScraper.h"
#include "analysis/LabelScore.h"
#include "analysis/SkimmerPattern.h"
#include "analysis/SkimmerScraper.h"
#include "core/KeloXML.h"
#include "core/Strings.h"
#include "platform/registry/RegistryKey.h"
#include "platform/tests/support/IsolatedEnvironment.h"

namespace {

using platform::Hive;
using platform::RegistryKey;
using platform::RegValue;

// From the build's definition rather than __FILE__, which a compiler cache may make relative.
std::string SourceDir() { return KELO_SOURCE_DIR "/analysis/tests"; }

// Opens or creates the current user's Skimmer key and writes one named value there. An ASSERT
// failure inside this void helper ends only the helper; the calling test goes on with a recorded
// failure. Nothing here removes a value again, so each value stays for every later restore in the
// same test until it is written over.
void SetSkimmerValue(const std::u16string& name, const RegValue& value) {
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Create(Hive::CurrentUser, u"Software\\Kelo\\Skimmer", &key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetValue(name, value), ERROR_SUCCESS);
}

// The vcard target has three patterns: one for "us", one for "uk" and one with no region. It has
// three scrapers: one for a.example with only a url, one for b.example with a locale pattern, and
// one for a.example with a locale pattern. It also has a whitelist under a blacklist that covers
// a.example. Three further targets follow: one with no type, a vcal target with one pattern that
// has no region, and "other" with nothing in it.
const char kFile[] = R"(<?xml version="1.0"?>
<kelo-skimmerconfig>
  <targets>
    <target type="vcard">
      <options><target-field-name value="number"/><require-whitespace value="both"/></options>
      <patterns>
        <pattern reg="us"><segment text="34"/></pattern>
        <pattern reg="uk"><segment text="44"/></pattern>
        <pattern><segment text="5"/></pattern>
      </patterns>
      <scrapers>
        <scraper><url>^http://a\.example/</url></scraper>
        <scraper><url>^http://b\.example/</url><pattern><locale type="title"><marker type="field" value="x"/></locale></pattern></scraper>
        <scraper><url>^http://a\.example/</url><pattern><locale type="before"><marker type="sep" value="td"/></locale></pattern></scraper>
      </scrapers>
      <whitelist><url>^http://a\.example/keep</url></whitelist>
      <blacklist><url>^http://a\.example/</url></blacklist>
    </target>
    <target><options/></target>
    <target type="vcal"><patterns><pattern><segment text="22"/></pattern></patterns></target>
    <target type="other"/>
  </targets>
</kelo-skimmerconfig>)";

// Restores the file under several region choices and page addresses, then checks minimum scores,
// options, scrapers, the address lists and failing loads.
TEST(SkimmerConfig, LoadsTargetsWithRegionsScoresAndLists) {
  IsolatedEnvironment env;
  const std::string path = env.Path("skimmerconfig.xml");
  WriteFileText(path, kFile);
  // The pattern without a region is kept in every case. So "fr", which chooses neither regional
  // pattern, leaves 1, and "us,uk" keeps all 3. The unset case must run first, because a Regions
  // value written by an earlier case would stay in place.
  const struct Case {
    const char* regions;  // null: unset
    size_t vcardPatterns;
  } cases[] = {{nullptr, 2}, {"uk", 2}, {"us,uk", 3}, {"fr", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.regions ? c.regions : "(unset)");
    if (c.regions) SetSkimmerValue(u"Regions", RegValue::String(Strings::FromUtf8(c.regions)));
    CSkimmerConfig config;
    ASSERT_EQ(config.RestoreFrom(path, u"http://a.example/page"), S_OK);
    EXPECT_EQ(config.GetVersion(), u"");        // no version is no error
    ASSERT_EQ(config.GetTargets().size(), 3u);  // the one without a type is dropped
    EXPECT_EQ(config.GetTargets()[0]->GetPatterns().size(), c.vcardPatterns);
  }

  // Regions is still "fr" from the last case. None of the checks below depend on the vcard pattern
  // count.
  CSkimmerConfig config;
  ASSERT_EQ(config.RestoreFrom(path, u"http://a.example/page"), S_OK);
  const CSkimmerTargetConfig& vcard = *config.GetTargets()[0];
  const CSkimmerTargetConfig& vcal = *config.GetTargets()[1];
  // No minscore value has been written yet, so these are the scores used without one. The registry
  // values written further down replace them.
  EXPECT_EQ(vcard.GetMinScore(), 60);
  EXPECT_EQ(vcal.GetMinScore(), 100000);
  // GetOption gives the option's text as written in the file, and an empty string for an option
  // the target does not carry.
  EXPECT_EQ(vcard.GetOption(u"target-field-name"), u"number");
  EXPECT_EQ(vcard.GetTargetFieldName(), u"number");
  EXPECT_EQ(vcard.GetOption(u"image-url"), u"");
  // The field name kept apart follows its option, and only its option.
  CSkimmerTargetConfig edited;
  ASSERT_EQ(edited.SetOption(u"target-field-name", u"phone"), S_OK);
  ASSERT_EQ(edited.SetOption(u"image-url", u"i.png"), S_OK);
  // A name that differs only in case does not change the kept field name, which stays "phone".
  // Setting "image-url" does not touch it either.
  ASSERT_EQ(edited.SetOption(u"Target-Field-Name", u"other"), S_OK);
  EXPECT_EQ(edited.GetTargetFieldName(), u"phone");
  // An empty value clears the kept field name instead of leaving the earlier one.
  ASSERT_EQ(edited.SetOption(u"target-field-name", u""), S_OK);
  EXPECT_EQ(edited.GetTargetFieldName(), u"");
  // Only the scraper with more than a "url" and a matching address stays.
  ASSERT_EQ(vcard.GetScrapers().size(), 1u);
  // The kept scraper is the third one, and its pattern holds a single "before" locale.
  EXPECT_EQ(vcard.GetScrapers()[0]->GetLocales().size(), 1u);

  // "/x" matches the blacklist only, so the target does not apply. "/keep/1" matches both lists,
  // and the whitelist wins. b.example matches neither list, so the target applies.
  const struct ListCase {
    const char16_t* url;
    bool applies;
  } lists[] = {
      {u"http://a.example/x", false}, {u"http://a.example/keep/1", true}, {u"http://b.example/", true}};
  for (const ListCase& l : lists) {
    EXPECT_EQ(vcard.AppliesTo(l.url), l.applies) << Strings::ToUtf8(l.url);
  }
  bool listed = false;
  // A null address is refused with E_POINTER instead of being checked against the list.
  EXPECT_EQ(vcard.GetIsWhitelisted(nullptr, &listed), E_POINTER);

  // A "minscore-" value named after a target's type replaces that target's minimum score on the
  // next restore. Restoring the same object again replaces its earlier targets.
  SetSkimmerValue(u"minscore-vcal", RegValue::Dword(70));
  SetSkimmerValue(u"minscore-vcard", RegValue::Dword(40));
  // For b.example, only the b.example scraper with a locale pattern matches. Both a.example
  // scrapers are dropped, so the count stays 1 but a different scraper is kept.
  ASSERT_EQ(config.RestoreFrom(path, u"http://b.example/"), S_OK);
  EXPECT_EQ(config.GetTargets()[0]->GetMinScore(), 40);
  EXPECT_EQ(config.GetTargets()[1]->GetMinScore(), 70);
  EXPECT_EQ(config.GetTargets()[0]->GetScrapers().size(), 1u);

  // A failed restore also empties the targets, so nothing from the previous successful restore
  // stays.
  EXPECT_EQ(config.RestoreFrom(env.Path("missing.xml"), u"http://a.example/"), E_FAIL);
  EXPECT_TRUE(config.GetTargets().empty());
  // A file cut off in the middle of its elements fails the same way a missing file does.
  WriteFileText(path, "<kelo-skimmerconfig><targets>");
  EXPECT_EQ(config.RestoreFrom(path, u"http://a.example/"), E_FAIL);
}

// The file loads even though its blacklist expression cannot be compiled. The list check reports
// E_FAIL, yet AppliesTo still reports true, so the failing check does not exclude the page.
TEST(SkimmerConfig, ListExpressionThatDoesNotCompileFailsTheTest) {
  IsolatedEnvironment env;
  const std::string path = env.Path("c.xml");
  WriteFileText(path, R"(<kelo-skimmerconfig><targets><target type="vcard">
      <blacklist><url>(unclosed</url></blacklist></target></targets></kelo-skimmerconfig>)");
  CSkimmerConfig config;
  ASSERT_EQ(config.RestoreFrom(path, u"http://a/"), S_OK);
  bool listed = false;
  EXPECT_EQ(config.GetTargets()[0]->GetIsBlacklisted(u"http://a/", &listed), E_FAIL);
  EXPECT_TRUE(config.GetTargets()[0]->AppliesTo(u"http://a/"));
}

// Everything a restored configuration does for a page, as text: two restores that describe
// alike serve a page alike.
std::string Describe(const ScrapeMarker& marker) {
  // Writes kind, value, group kind, rank and icon, then each child in turn, inside parentheses.
  // Two trees with the same values but different nesting therefore give different text.
  std::string out = "(" + std::to_string(marker.kind) + " " + Strings::ToUtf8(marker.value) + " " +
                    std::to_string(marker.groupKind) + " " + std::to_string(marker.rank) + " " +
                    std::to_string(marker.icon);
  for (const auto& child : marker.children) out += Describe(*child);
  return out + ")";
}

// Covers the version, each target's type, minimum score and whether it applies to the address,
// five options, the kept field name, and the label adjustment of "Phone: ". It also covers every
// pattern with its descriptions and entries, and every scraper's run, discard option, address
// match and locales. Equal strings therefore mean equal behaviour for everything listed.
std::string Describe(const CSkimmerConfig& config, const char16_t* url) {
  std::string out = "version " + Strings::ToUtf8(config.GetVersion()) + "\n";
  for (const auto& target : config.GetTargets()) {
    out += "target " + Strings::ToUtf8(target->GetType()) + " min " + std::to_string(target->GetMinScore()) +
           " applies " + std::to_string(target->AppliesTo(url)) + "\n";
    for (const char16_t* option :
         {u"require-whitespace", u"target-field-name", u"image-url", u"label-raise", u"label-score"}) {
      out += " option " + Strings::ToUtf8(target->GetOption(option)) + "\n";
    }
    out += " field " + Strings::ToUtf8(target->GetTargetFieldName()) + " labels " +
           std::to_string(target->GetLabelScore()->Adjust(u"Phone: ")) + "\n";
    for (const auto& pattern : target->GetPatterns()) {
      out += " pattern " + Strings::ToUtf8(pattern->GetRegion()) + " " + std::to_string(pattern->GetScore()) +
             " least " + std::to_string(pattern->GetMinElements()) + "\n";
      for (const auto& d : pattern->GetDescriptions()) {
        out += "  " + Strings::ToUtf8(d->text) + " " + std::to_string(d->score) + " " +
               std::to_string(d->complex) + " " + std::to_string(d->needs) + " " + std::to_string(d->opens);
        for (const DescriptionEntry& e : d->entries) {
          out += " [" + Strings::ToUtf8(e.constant) + std::to_string(e.lettersAllowed) + "]";
        }
        out += "\n";
      }
    }
    for (const auto& scraper : target->GetScrapers()) {
      out += " scraper run " + std::to_string(scraper->GetRun()) + " discard " +
             Strings::ToUtf8(scraper->GetOption(u"discard")) + " url " +
             std::to_string(scraper->IsScraperURL(url));
      for (const ScrapeLocale& locale : scraper->GetLocales()) {
        out += " " + std::to_string(locale.kind) + Describe(locale.root);
      }
      out += "\n";
    }
  }
  return out;
}

// Restoring from the parse that earlier pages left must give each page what restoring the
// file afresh gives it, whatever the page address and the regions chosen.
TEST(SkimmerConfig, PagesAfterTheFirstGetWhatAFreshRestoreGives) {
  IsolatedEnvironment env;
  // Starts from the shipped configuration, found through the source directory.
  const std::string shipped = SourceDir() + "/../../data/skimmerconfig.xml";
  const std::string path = env.Path("skimmerconfig.xml");
  WriteFileText(path, ReadFileText(shipped) + "\n");  // a file no other test has parsed
  // Unset comes first, as in the first test. "xx" chooses a region the file does not name.
  const char* const regions[] = {nullptr, "us", "us,ca,gb,ie,de,at,fr,be,au,nz,intl", "gb", "xx"};
  // An https and an ftp address sit next to an ordinary http page, so AppliesTo and IsScraperURL
  // get addresses that the file's expressions may not expect.
  const char16_t* const urls[] = {u"http://www.example.com/plumbers", u"https://a.example/",
                                  u"ftp://a.example/"};
  for (const char* region : regions) {
    if (region) SetSkimmerValue(u"Regions", RegValue::String(Strings::FromUtf8(region)));
    for (const char16_t* url : urls) {
      SCOPED_TRACE(std::string(region ? region : "(unset)") + " " + Strings::ToUtf8(url));
      // The reference configuration parses the file itself and calls RestoreVersion and then
      // RestoreTargets. It does not go through RestoreFrom, so nothing an earlier page left behind
      // can reach it.
      KeloXML::Node document;
      ASSERT_EQ(KeloXML::LoadXMLFile(path, &document), S_OK);
      CSkimmerConfig fresh;
      ASSERT_EQ(fresh.RestoreVersion(document), S_OK);
      ASSERT_EQ(fresh.RestoreTargets(document, url), S_OK);
      // Two pages per address: the second restores from whatever the first left behind, and both
      // must match the reference.
      for (int page = 0; page < 2; ++page) {
        CSkimmerConfig config;
        ASSERT_EQ(config.RestoreFrom(path, url), S_OK);
        EXPECT_EQ(Describe(config, url), Describe(fresh, url)) << "page " << page;
      }
    }
  }
}

// An edit of the file applies to the next page: its patterns and scrapers, not the ones the
// earlier pages restored. While the file stays the same, pages share its patterns.
TEST(SkimmerConfig, EditedFileAppliesToTheNextPage) {
  IsolatedEnvironment env;
  const std::string path = env.Path("skimmerconfig.xml");
  // Builds a file with one vcard target: a pattern with the given score, and a scraper with a
  // locale pattern for the given site.
  auto file = [](const char* score, const char* site) {
    return std::string("<kelo-skimmerconfig><targets><target type=\"vcard\"><patterns><pattern score=\"") +
           score + "\"><segment text=\"34\"/></pattern></patterns><scrapers><scraper><url>^http://" + site +
           "\\.example/</url><pattern><locale type=\"title\"><marker type=\"field\" value=\"x\"/></locale>"
           "</pattern></scraper></scrapers></target></targets></kelo-skimmerconfig>";
  };
  // "70" and "71" have the same length, so the file's size does not change between the second and
  // third steps. Only the edited text can tell those two files apart.
  const struct Step {
    const char* what;
    const char* score;
    const char* site;
    int32_t patternScore;
    size_t scrapers;    // kept for http://a.example/
    bool samePatterns;  // as the step before
  } steps[] = {
      {"first page", "70", "a", 70, 1, false},
      {"unchanged", "70", "a", 70, 1, true},
      {"score edited, same length", "71", "a", 71, 1, false},
      {"scraper moved to another site", "71", "b", 71, 0, false},
  };
  // Holds the previous step's pattern. Comparing shared pointers checks object identity: an
  // unchanged file must give back the very same pattern object, and an edited file a new one.
  std::shared_ptr<const CSkimmerPattern> before;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    WriteFileText(path, file(step.score, step.site));
    CSkimmerConfig config;
    ASSERT_EQ(config.RestoreFrom(path, u"http://a.example/page"), S_OK);
    ASSERT_EQ(config.GetTargets().size(), 1u);
    const CSkimmerTargetConfig& target = *config.GetTargets()[0];
    ASSERT_EQ(target.GetPatterns().size(), 1u);
    EXPECT_EQ(target.GetPatterns()[0]->GetScore(), step.patternScore);
    // The first description's score follows the pattern's score, so an edit reaches the
    // descriptions too.
    EXPECT_EQ(target.GetPatterns()[0]->GetDescriptions()[0]->score, step.patternScore);
    // In the last step the scraper is for b.example, so nothing is kept for the a.example page.
    EXPECT_EQ(target.GetScrapers().size(), step.scrapers);
    EXPECT_EQ(target.GetPatterns()[0] == before, step.samePatterns);
    before = target.GetPatterns()[0];
  }
}

// A pattern that does not restore fails its target on every page whose regions choose it,
// and on no other: the pattern's failure is kept, the choice is made per page.
TEST(SkimmerConfig, BrokenPatternFailsItsTargetOnlyForTheRegionsThatChooseIt) {
  IsolatedEnvironment env;
  const std::string path = env.Path("skimmerconfig.xml");
  std::string deep;
  // Nests kMaxDepth plus one segments, one more than kMaxDepth, so only the "gb" pattern fails to
  // restore.
  for (int i = 0; i <= CSkimmerPattern::kMaxDepth; ++i) deep += R"(<segment text="1">)";
  for (int i = 0; i <= CSkimmerPattern::kMaxDepth; ++i) deep += "</segment>";
  WriteFileText(path, R"(<kelo-skimmerconfig><targets><target type="vcard"><patterns>
      <pattern reg="us"><segment text="34"/></pattern><pattern reg="gb">)" +
                          deep +
                          R"(</pattern></patterns></target><target type="vcal"><patterns>
      <pattern><segment text="22"/></pattern></patterns></target></targets></kelo-skimmerconfig>)");
  // "us,gb" runs twice, so the second run meets a failure already kept from the first. The later
  // "us" run shows that the failure does not stay on a page that does not choose "gb".
  const struct Step {
    const char* regions;
    const char* types;
  } steps[] = {{"us", "vcal vcard"}, {"us,gb", "vcal"}, {"us,gb", "vcal"}, {"us", "vcal vcard"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.regions);
    SetSkimmerValue(u"Regions", RegValue::String(Strings::FromUtf8(step.regions)));
    CSkimmerConfig config;
    ASSERT_EQ(config.RestoreFrom(path, u"http://a.example/"), S_OK);
    std::vector<std::string> types;
    for (const auto& target : config.GetTargets()) types.push_back(Strings::ToUtf8(target->GetType()));
    // Sorted so that the check does not depend on the order in which targets come back.
    std::sort(types.begin(), types.end());
    std::string joined;
    for (const std::string& type : types) joined += (joined.empty() ? "" : " ") + type;
    EXPECT_EQ(joined, step.types);
  }
}

// FilterTextChunk returns a score and writes a cleaned copy of the text. In these cases a colon
// and the dot of an address become gone or a space, "&amp;" is decoded, and text from "or call" on
// is cut. For example, "Call: Mike" becomes "Call Mike" with score 33.
TEST(CustomScraper, ScoresTextAsAName) {
  const struct Case {
    std::u16string text;
    int32_t score;
    std::u16string cleaned;
  } cases[] = {
      {u"Call: Mike", 33, u"Call Mike"},
      {u"555 1234", 131, u"555 1234"},
      {u"Joe's Pizza", 26, u"Joe's Pizza"},
      {u"Smith &amp; Sons", 25, u"Smith & Sons"},
      {u"Info@shop.example or call", 50 + 1, u"Info@shop example"},
      {u"", 25 + 3 + 30 + 24, u""},
      {u"Fax:", 25 + 7 + 2 + 24 - 12, u"Fax"},
  };
  for (const Case& c : cases) {
    std::u16string cleaned;
    EXPECT_EQ(CCustomScraper::FilterTextChunk(c.text, &cleaned), c.score) << Strings::ToUtf8(c.text);
    EXPECT_EQ(cleaned, c.cleaned) << Strings::ToUtf8(c.text);
  }
}

// The first pass finds an address, a reference to undo or an "or call" wherever it lies,
// in or across the blocks of eight characters it reads at a time.
TEST(CustomScraper, FindsWhatChangesTheScoreAtEveryPlace) {
  const struct Case {
    const char* what;
    std::u16string with;
    std::u16string without;  // scored alike, but for the difference
    int32_t difference;
  } cases[] = {
      {"web address", u"www.a b", u"wwv.a b", 25},
      {"upper-case web address", u"WWW.a b", u"WWV.a b", 25},
      {"mail address", u"a@b c", u"a%b c", 25},
      {"reference", u"Smith &amp; Sons", u"Smith & Sons", 0},
      {"no-break space", u"Smith&nbsp;Sons", u"Smith Sons", 0},
      {"or call", u"Bob or call", u"Bob ", 0},
  };
  for (const Case& c : cases) {
    for (size_t pad = 0; pad <= 20; ++pad) {
      const std::u16string before(pad, u'x');
      std::u16string cleanedWith;
      std::u16string cleanedWithout;
      const int32_t with = CCustomScraper::FilterTextChunk(before + c.with, &cleanedWith);
      const int32_t without = CCustomScraper::FilterTextChunk(before + c.without, &cleanedWithout);
      EXPECT_EQ(with - without, c.difference) << c.what << " after " << pad;
      // The cleaned texts are compared only when the scores should not differ. In the address
      // cases the two texts are cleaned differently.
      if (c.difference == 0) {
        EXPECT_EQ(cleanedWith, cleanedWithout) << c.what << " after " << pad;
      }
    }
  }
}

}  // namespace
