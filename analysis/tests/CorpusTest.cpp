// The shipped configuration on labelled pages: every true North American number must get
// a link and nothing else may.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/tests/support/IsolatedEnvironment.h"
#include "support/BrainRun.h"

using namespace analysis_test;

namespace {

// From the build's definition rather than __FILE__, which a compiler cache may make relative.
std::string SourceDir() { return KELO_SOURCE_DIR "/analysis/tests"; }

TEST(Corpus, ShippedConfigurationFindsNorthAmericanNumbers) {
  IsolatedEnvironment env;
  const std::string config = SourceDir() + "/../../data/skimmerconfig.xml";
  int truePositives = 0;
  int falsePositives = 0;
  int falseNegatives = 0;
  std::string misses;
  for (const auto& entry : std::filesystem::directory_iterator(SourceDir() + "/corpus")) {
    if (entry.path().extension() != ".html") continue;
    std::ifstream pageFile(entry.path(), std::ios::binary);
    std::stringstream page;
    page << pageFile.rdbuf();
    std::multiset<std::string> expected;
    std::ifstream labels(std::filesystem::path(entry.path()).replace_extension(".txt"));
    for (std::string line; std::getline(labels, line);) {
      if (!line.empty() && line[0] != '#') expected.insert(line);
    }
    for (size_t piece : {page.str().size(), size_t{1}}) {
      const BrainResult r =
          RunBrain(page.str(), piece, config,
                   u"http://www.example.com/" + Strings::FromUtf8(entry.path().filename().string()));
      EXPECT_EQ(StripLinks(r.output, Width::Narrow), page.str()) << entry.path();
      if (piece == 1) continue;
      std::multiset<std::string> left = expected;
      for (const std::string& found : r.linked) {
        const auto it = left.find(found);
        if (it != left.end()) {
          ++truePositives;
          left.erase(it);
        } else {
          ++falsePositives;
          misses += "  linked but not a number: " + found + " (" + entry.path().filename().string() + ")\n";
        }
      }
      for (const std::string& missed : left) {
        ++falseNegatives;
        misses += "  not linked: " + missed + " (" + entry.path().filename().string() + ")\n";
      }
    }
  }
  const double precision = truePositives / std::max(1.0, double(truePositives + falsePositives));
  const double recall = truePositives / std::max(1.0, double(truePositives + falseNegatives));
  std::printf("corpus: %d found, %d wrong, %d missed; precision %.3f, recall %.3f\n%s", truePositives,
              falsePositives, falseNegatives, precision, recall, misses.c_str());
  EXPECT_GE(precision, 0.95);
  EXPECT_GE(recall, 0.95);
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
