// Moving update files into place: destinations that stay inside their folder land there,
// every other one is refused before anything is written, and links are never followed out.
#include "updates/UpdateInstaller.h"

#include "core/Strings.h"
#include "platform/tests/support/IsolatedEnvironment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

// Each test gets its own environment with app as the program folder, user as the per-user folder,
// and an outside folder that no install may touch.
class UpdateInstallerTest : public ::testing::Test {
 protected:
  UpdateInstallerTest() : installer_(env_.Path("app"), env_.Path("user")) {
    fs::create_directories(env_.Path("app"));
    fs::create_directories(env_.Path("outside"));
  }
  // A downloaded file, as the protocol leaves it.
  std::string Download(const std::string& text) {
    // The counter gives every download its own name: download-1, download-2 and so on.
    const std::string path = env_.Path("download-" + std::to_string(++downloads_));
    WriteFileText(path, text);
    return path;
  }

  // env_ is declared before installer_, so it already exists when the initializer of installer_
  // calls env_.Path.
  IsolatedEnvironment env_;
  CUpdateInstaller installer_;
  int downloads_ = 0;
};

// Backslashes count as separators and a .. that stays inside resolves, so sub/../back.xml lands at
// app/back.xml; inProgramFolder false sends the file to the user folder. The source is gone
// afterwards, so the file was moved rather than copied.
TEST_F(UpdateInstallerTest, DestinationsLandInsideTheirFolder) {
  struct Case {
    std::u16string destination;
    bool inProgramFolder;
    std::string expected;
  } cases[] = {
      {u"skimmerconfig.xml", true, "app/skimmerconfig.xml"},
      {u"sub\\deeper\\file.xml", true, "app/sub/deeper/file.xml"},
      {u"sub/../back.xml", true, "app/back.xml"},
      {u"centralconfig.xml", false, "user/centralconfig.xml"},
  };
  for (const auto& c : cases) {
    const std::string source = Download("new");
    ASSERT_EQ(installer_.Install(source, c.destination, c.inProgramFolder), S_OK) << c.expected;
    EXPECT_EQ(ReadFileText(env_.Path(c.expected)), "new") << c.expected;
    EXPECT_FALSE(FileExists(source)) << c.expected;
  }
}

TEST_F(UpdateInstallerTest, DestinationsLeavingTheFolderAreRefusedAndNothingIsWritten) {
  WriteFileText(env_.Path("outside/victim"), "mine");
  // escape is an absolute link out of app. sneaky is relative and climbs out through a real
  // folder: app/real/.. is app, and one more .. is the environment root.
  fs::create_directory_symlink(env_.Path("outside"), env_.Path("app/escape"));
  fs::create_directories(env_.Path("app/real"));
  fs::create_directory_symlink("real/../../outside", env_.Path("app/sneaky"));
  struct Case {
    std::u16string destination;
    HRESULT expected;
  } cases[] = {
      {u"../outside/victim", HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
      {u"a/../../outside/victim", HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
      {u"..\\outside\\victim", HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
      {u"/tmp/victim", HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
      {u"C:\\Windows\\victim", HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
      {u"escape/victim", HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
      {u"sneaky/victim", HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
      {u"", HRESULT_FROM_WIN32(ERROR_INVALID_NAME)},
      {u"folder/", HRESULT_FROM_WIN32(ERROR_INVALID_NAME)},
  };
  for (const auto& c : cases) {
    const std::string source = Download("evil");
    EXPECT_EQ(installer_.Install(source, c.destination, true), c.expected) << Strings::ToUtf8(c.destination);
    // A refused install leaves the download where it was.
    EXPECT_EQ(ReadFileText(source), "evil");  // still there, nothing moved
  }
  EXPECT_EQ(ReadFileText(env_.Path("outside/victim")), "mine");
  // outside still holds only victim, so no refused case created a file there.
  EXPECT_EQ(std::distance(fs::directory_iterator(env_.Path("outside")), fs::directory_iterator()), 1);
  std::string path;
  // ResolveDestination refuses the same destinations as Install.
  EXPECT_EQ(installer_.ResolveDestination(u"../x", true, &path), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
}

// A link to a folder inside app is followed to app/data. A link in the last position is replaced
// by a regular file instead of written through, so the outside file keeps its text.
TEST_F(UpdateInstallerTest, LinksStayingInsideAreFollowedAndALinkAtTheEndIsReplaced) {
  fs::create_directories(env_.Path("app/data"));
  fs::create_directory_symlink("data", env_.Path("app/alias"));
  ASSERT_EQ(installer_.Install(Download("via link"), u"alias/file", true), S_OK);
  EXPECT_EQ(ReadFileText(env_.Path("app/data/file")), "via link");

  WriteFileText(env_.Path("outside/victim"), "mine");
  fs::create_symlink(env_.Path("outside/victim"), env_.Path("app/target.xml"));
  ASSERT_EQ(installer_.Install(Download("replaced"), u"target.xml", true), S_OK);
  EXPECT_FALSE(fs::is_symlink(env_.Path("app/target.xml")));
  EXPECT_EQ(ReadFileText(env_.Path("app/target.xml")), "replaced");
  EXPECT_EQ(ReadFileText(env_.Path("outside/victim")), "mine");
}

TEST_F(UpdateInstallerTest, ReplacesAcrossFileSystemsWithoutLeavingATemporaryFile) {
  // /dev/shm is a file system of its own on most machines: the rename fails there and the copy runs.
  struct stat shm, here;
  // Skipped when /dev/shm is missing or shares a device with the environment.
  if (stat("/dev/shm", &shm) != 0 || stat(env_.Root().c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "no second file system to download into";
  }
  WriteFileText(env_.Path("app/skimmerconfig.xml"), "old");
  // The process id keeps the name apart from other runs on the same machine.
  const std::string source = "/dev/shm/kelo-update-test-" + std::to_string(getpid());
  WriteFileText(source, "from another file system");
  ASSERT_EQ(installer_.Install(source, u"skimmerconfig.xml", true), S_OK);
  EXPECT_EQ(ReadFileText(env_.Path("app/skimmerconfig.xml")), "from another file system");
  EXPECT_FALSE(FileExists(source));
  // Only the installed file may be a regular file in app; a leftover temporary copy would make
  // this 2.
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(env_.Path("app")))
    entries += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 1);
}

// An older copy in the user folder is removed once the program folder gets the file.
TEST_F(UpdateInstallerTest, InstallingBesideTheProgramRemovesAnOlderPerUserCopy) {
  WriteFileText(env_.Path("user/skimmerconfig.xml"), "from a read-only time");
  ASSERT_EQ(installer_.Install(Download("new"), u"skimmerconfig.xml", true), S_OK);
  EXPECT_FALSE(FileExists(env_.Path("user/skimmerconfig.xml")));
  EXPECT_EQ(ReadFileText(env_.Path("app/skimmerconfig.xml")), "new");
}

// A missing download fails before anything is created at the destination.
TEST_F(UpdateInstallerTest, MissingDownloadFailsWithFileNotFound) {
  EXPECT_EQ(installer_.Install(env_.Path("gone"), u"file", true), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(FileExists(env_.Path("app/file")));
}

}  // namespace
