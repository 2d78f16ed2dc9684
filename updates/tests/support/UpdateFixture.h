/*
 * Sets up a program folder holding copies of two configuration files, a packs folder served by a
 * kelo-service process on loopback, and user settings that point at that service. The constructor
 * points the program-folder override at the copy and the destructor clears it again, so code under
 * test reads and writes only inside the test's own folder. StartService must run before anything
 * talks to the service. PackXml writes pack text for the tests. RunCheck drives one CUpdateManager
 * check until the host reports its end, and it records every request sent.
 */
#pragma once
// A program folder copied into the test's own folder, a packs folder served by a real
// kelo-service on loopback, and a way to run one update check of the manager to its end.
#include "core/KeloMessages.h"
#include "core/Strings.h"
#include "core/UserSettings.h"
#include "platform/folders/KnownFolders.h"
#include "platform/tests/support/IsolatedEnvironment.h"
#include "queue/tests/support/ServiceProcess.h"
#include "updates/UpdateManager.h"
#include "updates/tests/support/UpdateTestHost.h"

#include <gtest/gtest.h>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

// inProgramFolder defaults to true, so PackXml adds dir="app" to the destination unless a test
// clears it.
struct PackFile {
  std::string source;
  std::string destination;
  bool inProgramFolder = true;
};

// The text of an update pack.
inline std::string PackXml(const std::string& serial, const std::string& action,
                           const std::vector<PackFile>& files, const std::string& title = "Title",
                           const std::string& description = "Description") {
  // Values go into the text exactly as given, with nothing escaped. An empty argument therefore
  // yields an empty element such as <serial></serial>, which the damaged-pack cases rely on.
  std::string xml = "<kelo-update-pack><serial>" + serial + "</serial><action>" + action +
                    "</action><title>" + title + "</title><description>" + description +
                    "</description><question>Install it?</question>";
  for (const auto& file : files) {
    xml += "<file><source>" + file.source + "</source><destination" +
           (file.inProgramFolder ? " dir=\"app\"" : "") + ">" + file.destination + "</destination></file>";
  }
  return xml + "</kelo-update-pack>";
}

class UpdateFixture : public ::testing::Test {
 protected:
  UpdateFixture() : service_(env_.Path("service.db")) {
    KeloMessages::Register();
    app_ = env_.Path("app");
    packs_ = env_.Path("packs");
    std::filesystem::create_directories(app_);
    std::filesystem::create_directories(packs_);
    // Both configuration files come from KELO_BIN_DIR and go into the fresh app folder, so every
    // test starts with the same program files.
    for (const char* name : {"centralconfig.xml", "skimmerconfig.xml"}) {
      std::filesystem::copy_file(std::string(KELO_BIN_DIR) + "/" + name, app_ + "/" + name);
    }
    // From here on the code under test takes app_ as its program folder. The destructor resets it
    // to "" so that the override does not reach later tests.
    platform::KnownFolders::SetProgramFolderForTesting(app_);
    CUserSettings settings;
    settings.SetInstallSigFiles(true);
  }
  ~UpdateFixture() override { platform::KnownFolders::SetProgramFolderForTesting(""); }

  void StartService() {
    // GTEST_SKIP inside this helper only returns from StartService. Each caller must check
    // IsSkipped itself before it goes on.
    if (!ServiceProcess::Available()) GTEST_SKIP() << "kelo-service is not built";
    std::string output;
    // The service serves the packs folder. On failure its output is printed with the assertion.
    ASSERT_TRUE(service_.Start(&output, {"--packs", packs_})) << output;
    // The server setting is read by the code under test, so it must name this service's endpoint
    // before a check begins.
    CUserSettings().SetServer(Strings::FromUtf8(service_.Endpoint()));
  }
  void AddPack(const std::string& name, const std::string& xml) { WriteFileText(packs_ + "/" + name, xml); }
  void AddFile(const std::string& name, const std::string& text) { WriteFileText(packs_ + "/" + name, text); }

  // Runs one check to its end; the commands sent ("QueryUpdates", "DownloadFile:<file>").
  std::vector<std::string> RunCheck(UpdateTestHost* host, int silent = CUpdateManager::kInteractive,
                                    const std::function<void(const std::string&)>& beforeSend = nullptr) {
    std::vector<std::string> commands;
    std::mutex lock;
    // Returns an empty list when no worker window could be created, so a test sees no commands
    // instead of crashing.
    CUpdateManager* manager = CKeloWorkerWindow<CUpdateManager>::CreateWorkerWindow(true);
    EXPECT_NE(manager, nullptr);
    if (!manager) return commands;
    EXPECT_EQ(manager->Startup(host), S_OK);
    // The observer may run on the check's thread rather than the test's, so commands is only
    // touched under lock. beforeSend sees each entry before it is recorded, which lets a test act
    // at a chosen point in the check.
    manager->SetRequestObserverForTesting([&](CKeloRequest* request) {
      std::u16string command, file;
      request->GetCommand(&command);
      request->GetArgument(u"file", &file);
      // An entry is "QueryUpdates" or, when a file argument is present, for example
      // "DownloadFile:s.xml".
      std::string entry = Strings::ToUtf8(command) + (file.empty() ? "" : ":" + Strings::ToUtf8(file));
      if (beforeSend) beforeSend(entry);
      std::lock_guard<std::mutex> guard(lock);
      commands.push_back(std::move(entry));
    });
    EXPECT_EQ(manager->DoUpdateCheck(silent), S_OK);
    // The check runs on its own; the test waits up to 60 seconds for the host's UpdateCheckEnded
    // before shutting the manager down.
    EXPECT_TRUE(WaitUntil([&] { return host->Ended().has_value(); }, std::chrono::seconds(60)));
    manager->Shutdown();
    CKeloWorkerWindow<CUpdateManager>::DestroyWorkerWindow(manager);
    // The lock is taken again so that no late observer call can change commands while the list is
    // copied out.
    std::lock_guard<std::mutex> guard(lock);
    return commands;
  }

  IsolatedEnvironment env_;
  ServiceProcess service_;
  std::string app_;
  std::string packs_;
};
