// The hub's start, sign-in and shut-down against a real kelo-service on loopback.
#include "hub/CentralHub.h"

#include "core/KeloMessages.h"
#include "core/Strings.h"
#include "core/UserSettings.h"
#include "hub/tests/support/EarlierAnswers.h"
#include "platform/kernel/NamedMutex.h"
#include "plugins/PluginManager.h"
#include "platform/folders/KnownFolders.h"
#include "platform/tests/support/ChildProcess.h"
#include "platform/tests/support/EventPump.h"
#include "platform/tests/support/IsolatedEnvironment.h"
#include "queue/KeloWorkQueue.h"
#include "queue/tests/support/ServiceProcess.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;

// Converts the service's UTF-8 endpoint into the UTF-16 string that the settings take.
std::u16string Wide(const std::string& s) { return Strings::FromUtf8(s); }

class HubLifecycleTest : public ::testing::Test {
 protected:
  // Points the program folder at an empty root so that no outside plugins load, and turns off the
  // first-run wizard and update checks so that a start does only what each test asks.
  HubLifecycleTest() : service_(env_.Path("service.db")) {
    KeloMessages::Register();
    platform::KnownFolders::SetProgramFolderForTesting(env_.Root());  // no plugins there
    CUserSettings settings;
    settings.SetShowWizard(false);
    settings.SetCheckForUpdates(false);
  }
  // Restores the program folder so that later tests in the same process do not inherit the test
  // root.
  ~HubLifecycleTest() override { platform::KnownFolders::SetProgramFolderForTesting(""); }

  void StartService() {
    // Tests that need the service are skipped, not failed, where it is not built. The account gets
    // a verified phone and 5 free credits, which the sign-in test reads back.
    if (!ServiceProcess::Available()) GTEST_SKIP() << "kelo-service is not built";
    ASSERT_EQ(service_.Admin({"user", "add", "ann", "pw", "--phone", "+1 555 0100", "--verified", "--free", "5"}), 0);
    std::string output;
    ASSERT_TRUE(service_.Start(&output)) << output;
    // The endpoint is stored in the settings before any hub in these tests is made.
    CUserSettings().SetServer(Wide(service_.Endpoint()));
  }
  // Sign-in answers arrive through the event loop, so the tests pump events until the condition
  // holds, for up to 20 seconds by default.
  static bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    return PumpEventsUntil(condition, limit);
  }

  IsolatedEnvironment env_;
  ServiceProcess service_;
};

TEST_F(HubLifecycleTest, StartsAndStopsItsManagersWithoutSignIn) {
  CCentralHub hub(nullptr);
  ASSERT_EQ(hub.Startup(), S_OK);
  EXPECT_TRUE(hub.IsStarted());
  // The manager is made by the first Startup, kept across the second and gone after Shutdown.
  CPluginManager* manager = hub.PluginManager();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(hub.Startup(), S_OK);  // a second start changes nothing
  EXPECT_EQ(hub.PluginManager(), manager);
  EXPECT_FALSE(hub.IsSignedIn());
  EXPECT_EQ(hub.Shutdown(), S_OK);
  EXPECT_FALSE(hub.IsStarted());
  EXPECT_EQ(hub.PluginManager(), nullptr);
}

TEST_F(HubLifecycleTest, SavedPasswordSignsInAndShutdownSignsOutKeepingIt) {
  StartService();
  CUserSettings settings;
  settings.SetSavePassword(true);
  settings.SetAccount(u"ann", u"pw");
  CCentralHub hub(nullptr);
  ASSERT_EQ(hub.Startup(), S_OK);
  // Startup only sends the saved password; the test pumps events until the service's answer has
  // signed the hub in.
  ASSERT_TRUE(PumpUntil([&] { return hub.IsSignedIn(); }));
  EXPECT_NE(hub.GetWorkQueue().get(), nullptr);
  // These user values come from the service's answer and match the free credits and the verified
  // flag given to the account.
  EXPECT_EQ(hub.UserValue(u"credits-free"), u"5");
  EXPECT_EQ(hub.UserValue(u"userstatus-verified"), u"1");
  EXPECT_TRUE(hub.IsSkimmerEnabled());  // the browser component is on by default
  // While signed in, both the plain and the Global-named activator mutex exist.
  EXPECT_TRUE(platform::NamedMutex::Exists(u"Kelo.SkimmerActivator"));
  EXPECT_TRUE(platform::NamedMutex::Exists(u"Global\\Kelo.SkimmerActivator"));
  // Only the built-in address book is loaded, since the program folder holds no plugins.
  EXPECT_EQ(hub.PluginManager()->GetPluginCount(), 1);  // the address book, built in
  ASSERT_EQ(hub.Shutdown(), S_OK);
  EXPECT_FALSE(hub.IsSignedIn());
  EXPECT_EQ(hub.GetWorkQueue().get(), nullptr);
  EXPECT_TRUE(CUserSettings().GetSavePassword());
}

TEST_F(HubLifecycleTest, RefusedCredentialsGiveUpAndForgetThePassword) {
  StartService();
  CUserSettings settings;
  settings.SetSavePassword(true);
  settings.SetAccount(u"ann", u"wrong");
  CCentralHub hub(nullptr);
  ASSERT_EQ(hub.Startup(), S_OK);
  // The refusal comes back through the event loop, so the test waits until the saved password is
  // cleared, then checks that no work queue was made.
  ASSERT_TRUE(PumpUntil([&] { return !CUserSettings().GetSavePassword(); }));
  EXPECT_FALSE(hub.IsSignedIn());
  EXPECT_EQ(hub.GetWorkQueue().get(), nullptr);
  // A manual attempt with the right password then succeeds.
  ASSERT_EQ(hub.Login(u"ann", u"pw", false), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return hub.IsSignedIn(); }));
  hub.Shutdown();
}

TEST_F(HubLifecycleTest, ASecondAttemptCancelsTheFirstAndItsLateAnswerIsIgnored) {
  StartService();
  CCentralHub hub(nullptr);
  ASSERT_EQ(hub.Startup(), S_OK);
  ASSERT_EQ(hub.Login(u"ann", u"pw", false), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return hub.UserValue(u"username") == u"ann"; }));
  // One round of events sends the first request; the second Login while it is outstanding cancels
  // it, and the helper then waits for that request's late answer, which must not sign the hub in.
  QCoreApplication::processEvents();  // the request goes out
  hub.Login(u"ann", u"pw", false);    // pressed again while outstanding: a silent cancel
  ASSERT_TRUE(WaitForEarlierAnswers(hub)) << "the late answer never came";
  EXPECT_FALSE(hub.IsSignedIn());
  hub.Shutdown();
}

TEST_F(HubLifecycleTest, TheFirstStartOpensTheIntroductionOnceAndCountsTheInstall) {
  StartService();
  const std::string opened = env_.Path("opened.txt");
  const std::string opener = env_.Path("opener.sh");
  // The opener script appends each URL it gets to a file, so the test can count how often the
  // introduction was opened.
  WriteFileText(opener, "#!/bin/sh\necho \"$1\" >> " + opened + "\n");
  chmod(opener.c_str(), 0755);
  setenv("KELO_URL_OPENER", opener.c_str(), 1);
  CUserSettings settings;
  settings.SetShowWizard(true);
  settings.SetWebsite(u"http://127.0.0.1:1");
  {
    CCentralHub hub(nullptr);
    ASSERT_EQ(hub.Startup(), S_OK);
    EXPECT_TRUE(WaitUntil([&] { return !ReadFileText(opened).empty(); }, 10s));
    hub.Shutdown();
  }
  // One line only: the first start opened the introduction and cleared the wizard flag, so the
  // second start opens nothing more.
  EXPECT_EQ(ReadFileText(opened), "http://127.0.0.1:1/redir?dest=swoop-intro\n");
  EXPECT_FALSE(CUserSettings().GetShowWizard());
  CCentralHub again(nullptr);
  again.Startup();
  again.Shutdown();
  EXPECT_EQ(ReadFileText(opened), "http://127.0.0.1:1/redir?dest=swoop-intro\n");  // once only
  unsetenv("KELO_URL_OPENER");
}

TEST_F(HubLifecycleTest, SigtermShutsTheProgramDownCleanly) {
  StartService();
  // Turns on trace logging through the registry tool so that the child writes the log lines this
  // test waits for.
  ChildProcess::Run(std::string(KELO_BIN_DIR) + "/kelo-reg",
                    {"add", "HKCU\\Software\\Kelo\\Log", "/v", "Trace", "/t", "REG_DWORD", "/d", "1"}, 20s);
  CUserSettings settings;
  settings.SetSavePassword(true);
  settings.SetAccount(u"ann", u"pw");
  ChildProcess program(std::string(KELO_BIN_DIR) + "/KeloCentral", {"-hid"});
  program.Start();
  const std::string log = env_.Path("user/data/Kelo/kelo.log");
  // Signed in once the first exchange with the service has been answered.
  ASSERT_TRUE(WaitUntil([&] { return ReadFileText(log).find("userkey=") != std::string::npos; }, 30s))
      << program.Output();
  program.Kill(SIGTERM);
  ASSERT_TRUE(program.Wait(30s));
  EXPECT_EQ(program.ExitCode(), 0) << program.Output();
  const std::string text = ReadFileText(log);
  // The log must end with the 23-character exit line, showing that SIGTERM led to the normal
  // shut-down, and the activator mutex must be gone afterwards.
  EXPECT_EQ(text.substr(text.size() - 23), "KeloCentral::Run: exit\n") << text;
  EXPECT_FALSE(platform::NamedMutex::Exists(u"Kelo.SkimmerActivator"));
}

}  // namespace
