// Loading the analysis configuration: region filtering, minimum scores, address lists,
// broken targets, scrapers kept by page address; and the name scores of the custom scraper.
#include "analysis/SkimmerConfig.h"

#include <gtest/gtest.h>

#include <string>

#include "analysis/CustomScraper.h"
#include "analysis/SkimmerScraper.h"
#include "core/Strings.h"
#include "platform/registry/RegistryKey.h"
#include "platform/tests/support/IsolatedEnvironment.h"

namespace {

using platform::Hive;
using platform::RegistryKey;
using platform::RegValue;

void SetSkimmerValue(const std::u16string& name, const RegValue& value) {
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Create(Hive::CurrentUser, u"Software\\Kelo\\Skimmer", &key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetValue(name, value), ERROR_SUCCESS);
}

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

TEST(SkimmerConfig, LoadsTargetsWithRegionsScoresAndLists) {
  IsolatedEnvironment env;
  const std::string path = env.Path("skimmerconfig.xml");
  WriteFileText(path, kFile);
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

  CSkimmerConfig config;
  ASSERT_EQ(config.RestoreFrom(path, u"http://a.example/page"), S_OK);
  const CSkimmerTargetConfig& vcard = *config.GetTargets()[0];
  const CSkimmerTargetConfig& vcal = *config.GetTargets()[1];
  EXPECT_EQ(vcard.GetMinScore(), 60);
  EXPECT_EQ(vcal.GetMinScore(), 100000);
  EXPECT_EQ(vcard.GetOption(u"target-field-name"), u"number");
  EXPECT_EQ(vcard.GetOption(u"image-url"), u"");
  // Only the scraper with more than a "url" and a matching address stays.
  ASSERT_EQ(vcard.GetScrapers().size(), 1u);
  EXPECT_EQ(vcard.GetScrapers()[0]->GetLocales().size(), 1u);

  const struct ListCase {
    const char16_t* url;
    bool applies;
  } lists[] = {
      {u"http://a.example/x", false}, {u"http://a.example/keep/1", true}, {u"http://b.example/", true}};
  for (const ListCase& l : lists) {
    EXPECT_EQ(vcard.AppliesTo(l.url), l.applies) << Strings::ToUtf8(l.url);
  }
  bool listed = false;
  EXPECT_EQ(vcard.GetIsWhitelisted(nullptr, &listed), E_POINTER);

  SetSkimmerValue(u"minscore-vcal", RegValue::Dword(70));
  SetSkimmerValue(u"minscore-vcard", RegValue::Dword(40));
  ASSERT_EQ(config.RestoreFrom(path, u"http://b.example/"), S_OK);
  EXPECT_EQ(config.GetTargets()[0]->GetMinScore(), 40);
  EXPECT_EQ(config.GetTargets()[1]->GetMinScore(), 70);
  EXPECT_EQ(config.GetTargets()[0]->GetScrapers().size(), 1u);

  EXPECT_EQ(config.RestoreFrom(env.Path("missing.xml"), u"http://a.example/"), E_FAIL);
  EXPECT_TRUE(config.GetTargets().empty());
  WriteFileText(path, "<kelo-skimmerconfig><targets>");
  EXPECT_EQ(config.RestoreFrom(path, u"http://a.example/"), E_FAIL);
}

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
      if (c.difference == 0) {
        EXPECT_EQ(cleanedWith, cleanedWithout) << c.what << " after " << pad;
      }
    }
  }
}

}  // namespace
