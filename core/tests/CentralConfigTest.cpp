/*
 * Checks that CCentralConfig reads a version, a list of regions and a list of hot tips from an XML
 * file in the program folder. Elements keep their document order and attributes keep their written
 * order. A missing or broken file resets everything to its defaults. The fixture points the
 * program folder at an isolated directory before each test and clears it afterwards, so Restore
 * sees only what WriteConfig put there. The last test loads the file shipped in the build's binary
 * folder instead.
 */
#include "core/CentralConfig.h"

#include "core/UserSettings.h"
#include "platform/folders/KnownFolders.h"
#include "platform/tests/support/IsolatedEnvironment.h"

#include <gtest/gtest.h>

namespace {

class CentralConfigTest : public ::testing::Test {
 protected:
  // Redirects the program folder to the isolated root before any Restore call. The destructor
  // clears the redirection so that later code falls back to the real folder.
  CentralConfigTest() { platform::KnownFolders::SetProgramFolderForTesting(env_.Root()); }
  ~CentralConfigTest() override { platform::KnownFolders::SetProgramFolderForTesting(""); }
  // Writes the given text under the isolated root. The default name is the file Restore reads when
  // no other file is set.
  void WriteConfig(const std::string& xml, const std::string& name = "centralconfig.xml") {
    WriteFileText(env_.Path(name), xml);
  }
  IsolatedEnvironment env_;
  CCentralConfig config_;
};

TEST_F(CentralConfigTest, ReadsVersionRegionsAndTipsInOrder) {
  WriteConfig(R"(<kelo-centralconfig>
    <version>010203</version>
    <regions>
      <region code="de" name="Germany" example="0151 23456789"/>
      <comment-like note="skipped"/>
      <region/>
      <region code="us" name="United States" example="(212) 555-0123"/>
    </regions>
    <hottips><hottip text="one"/><hottip text="two"/><hottip text="three"/></hottips>
  </kelo-centralconfig>)");
  // Only region elements count. The foreign element is skipped, but the attribute-less region
  // still takes index 1, which puts the US region at index 2.
  ASSERT_EQ(config_.Restore(), S_OK);
  EXPECT_EQ(config_.GetVersion(), u"010203");
  ASSERT_EQ(config_.GetRegionCount(), 3);
  EXPECT_EQ(config_.GetRegionValue(0, u"code"), u"de");
  EXPECT_EQ(config_.GetRegion(0)->GetFieldName(2), std::u16string(u"example"));  // attribute order
  EXPECT_EQ(config_.GetRegion(1)->GetFieldCount(), 0);                           // no attributes
  EXPECT_EQ(config_.GetRegionValue(2, u"name"), u"United States");
  EXPECT_EQ(config_.GetRegionValue(2, u"missing"), u"");
  // One index past the last region yields a null pointer rather than a failure.
  EXPECT_EQ(config_.GetRegion(3), nullptr);
  ASSERT_EQ(config_.GetHotTipCount(), 3);
  EXPECT_EQ(config_.GetHotTipValue(2, u"text"), u"three");
  EXPECT_EQ(config_.GetHotTipValue(7, u"text"), u"");  // the file shrank below the stored index
}

TEST_F(CentralConfigTest, ABadOrMissingFileLeavesItEmpty) {
  const struct {
    const char* what;
    std::string xml;
    bool write;
  } cases[] = {
      {"missing", "", false},
      {"not xml", "<kelo-centralconfig><version>01", true},
      {"empty", "", true},
      {"binary", std::string("\0\xff\xfe<", 4), true},
  };
  for (const auto& c : cases) {
    // Each case first loads a good file, so the checks below prove that a failed Restore also
    // discards what the earlier call read.
    WriteConfig("<kelo-centralconfig><version>010000</version><hottips><hottip text='t'/></hottips></kelo-centralconfig>");
    ASSERT_EQ(config_.Restore(), S_OK);
    // The file is deleted first so that the missing case finds nothing. The other cases then write
    // their own bytes in its place.
    std::remove(env_.Path("centralconfig.xml").c_str());
    if (c.write) WriteConfig(c.xml);
    EXPECT_TRUE(FAILED(config_.Restore())) << c.what;
    // The version falls back to 000000 and both lists come back empty.
    EXPECT_EQ(config_.GetVersion(), u"000000") << c.what;
    EXPECT_EQ(config_.GetHotTipCount(), 0) << c.what;
    EXPECT_EQ(config_.GetRegionCount(), 0) << c.what;
  }
  // Well-formed but of another shape: nothing found, nothing failed.
  WriteConfig("<other><version>999999</version></other>");
  EXPECT_EQ(config_.Restore(), S_OK);
  EXPECT_EQ(config_.GetVersion(), u"000000");
}

TEST_F(CentralConfigTest, TheConfigFileSettingNamesAnotherFile) {
  WriteConfig("<kelo-centralconfig><version>020000</version></kelo-centralconfig>", "other.xml");
  // The setting names a file that is looked up in the program folder, which the fixture set to the
  // root where WriteConfig placed it.
  CUserSettings().SetConfigFile(u"other.xml");
  ASSERT_EQ(config_.Restore(), S_OK);
  EXPECT_EQ(config_.GetVersion(), u"020000");
}

TEST(CentralConfigHotTips, RotationWrapsAndStaysWithoutTips) {
  const struct {
    DWORD current;
    int count;
    DWORD next;
  } cases[] = {{2, 3, 0}, {0, 3, 1}, {5, 3, 0}, {0, 1, 0}, {4, 0, 4}};
  // Index 2 of 3 wraps to 0, and an index already past the end restarts at 0. With no tips the
  // index is returned unchanged: 4 stays 4.
  for (const auto& c : cases) EXPECT_EQ(CCentralConfig::NextHotTipIndex(c.current, c.count), c.next);
}

TEST(CentralConfigShipped, TheProgramsOwnFileIsComplete) {
  IsolatedEnvironment env;
  // Reads the real file from the build's binary folder instead of the isolated root. The
  // redirection is cleared once Restore has succeeded.
  platform::KnownFolders::SetProgramFolderForTesting(KELO_BIN_DIR);
  CCentralConfig config;
  ASSERT_EQ(config.Restore(), S_OK);
  platform::KnownFolders::SetProgramFolderForTesting("");
  EXPECT_EQ(config.GetVersion(), u"010000");
  ASSERT_GE(config.GetRegionCount(), 10);
  for (int i = 0; i < config.GetRegionCount(); ++i) {
    EXPECT_FALSE(config.GetRegionValue(i, u"code").empty()) << i;
    EXPECT_FALSE(config.GetRegionValue(i, u"name").empty()) << i;
    EXPECT_FALSE(config.GetRegionValue(i, u"example").empty()) << i;
  }
  EXPECT_EQ(config.GetRegionValue(0, u"code"), u"us");  // the default region comes first
  ASSERT_GE(config.GetHotTipCount(), 10);
  for (int i = 0; i < config.GetHotTipCount(); ++i) EXPECT_FALSE(config.GetHotTipValue(i, u"text").empty()) << i;
}

}  // namespace
