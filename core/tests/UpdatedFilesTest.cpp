// Data files an update replaced for this user are read before the ones shipped beside the
// program; nothing else changes where a file is looked for.
#include "core/UpdatedFiles.h"

#include "core/CentralConfig.h"
#include "platform/folders/KnownFolders.h"
#include "platform/tests/support/IsolatedEnvironment.h"

#include <gtest/gtest.h>
#include <filesystem>

namespace {

TEST(UpdatedFiles, PerUserCopyComesBeforeTheShippedFile) {
  IsolatedEnvironment env;
  const std::string shipped = env.Path("app");
  std::filesystem::create_directories(shipped);
  std::filesystem::create_directories(CUpdatedFiles::UserFolder() + "/folder.xml");
  WriteFileText(CUpdatedFiles::UserFolder() + "/skimmerconfig.xml", "updated");
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"skimmerconfig.xml", CUpdatedFiles::UserFolder() + "/skimmerconfig.xml"},
      {"centralconfig.xml", shipped + "/centralconfig.xml"},  // no per-user copy
      {"folder.xml", shipped + "/folder.xml"},                // not a file
      {"/etc/kelo/other.xml", "/etc/kelo/other.xml"},         // absolute names stay
  };
  for (const auto& c : cases) EXPECT_EQ(CUpdatedFiles::Locate(shipped, c.name), c.expected) << c.name;
}

TEST(UpdatedFiles, CentralConfigReadsTheUpdatedVersion) {
  IsolatedEnvironment env;
  platform::KnownFolders::SetProgramFolderForTesting(env.Path("app"));
  std::filesystem::create_directories(env.Path("app"));
  std::filesystem::create_directories(CUpdatedFiles::UserFolder());
  WriteFileText(env.Path("app/centralconfig.xml"),
                "<kelo-centralconfig><version>010000</version></kelo-centralconfig>");
  CCentralConfig config;
  config.Restore();
  EXPECT_EQ(config.GetVersion(), u"010000");
  WriteFileText(CUpdatedFiles::UserFolder() + "/centralconfig.xml",
                "<kelo-centralconfig><version>010203</version></kelo-centralconfig>");
  config.Restore();
  EXPECT_EQ(config.GetVersion(), u"010203");
  platform::KnownFolders::SetProgramFolderForTesting("");
}

}  // namespace
