// Reading update packs: what a pack says, and the damaged packs that are refused whole.
#include "updates/UpdatePack.h"

#include "platform/tests/support/IsolatedEnvironment.h"
#include "updates/tests/support/UpdateFixture.h"

#include <gtest/gtest.h>

namespace {

// The first destination carries dir="app" and the second has none, so the attribute alone decides
// inProgramFolder. The pack has no description element.
TEST(UpdatePack, ReadsEveryPartOfAPack) {
  IsolatedEnvironment env;
  WriteFileText(
      env.Path("p.xml"),
      "<kelo-update-pack><serial>S010203</serial><action>install</action><title>T</title>"
      "<question>Q?</question><file><source>a</source><destination dir=\"app\">x/a.xml</destination></file>"
      "<file><source>b</source><destination>b.xml</destination></file></kelo-update-pack>");
  CUpdatePack pack;
  ASSERT_EQ(pack.Load(env.Path("p.xml")), S_OK);
  EXPECT_EQ(pack.Serial(), u"S010203");
  // The expected kind is the leading letter of the serial "S010203".
  EXPECT_EQ(pack.Kind(), u'S');
  EXPECT_EQ(pack.GetAction(), CUpdatePack::Action::kInstall);
  EXPECT_EQ(pack.Title(), u"T");
  EXPECT_EQ(pack.Description(), u"");  // missing text counts as empty
  EXPECT_EQ(pack.Question(), u"Q?");
  ASSERT_EQ(pack.Files().size(), 2u);
  EXPECT_EQ(pack.Files()[0].destination, u"x/a.xml");
  EXPECT_TRUE(pack.Files()[0].inProgramFolder);
  EXPECT_FALSE(pack.Files()[1].inProgramFolder);
}

TEST(UpdatePack, DamagedPacksAreRefused) {
  IsolatedEnvironment env;
  std::string manyFiles;
  // The <= makes the loop run kMaxFiles + 1 times, one file over the limit. A limit of 3, for
  // example, would write four file elements.
  for (size_t i = 0; i <= CUpdatePack::kMaxFiles; ++i)
    manyFiles += "<file><source>a</source><destination>a</destination></file>";
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"not XML", "not a pack <"},
      {"another document", "<kelo-centralconfig/>"},
      {"no serial", PackXml("", "install", {{"a", "a"}})},
      {"no action", PackXml("S1", "", {{"a", "a"}})},
      {"install without files", PackXml("S1", "install", {})},
      {"download without files", PackXml("B1", "download", {})},
      {"file without source", PackXml("S1", "install", {{"", "a"}})},
      {"install without destination", PackXml("S1", "install", {{"a", ""}})},
      {"too many files",
       "<kelo-update-pack><serial>S1</serial><action>install</action>" + manyFiles + "</kelo-update-pack>"},
  };
  // Every case writes the same path and loads it into a fresh CUpdatePack, so nothing from an
  // earlier load carries over. The streamed text names the case that failed.
  for (const auto& c : cases) {
    WriteFileText(env.Path("p.xml"), c.text);
    CUpdatePack pack;
    EXPECT_EQ(pack.Load(env.Path("p.xml")), HRESULT_FROM_WIN32(ERROR_INVALID_DATA)) << c.what;
  }
  // A file that does not exist must give the same ERROR_INVALID_DATA as a damaged one, not a
  // file-not-found code.
  CUpdatePack missing;
  EXPECT_EQ(missing.Load(env.Path("none.xml")), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
}

}  // namespace
