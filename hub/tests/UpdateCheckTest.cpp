// The hub's update check against a real kelo-service serving packs: the automatic check
// when one is due (and only then, and once), and the interactive check that reports
// through the update dialogs.
#include "hub/CentralHub.h"

#include "core/KeloMessages.h"
#include "core/StringTable.h"
#include "core/Strings.h"
#include "core/UserSettings.h"
#include "platform/folders/KnownFolders.h"
#include "platform/tests/support/EventPump.h"
#include "platform/tests/support/IsolatedEnvironment.h"
#include "queue/tests/support/ServiceProcess.h"
#include "updates/UpdateManager.h"
#include "updates/tests/support/UpdateTestHost.h"

#include <gtest/gtest.h>
#include <atomic>
#include <ctime>
#include <filesystem>

namespace {

using namespace std::chrono_literals;

// Each test gets a program folder holding a copy of centralconfig.xml, a pack folder the service
// serves from, and an update check that is switched on but not yet due.
class UpdateCheckTest : public ::testing::Test {
 protected:
  UpdateCheckTest() : service_(env_.Path("service.db")) {
    KeloMessages::Register();
    std::filesystem::create_directories(env_.Path("app"));
    std::filesystem::create_directories(env_.Path("packs"));
    std::filesystem::copy_file(std::string(KELO_BIN_DIR) + "/centralconfig.xml",
                               env_.Path("app/centralconfig.xml"));
    // The hub takes its configuration from this folder; the destructor resets it to empty for the
    // next test.
    platform::KnownFolders::SetProgramFolderForTesting(env_.Path("app"));
    CUserSettings settings;
    settings.SetShowWizard(false);
    settings.SetCheckForUpdates(true);
    settings.SetLastUpdateCheck(Now());  // not due while the hub starts
  }
  ~UpdateCheckTest() override { platform::KnownFolders::SetProgramFolderForTesting(""); }

  // Seconds since the epoch, the unit the stored last-check time and the interval are compared in.
  static uint64_t Now() { return static_cast<uint64_t>(std::time(nullptr)); }

  void StartService() {
    if (!ServiceProcess::Available()) GTEST_SKIP() << "kelo-service is not built";
    std::string output;
    // The service serves packs from the empty packs folder of this test.
    ASSERT_TRUE(service_.Start(&output, {"--packs", env_.Path("packs")})) << output;
    CUserSettings().SetServer(Strings::FromUtf8(service_.Endpoint()));
  }

  IsolatedEnvironment env_;
  ServiceProcess service_;
};

TEST_F(UpdateCheckTest, AutomaticCheckRunsOnceWhenDueAndNeverOtherwise) {
  StartService();
  CCentralHub hub(nullptr);
  ASSERT_EQ(hub.Startup(), S_OK);
  std::atomic<int> queries{0};
  // The observer counts only QueryUpdates requests, so other requests the hub makes leave the
  // count alone.
  hub.UpdateManager()->SetRequestObserverForTesting([&](CKeloRequest* request) {
    std::u16string command;
    request->GetCommand(&command);
    if (command == u"QueryUpdates") ++queries;
  });
  // Worked cases: an hour since the last check against a two-hour interval is not due; two hours
  // against one hour is due; a last check of 0 is due once checking is on; with checking off
  // nothing runs at all.
  struct Case {
    const char* what;
    bool checkForUpdates;
    uint64_t lastCheck;
    uint64_t interval;
    int expectedQueries;
  } cases[] = {
      {"checked a moment ago", true, Now(), 1209600, 0},
      {"interval not yet passed", true, Now() - 3600, 7200, 0},
      {"switched off", false, 0, 1209600, 0},
      {"never checked", true, 0, 1209600, 1},
      {"interval passed", true, Now() - 7200, 3600, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    queries = 0;
    CUserSettings settings;
    settings.SetCheckForUpdates(c.checkForUpdates);
    settings.SetLastUpdateCheck(c.lastCheck);
    settings.SetUpdateCheckInterval(c.interval);
    // A check that runs must store a last-check time no earlier than this.
    const uint64_t before = Now();
    // Every step of the queue asks whether a check is due; one due time gives one check.
    for (int i = 0; i < 3; ++i) hub.RequestProcessing(-1);
    if (c.expectedQueries > 0) {
      ASSERT_TRUE(PumpEventsUntil([&] { return queries.load() >= 1; }, 20s));
      EXPECT_GE(settings.GetLastUpdateCheck(), before);
    }
    // Three more steps and 300 ms of events give a second check its chance to appear; the count
    // must still match.
    for (int i = 0; i < 3; ++i) hub.RequestProcessing(-1);
    PumpEventsUntil([] { return false; }, 300ms);
    EXPECT_EQ(queries.load(), c.expectedQueries);
    if (c.expectedQueries == 0) {
      // When no check ran, the stored time stays exactly as the case set it.
      EXPECT_EQ(settings.GetLastUpdateCheck(), c.lastCheck);
    }
  }
  hub.Shutdown();
}

TEST_F(UpdateCheckTest, InteractiveCheckReportsThroughTheUpdateDialogs) {
  StartService();
  UpdateTestHost* dialogs = nullptr;
  // The hub builds its update dialogs through this factory during Startup and owns them; the test
  // keeps only a plain pointer to read what they were shown.
  CCentralHub hub(nullptr, [&] {
    auto made = std::make_unique<UpdateTestHost>();
    dialogs = made.get();
    return std::unique_ptr<IUpdateUI>(std::move(made));
  });
  ASSERT_EQ(hub.Startup(), S_OK);
  ASSERT_NE(dialogs, nullptr);
  // With an empty pack folder, the interactive check must report through a message dialog whose
  // title and text are the expected string-table entries.
  ASSERT_EQ(hub.DoUpdateCheck(CUpdateManager::kInteractive), S_OK);
  ASSERT_TRUE(PumpEventsUntil([&] { return !dialogs->Messages().empty(); }, 20s));
  EXPECT_EQ(dialogs->Messages()[0].title, StringTable::Get(192));
  EXPECT_EQ(dialogs->Messages()[0].text, StringTable::Get(189));
  hub.Shutdown();
}

}  // namespace
