// The shipped configuration on labelled pages: every true phone number must get a link and
// nothing else may, kind by kind (a long uniform listing must not hide a kind that fails).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/Strings.h"
#include "platform/registry/RegistryKey.h"
#include "platform/tests/support/IsolatedEnvironment.h"
#include "support/BrainRun.h"
#include "support/CorpusPages.h"

using namespace analysis_test;
using namespace analysis_corpus;

namespace {

// From the build's definition rather than __FILE__, which a compiler cache may make relative.
std::string SourceDir() { return KELO_SOURCE_DIR "/analysis/tests"; }

// A link whose data is too long for its address names a file of its own, a new one each run.
std::string WithoutFileNames(std::string output) {
  const std::string file = "kelo://file?";
  for (size_t at = output.find(file); at != std::string::npos; at = output.find(file, at)) {
    at += file.size();
    output.erase(at, output.find('"', at) - at);
  }
  return output;
}

void ChooseRegions(const std::string& regions) {
  platform::RegistryKey key;
  ASSERT_EQ(platform::RegistryKey::Create(platform::Hive::CurrentUser, u"Software\\Kelo\\Skimmer", &key),
            ERROR_SUCCESS);
  if (regions.empty()) {
    key.DeleteValue(u"Regions");
  } else {
    ASSERT_EQ(key.SetValue(u"Regions", platform::RegValue::String(Strings::FromUtf8(regions))),
              ERROR_SUCCESS);
  }
}

// The labelled pages the configuration was tuned on, and the held-out pages written without
// seeing the rules, whose misses were mended as general rules.
TEST(Corpus, ShippedConfigurationFindsTheNumbersOfEveryKind) {
  IsolatedEnvironment env;
  const std::string config = SourceDir() + "/../../data/skimmerconfig.xml";
  for (const char* folder : {"corpus", "heldout"}) {
    SCOPED_TRACE(folder);
    const std::vector<CorpusPage> pages = LoadCorpus(SourceDir() + "/" + folder);
    ASSERT_FALSE(pages.empty());
    KindScores kinds;
    for (const CorpusPage& page : pages) {
      ChooseRegions(page.region);
      const std::u16string url = u"http://www.example.com/" + Strings::FromUtf8(page.name);
      const BrainResult whole = RunBrain(page.html, page.html.size(), config, url);
      EXPECT_EQ(StripLinks(whole.output, Width::Narrow), page.html) << page.name;
      // Cut into single bytes, the page must come out as it did whole.
      EXPECT_EQ(WithoutFileNames(RunBrain(page.html, 1, config, url).output), WithoutFileNames(whole.output))
          << page.name;
      AddToKinds(page, ScorePage(page, whole.linked), &kinds);
    }
    std::printf("%s:\n", folder);
    for (const auto& [kind, score] : kinds) {
      std::printf("%-12s %4d found, %3d wrong, %3d missed; precision %.3f, recall %.3f\n", kind.c_str(),
                  score.found, score.wrong, score.missed, score.Precision(), score.Recall());
    }
    std::printf("%s", kinds["overall"].details.c_str());
    for (const auto& [kind, score] : kinds) {
      if (kind.rfind("region ", 0) == 0) continue;  // a page of a few numbers each: judged together
      EXPECT_GE(score.Precision(), 0.95) << kind;
      EXPECT_GE(score.Recall(), 0.95) << kind;
    }
  }
}

// Ten digits split by dashes are ISBNs, order and ID numbers far more often than phone
// numbers; a bold or line-broken label in front (which fills a target and so lifts its
// score) must not turn one into a link.
TEST(Corpus, SplitTenDigitIdentifiersGetNoLink) {
  IsolatedEnvironment env;
  const std::string config = SourceDir() + "/../../data/skimmerconfig.xml";
  const struct {
    const char* page;
    std::vector<std::string> linked;
  } kCases[] = {
      {"<body><p>Coordinator<br>Cell: 857-555-0116<br>Application ID: GA-2027-004411<br></p></body>",
       {"857-555-0116"}},
      {"<body><p>Printed edition<br>ISBN 978-0-262-03384-8<br></p></body>", {}},
      {"<body><table><tr><td>Ad ID</td><td>4471-2290-18</td></tr></table></body>", {}},
      {"<body><table><tr><td>Front desk</td><td>5105550170</td></tr></table></body>", {"5105550170"}},
  };
  for (const auto& c : kCases) {
    const BrainResult r = RunBrain(c.page, std::string(c.page).size(), config, u"http://www.example.com/");
    EXPECT_EQ(Join(r.linked), Join(c.linked)) << c.page;
  }
}

}  // namespace
