// What the check reports to the service and remembers of the packs it has seen.
#include "updates/UpdateRecords.h"

#include "KeloVersion.h"
#include "core/Strings.h"
#include "core/UserSettings.h"
#include "platform/folders/KnownFolders.h"
#include "platform/tests/support/IsolatedEnvironment.h"

#include <gtest/gtest.h>

namespace {

// Replace must keep at most one serial per leading letter. The new serial takes the place of one
// of its own kind and keeps the order of the others. Empty entries are dropped, and a list holding
// two serials of one kind shrinks to the new one alone.
TEST(UpdateRecords, KeepsOneSerialOfEachKind) {
  struct Case {
    std::u16string list;
    std::u16string serial;
    std::u16string expected;
  } cases[] = {
      {u"", u"S000002", u"S000002"},
      {u"B030100", u"S000002", u"B030100,S000002"},
      {u"B030100,S000001", u"S000002", u"B030100,S000002"},
      {u"S000001,B030100", u"B030200", u"S000001,B030200"},
      {u"S000001,S000003", u"S000004", u"S000004"},  // a damaged list heals
      {u",,S000001,", u"M1", u"S000001,M1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CUpdateRecords::Replace(c.list, c.serial), c.expected);
  }
  EXPECT_TRUE(CUpdateRecords::Contains(u"B030100,S000002", u"S000002"));
  // Contains compares whole comma-separated entries, so "S0000021" does not match "S000002".
  EXPECT_FALSE(CUpdateRecords::Contains(u"B030100,S0000021", u"S000002"));
}

TEST(UpdateRecords, ReportsVersionsAndWhetherAnythingWasRejected) {
  IsolatedEnvironment env;
  const std::u16string version = CUpdateRecords::ProgramVersion();
  // The version has six characters and starts with the major version padded to two digits; major
  // 3, for example, gives "03".
  ASSERT_EQ(version.size(), 6u);
  EXPECT_EQ(version.substr(0, 2),
            (KELO_VERSION_MAJOR < 10 ? u"0" : u"") + Strings::FromInt(KELO_VERSION_MAJOR));
  // No configuration file beside the (test) program: the signatures are "000000".
  platform::KnownFolders::SetProgramFolderForTesting(env.Root());
  EXPECT_EQ(CUpdateRecords::InstalledArgument(), u"B" + version + u",S000000");
  // The override is cleared before the rejected-update checks, so those run against the normal
  // program folder.
  platform::KnownFolders::SetProgramFolderForTesting("");
  EXPECT_EQ(CUpdateRecords::RejectedArgument(), u"");
  // Recording one rejected serial turns RejectedArgument from "" into "x". After that IsSettled
  // holds for that serial and not for its neighbour B999998.
  ASSERT_EQ(CUpdateRecords::RecordRejected(u"B999999"), S_OK);
  EXPECT_EQ(CUpdateRecords::RejectedArgument(), u"x");
  EXPECT_TRUE(CUpdateRecords::IsSettled(u"B999999"));
  EXPECT_FALSE(CUpdateRecords::IsSettled(u"B999998"));
}

}  // namespace
