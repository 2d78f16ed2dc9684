// The update check of the manager against a real kelo-service serving packs from a folder,
// installing into a program folder copied into the test's own folder.
#include "core/CentralConfig.h"
#include "core/StringTable.h"
#include "core/UpdatedFiles.h"
#include "updates/UpdateRecords.h"
#include "updates/tests/support/UpdateFixture.h"

#include <sys/mount.h>
#include <cerrno>
#include <cstring>
#include <iostream>

#include <sys/stat.h>
#include <csignal>
#include <cstdlib>

namespace {

using Kind = UpdateMessageKind;

// A central config carrying only a version; the signature version read back later comes from this
// field.
std::string Config(const std::string& version) {
  return "<?xml version=\"1.0\"?><kelo-centralconfig><version>" + version + "</version></kelo-centralconfig>";
}

// True when some shown message has this kind and the title and text of these string-table ids. The
// ids are the ones CUpdateSequence uses: 192 for the complete title, 189 up to date, 187
// installed, 190 addresses opened, 191 error title and 188 server error.
bool Shows(const std::vector<UpdateTestHost::Shown>& messages, Kind kind, int titleId, int textId) {
  for (const auto& m : messages) {
    if (m.kind == kind && m.title == StringTable::Get(titleId) && m.text == StringTable::Get(textId))
      return true;
  }
  return false;
}

class UpdateManagerTest : public UpdateFixture {};

// The folder mounted read-only onto itself for the test's time: what a packaged installation
// under /usr is to its user, and what stops even root from writing.
class ReadOnlyMount {
 public:
  // A bind mount of the folder onto itself, then a remount of that bind as read-only; the
  // read-only flag only takes effect in the second, remount call. Either step can fail without
  // privileges, and the error text is kept for the skip message.
  explicit ReadOnlyMount(std::string folder) : folder_(std::move(folder)) {
    if (mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
    if (mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      error_ = std::strerror(errno);
    }
  }
  // mounted_ is set once the bind succeeds, so the bind is detached even when the read-only
  // remount failed; MNT_DETACH lets it go even if something still uses it.
  ~ReadOnlyMount() {
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
  }
  bool IsReadOnly() const { return mounted_ && error_.empty(); }
  const std::string& Error() const { return error_; }

 private:
  std::string folder_;
  bool mounted_ = false;
  std::string error_;
};

// Links found by the page analysis (skimmer-filter, a real process) in a page with a number.
int LinksInPage(const std::string& folder) {
  const std::string page = folder + "/page.html";
  WriteFileText(page, "<html><body><p>Call us at (212) 555-0123 today.</p></body></html>");
  std::string output;
  const std::string command = "'" + std::string(KELO_BIN_DIR) + "/skimmer-filter' < '" + page + "'";
  if (ChildProcess::Run("/bin/sh", {"-c", command}, std::chrono::seconds(30), &output) != 0) return -1;
  int links = 0;
  for (size_t at = output.find("kelo://send?"); at != std::string::npos;
       at = output.find("kelo://send?", at + 1)) {
    ++links;
  }
  return links;
}

// With no packs the check sends only QueryUpdates and ends up to date. Status(askTextId_) is the
// first status a check shows, so 173 pins the text the manager passes for its first step.
TEST_F(UpdateManagerTest, NoUpdatesSaysUpToDateAndSendsOnlyTheQuery) {
  StartService();
  UpdateTestHost host;
  const auto commands = RunCheck(&host);
  EXPECT_EQ(commands, std::vector<std::string>{"QueryUpdates"});
  EXPECT_EQ(host.Ended(), true);
  EXPECT_TRUE(Shows(host.Messages(), Kind::kInformation, 192, 189));
  EXPECT_EQ(host.Statuses().front(), StringTable::Get(173));
}

// Silent mode suppresses every status and message, while the time of the check is still stored
// over the reset value 0.
TEST_F(UpdateManagerTest, SilentCheckShowsNothingAndRecordsItsTime) {
  StartService();
  CUserSettings().SetLastUpdateCheck(0);
  UpdateTestHost host;
  RunCheck(&host, CUpdateManager::kSilent);
  EXPECT_TRUE(host.Messages().empty());
  EXPECT_TRUE(host.Statuses().empty());
  EXPECT_GT(CUserSettings().GetLastUpdateCheck(), 0u);
}

// The host would answer No, so an empty question list shows that the signature pack skipped the
// question. The commands show the order: query, pack, then the pack's one file. The installed
// config's version is then read as the signature version.
TEST_F(UpdateManagerTest, SignaturePackInstallsWithoutAQuestionAndIsReadNext) {
  StartService();
  AddFile("sig-central.xml", Config("010203"));
  AddPack("s.xml", PackXml("S999999", "install", {{"sig-central.xml", "centralconfig.xml"}}));
  UpdateTestHost host(UpdateAnswer::kNo);  // a question would refuse it
  const auto commands = RunCheck(&host);
  EXPECT_EQ(commands,
            (std::vector<std::string>{"QueryUpdates", "DownloadFile:s.xml", "DownloadFile:sig-central.xml"}));
  EXPECT_TRUE(host.Questions().empty());
  EXPECT_TRUE(Shows(host.Messages(), Kind::kInformation, 192, 187));
  EXPECT_EQ(ReadFileText(app_ + "/centralconfig.xml"), Config("010203"));
  EXPECT_EQ(CUpdateRecords::SignaturesVersion(), u"010203");
  EXPECT_EQ(CUserSettings().GetInstalledUpdates(), u"S999999");
}

TEST_F(UpdateManagerTest, ProgramPackAsksAndRecordsTheAnswer) {
  StartService();
  AddFile("program.bin", "new program");
  AddPack("b.xml", PackXml("B999999", "install", {{"program.bin", "program.bin"}}));
  struct Case {
    UpdateAnswer answer;
    bool installed;
    std::u16string installedList;
    std::u16string rejectedList;
  } cases[] = {
      {UpdateAnswer::kLater, false, u"", u""},
      {UpdateAnswer::kNo, false, u"", u"B999999"},
      {UpdateAnswer::kProceed, true, u"B999999", u""},
  };
  // Both lists are emptied before each answer; otherwise the serial settled by an earlier case
  // would be skipped before any question. Later records nothing, No records a rejection, and only
  // Proceed installs.
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    CUserSettings settings;
    settings.SetInstalledUpdates(u"");
    settings.SetRejectedUpdates(u"");
    UpdateTestHost host(c.answer);
    RunCheck(&host);
    ASSERT_EQ(host.Questions().size(), 1u);
    EXPECT_EQ(host.Questions()[0].title, u"Title");
    EXPECT_EQ(host.Questions()[0].question, u"Install it?");
    EXPECT_EQ(FileExists(app_ + "/program.bin"), c.installed);
    EXPECT_EQ(settings.GetInstalledUpdates(), c.installedList);
    EXPECT_EQ(settings.GetRejectedUpdates(), c.rejectedList);
  }
  // A refused pack is not put to the user again; the service hears that something was refused.
  CUserSettings settings;
  settings.SetInstalledUpdates(u"");
  settings.SetRejectedUpdates(u"B999999");
  // With the serial rejected the pack is skipped and nothing is acted on, so the check ends with
  // the up-to-date message.
  UpdateTestHost again;
  RunCheck(&again);
  EXPECT_TRUE(again.Questions().empty());
  EXPECT_TRUE(Shows(again.Messages(), Kind::kInformation, 192, 189));
}

// A message pack is shown with its own title and text and no file is fetched for it. Its serial is
// recorded as installed, so the second check sees it as settled and shows only the up-to-date
// text.
TEST_F(UpdateManagerTest, MessagePackIsShownOnceAndFetchesNothingMore) {
  StartService();
  AddPack("m.xml", PackXml("M000001", "message", {}, "News", "Something happened"));
  UpdateTestHost host;
  const auto commands = RunCheck(&host);
  EXPECT_EQ(commands, (std::vector<std::string>{"QueryUpdates", "DownloadFile:m.xml"}));
  const auto messages = host.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].title, u"News");
  EXPECT_EQ(messages[0].text, u"Something happened");
  UpdateTestHost again;
  RunCheck(&again);
  ASSERT_EQ(again.Messages().size(), 1u);
  EXPECT_EQ(again.Messages()[0].text, StringTable::Get(189));
}

TEST_F(UpdateManagerTest, DownloadPackOpensOnlyWebAddresses) {
  StartService();
  const std::string opened = env_.Path("opened.txt");
  const std::string opener = env_.Path("opener.sh");
  WriteFileText(opener, "#!/bin/sh\necho \"$1\" >> '" + opened + "'\n");
  chmod(opener.c_str(), 0755);
  setenv("KELO_URL_OPENER", opener.c_str(), 1);
  AddPack("d.xml", PackXml("B999999", "download",
                           {{"file:///etc/passwd", "x"},
                            {"ftp://127.0.0.1/x", "x"},
                            {"kelo://send?x", "x"},
                            {"HTTP://127.0.0.1/get", "x"}}));
  UpdateTestHost host;
  RunCheck(&host);
  EXPECT_TRUE(Shows(host.Messages(), Kind::kInformation, 192, 190));
  ASSERT_TRUE(WaitUntil([&] { return FileExists(opened); }, std::chrono::seconds(20)));
  // The opener runs detached: give a wrongly opened address time to show up too.
  WaitUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(ReadFileText(opened), "HTTP://127.0.0.1/get\n");
}

// The second destination is a folder with something inside, so its move fails. Files move in
// order, so one.txt is in place, three.txt is never moved, and the serial stays unrecorded.
TEST_F(UpdateManagerTest, FailedMoveStopsAtThatFileAndKeepsEarlierOnes) {
  StartService();
  AddFile("one", "1");
  AddFile("two", "2");
  AddFile("three", "3");
  std::filesystem::create_directories(app_ + "/blocked/inside");  // a file cannot replace it
  AddPack("s.xml",
          PackXml("S999999", "install", {{"one", "one.txt"}, {"two", "blocked"}, {"three", "three.txt"}}));
  UpdateTestHost host;
  RunCheck(&host);
  EXPECT_EQ(host.Ended(), false);
  EXPECT_TRUE(Shows(host.Messages(), Kind::kError, 191, 188));
  EXPECT_EQ(ReadFileText(app_ + "/one.txt"), "1");
  EXPECT_FALSE(FileExists(app_ + "/three.txt"));
  EXPECT_TRUE(std::filesystem::is_directory(app_ + "/blocked"));
  EXPECT_EQ(CUserSettings().GetInstalledUpdates(), u"");
}

// A destination climbing out of the program folder is refused by the installer, which fails the
// whole check; the file beside the folder keeps its text.
TEST_F(UpdateManagerTest, DestinationOutsideTheProgramFolderIsRefused) {
  StartService();
  AddFile("evil", "overwritten");
  WriteFileText(env_.Path("victim.txt"), "mine");
  AddPack("s.xml", PackXml("S999999", "install", {{"evil", "../victim.txt"}}));
  UpdateTestHost host;
  RunCheck(&host);
  EXPECT_EQ(host.Ended(), false);
  EXPECT_TRUE(Shows(host.Messages(), Kind::kError, 191, 188));
  EXPECT_EQ(ReadFileText(env_.Path("victim.txt")), "mine");
  EXPECT_EQ(CUserSettings().GetInstalledUpdates(), u"");
}

// Packs that are not XML or lack a serial the service does not list at all; UpdatePackTest
// covers them.
TEST_F(UpdateManagerTest, BadPacksFailTheCheckAndInstallNothing) {
  StartService();
  AddFile("sig", Config("020000"));
  struct Case {
    const char* what;
    std::string pack;
  } cases[] = {
      {"no action", PackXml("S999999", "", {{"sig", "centralconfig.xml"}})},
      {"no files", PackXml("S999999", "install", {})},
      {"file the service lacks", PackXml("S999999", "install", {{"missing", "centralconfig.xml"}})},
  };
  // The shipped config is read once so that each case can check it stayed unchanged; each case
  // replaces s.xml with a new pack under the same name.
  const std::string shipped = ReadFileText(app_ + "/centralconfig.xml");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AddPack("s.xml", c.pack);
    UpdateTestHost host;
    RunCheck(&host);
    EXPECT_EQ(host.Ended(), false);
    EXPECT_TRUE(Shows(host.Messages(), Kind::kError, 191, 188));
    EXPECT_EQ(ReadFileText(app_ + "/centralconfig.xml"), shipped);
    EXPECT_EQ(CUserSettings().GetInstalledUpdates(), u"");
  }
}

// The hook kills the service as the second file is requested, so that download never arrives.
// Files move only after all are downloaded, so neither destination exists, and the first download
// is deleted, leaving the downloads cache empty.
TEST_F(UpdateManagerTest, ServiceGoneInTheMiddleLeavesNothingHalfInstalled) {
  StartService();
  AddFile("one", "1");
  AddFile("two", "2");
  AddPack("s.xml", PackXml("S999999", "install", {{"one", "one.txt"}, {"two", "two.txt"}}));
  UpdateTestHost host;
  RunCheck(&host, CUpdateManager::kInteractive, [&](const std::string& command) {
    if (command == "DownloadFile:two") {
      service_.Server().Kill(SIGKILL);
      service_.Server().Wait(std::chrono::seconds(10));
    }
  });
  EXPECT_EQ(host.Ended(), false);
  EXPECT_FALSE(FileExists(app_ + "/one.txt"));
  EXPECT_FALSE(FileExists(app_ + "/two.txt"));
  std::error_code error;
  EXPECT_TRUE(std::filesystem::is_empty(platform::KnownFolders::CacheDownloads(), error));
  EXPECT_EQ(CUserSettings().GetInstalledUpdates(), u"");
}

// Skipped unless the program folder can really be made read-only. The host would answer No, yet no
// question appears: the program pack becomes a message with the package-manager hint, and the
// signature pack installs without a question into the per-user folder.
TEST_F(UpdateManagerTest, ReadOnlyProgramFolderTakesThePerUserFolderAndLeavesTheProgramToThePackageManager) {
  StartService();
  ReadOnlyMount readOnly(app_);
  if (!readOnly.IsReadOnly())
    GTEST_SKIP() << "cannot mount the program folder read-only: " << readOnly.Error();
  const std::string noTargets =
      "<kelo-skimmerconfig><version>020000</version><targets/></kelo-skimmerconfig>";
  AddFile("sig-central.xml", Config("020000"));
  AddFile("sig-skimmer.xml", noTargets);
  AddFile("program.bin", "new program");
  AddPack("b.xml", PackXml("B999999", "install", {{"program.bin", "program.bin"}}, "Kelo Swoop 9", "Faster"));
  AddPack("s.xml",
          PackXml("S999999", "install",
                  {{"sig-central.xml", "centralconfig.xml"}, {"sig-skimmer.xml", "skimmerconfig.xml"}}));
  // When skimmer-filter is built, the page is analysed before and after the check: links are found
  // with the shipped signatures, and none once the per-user skimmer config with no targets is in
  // place.
  const bool analysisBuilt = access((std::string(KELO_BIN_DIR) + "/skimmer-filter").c_str(), X_OK) == 0;
  if (analysisBuilt) {
    EXPECT_GT(LinksInPage(env_.Root()), 0);
  }

  UpdateTestHost host(UpdateAnswer::kNo);
  RunCheck(&host);
  EXPECT_TRUE(host.Questions().empty());
  const auto messages = host.Messages();
  // One message for the program pack, then the installed message that ends the check after the
  // signature pack.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].title, u"Kelo Swoop 9");
  EXPECT_NE(messages[0].text.find(u"Faster"), std::u16string::npos);
  EXPECT_NE(messages[0].text.find(u"package manager"), std::u16string::npos);
  EXPECT_EQ(messages[1].text, StringTable::Get(187));
  EXPECT_FALSE(FileExists(app_ + "/program.bin"));
  EXPECT_EQ(ReadFileText(CUpdatedFiles::UserFolder() + "/centralconfig.xml"), Config("020000"));
  EXPECT_EQ(ReadFileText(CUpdatedFiles::UserFolder() + "/skimmerconfig.xml"), noTargets);
  EXPECT_EQ(CUpdateRecords::SignaturesVersion(), u"020000");  // the per-user file comes first
  EXPECT_EQ(CUserSettings().GetInstalledUpdates(), u"S999999");
  if (analysisBuilt) {
    EXPECT_EQ(LinksInPage(env_.Root()), 0);  // the next page sees the new signatures
  } else {
    std::cout << "skimmer-filter is not built: the page analysis part is left out\n";
  }
}

}  // namespace
