// Command lines and sends: request URLs from real processes reach the service, the send-edit
// rules decide what is shown first, and the installer's registration reaches the desktop.
#include "hub/CentralHub.h"

#include "core/KeloCentralAPI.h"
#include "core/KeloMessages.h"
#include "core/Strings.h"
#include "core/UserSettings.h"
#include "hub/SchemeRegistration.h"
#include "platform/folders/KnownFolders.h"
#include "platform/registry/RegistryKey.h"
#include "platform/tests/support/ChildProcess.h"
#include "platform/tests/support/EventPump.h"
#include "platform/tests/support/IsolatedEnvironment.h"
#include "queue/KeloWorkQueue.h"
#include "queue/tests/support/ServiceProcess.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Path of the program under test: the tests that start real processes run this binary from the
// build's bin folder, both as the running instance and as the later starts that hand their lines
// over.
const std::string kKeloCentral = std::string(KELO_BIN_DIR) + "/KeloCentral";

class SendsTest : public ::testing::Test {
 protected:
  // service_ is built from env_.Path, which works only because env_ is declared before service_
  // and members are initialised in declaration order.
  SendsTest() : service_(env_.Path("service.db")) {
    KeloMessages::Register();
    // Points the program folder at the isolated root so the hub and the started processes look for
    // program files there; the destructor resets it to empty so the next test starts from the
    // default.
    platform::KnownFolders::SetProgramFolderForTesting(env_.Root());
    CUserSettings settings;
    // With the wizard and the update check off, a hub started here goes straight to signing in and
    // makes no update request.
    settings.SetShowWizard(false);
    settings.SetCheckForUpdates(false);
  }
  ~SendsTest() override { platform::KnownFolders::SetProgramFolderForTesting(""); }

  // Creates the account "ann" with a verified phone and credits, starts the service, then stores
  // server, account and password; a hub or a KeloCentral process started afterwards signs in from
  // these settings alone.
  void StartService() {
    if (!ServiceProcess::Available()) GTEST_SKIP() << "kelo-service is not built";
    ASSERT_EQ(service_.Admin({"user", "add", "ann", "pw", "--phone", "+1 555 0100", "--verified", "--free", "50",
                              "--paid", "50"}),
              0);
    std::string output;
    ASSERT_TRUE(service_.Start(&output)) << output;
    CUserSettings settings;
    settings.SetServer(Strings::FromUtf8(service_.Endpoint()));
    // Saving the password is what lets a started process sign in without asking for it.
    settings.SetSavePassword(true);
    settings.SetAccount(u"ann", u"pw");
  }
  // The service's outbox as plain text; tests search it for a message to prove that a send really
  // left the program.
  std::string Outbox() {
    std::string out;
    service_.Admin({"outbox"}, &out);
    return out;
  }
  // Runs this process's event loop until the condition holds or the limit passes; in-process hubs
  // only make progress while events are served.
  static bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    return PumpEventsUntil(condition, limit);
  }
  // Builds the link a client passes after -req for a plain text send, with the same encoder the
  // program uses, and turns it into UTF-8 for a command line.
  static std::string TextRequest(const std::u16string& text) {
    std::u16string url;
    CKeloCentralAPI().EncodeSendTextRequest(text.c_str(), &url);
    return Strings::ToUtf8(url);
  }

  IsolatedEnvironment env_;
  ServiceProcess service_;
};

TEST_F(SendsTest, ALinkThatStartsTheProgramIsSentOnceSignedInAndALaterOneIsHandedOver) {
  StartService();
  // This first start reads the link before it has signed in, so the request must wait for the
  // sign-in and go out afterwards.
  ChildProcess program(kKeloCentral, {"-req", TextRequest(u"first, before the sign-in")});
  program.Start();
  // Waiting on the outbox rather than on the process proves delivery end to end; on failure the
  // program's output and the outbox are printed.
  ASSERT_TRUE(WaitUntil([&] { return Outbox().find("first, before the sign-in") != std::string::npos; }, 30s))
      << program.Output() << Outbox();
  std::string out;
  // A second start finds the running instance, hands its line over and exits with 0, so Run
  // returns as soon as it leaves.
  EXPECT_EQ(ChildProcess::Run(kKeloCentral, {"-req", TextRequest(u"second, handed over")}, 20s, &out), 0) << out;
  EXPECT_TRUE(WaitUntil([&] { return Outbox().find("second, handed over") != std::string::npos; }, 30s)) << Outbox();
  // A contact goes through the address-book plugin to the service.
  CKeloFields contact;
  contact.Set(u"item-type", u"ctct", 0);
  contact.Set(u"name", u"Ada Lovelace", 0);
  contact.Set(u"number", u"+1 555 0142", 0);
  contact.Set(u"dest-number", u"myself", 0);
  std::u16string url;
  // The same -req path carries a whole field bag; "myself" as destination sends to the signed-in
  // user.
  ASSERT_EQ(CKeloCentralAPI().EncodeSendRequest(&contact, &url), S_OK);
  EXPECT_EQ(ChildProcess::Run(kKeloCentral, {"-req", Strings::ToUtf8(url)}, 20s, &out), 0) << out;
  EXPECT_TRUE(WaitUntil([&] { return Outbox().find("Ada Lovelace") != std::string::npos; }, 30s)) << Outbox();
  // -ext asks the running instance to end; the Wait below confirms it did within 30 s.
  EXPECT_EQ(ChildProcess::Run(kKeloCentral, {"-ext"}, 20s), 0);
  EXPECT_TRUE(program.Wait(30s));
}

TEST_F(SendsTest, TheSendEditModeDecidesWhatIsShownFirst) {
  StartService();
  // An in-process hub with no window; it signs in from the settings that StartService stored.
  CCentralHub hub(nullptr);
  ASSERT_EQ(hub.Startup(), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return hub.IsSignedIn(); }));
  // Room for the text itself: the user's maximum length minus both header lengths. With a maximum
  // of 160 and headers of 10 and 5, limit is 145, so the first two cases send 145 and 146 letters.
  const int limit = Strings::ToInt(hub.UserValue(u"send-text-length-max")) -
                    Strings::ToInt(hub.UserValue(u"send-text-length-firstheader")) -
                    Strings::ToInt(hub.UserValue(u"send-text-length-lastheader"));
  // A limit this small would leave the length cases below meaningless.
  ASSERT_GT(limit, 10);
  // Each case names the send-edit mode and whether the text goes straight into the work queue
  // (true) or is left to be shown first (false). Mode 2 queues only a non-empty text within the
  // limit, mode 3 never queues, and mode 1 queues even past the limit but only for myself, where a
  // missing destination counts as myself.
  const struct {
    const char* what;
    std::u16string message;
    std::u16string destination;
    int mode;
    bool queued;
  } cases[] = {
      {"exactly the limit", std::u16string(size_t(limit), u'a'), u"myself", 2, true},
      {"one more", std::u16string(size_t(limit) + 1, u'a'), u"myself", 2, false},
      {"empty", u"", u"myself", 2, false},
      {"always show", u"hi", u"myself", 3, false},
      {"never show", std::u16string(size_t(limit) + 1, u'a'), u"myself", 1, true},
      {"another number, never show", u"hi", u"555-0199", 1, false},  // a page may not spend unasked
      {"no destination counts as myself", u"hi", u"", 1, true},
  };
  // Items carrying this message: the address book's own sync item may join the queue any time.
  auto itemsWith = [&](const std::u16string& message) {
    // The queue is locked while it is walked so its items cannot change under the loop; counting,
    // rather than testing for presence, lets the caller compare before and after.
    RefPtr<CKeloWorkQueue> queue = hub.GetWorkQueue();
    int count = 0;
    queue->Lock();
    for (int i = 0; i < queue->GetWorkItemCount(); ++i) {
      CKeloWorkItem* item = nullptr;
      std::u16string text;
      if (SUCCEEDED(queue->GetWorkItem(i, &item)) && SUCCEEDED(item->GetDataText(&text)) && text == message) ++count;
    }
    queue->Unlock();
    return count;
  };
  for (const auto& c : cases) {
    // The mode is written just before each send, so the hub has to read it per send and not once
    // at start-up.
    CUserSettings().SetEditContactBeforeSend(c.mode);
    // Taking the count first keeps an earlier case with the same text, such as "hi", from being
    // counted again.
    const int before = itemsWith(c.message);
    CKeloData bag;
    bag.Set(u"item-type", u"text", 0);
    bag.Set(u"message", c.message, 0);
    // Leaving dest-number out is how the "no destination" case is built.
    if (!c.destination.empty()) bag.Set(u"dest-number", c.destination, 0);
    // SendData reports S_OK whether the text was queued or shown, so only the change in the queue
    // tells the cases apart.
    EXPECT_EQ(hub.SendData(&bag, CCentralHub::kSendFromOutside), S_OK) << c.what;
    EXPECT_EQ(itemsWith(c.message) - before, c.queued ? 1 : 0) << c.what;
  }
  hub.Shutdown();
}

// No service is started here, so the hub never signs in and every accepted request stays pending.
TEST_F(SendsTest, RequestsWaitForTheSignInAndAreDroppedWhenItGivesUp) {
  CCentralHub hub(nullptr);
  ASSERT_EQ(hub.Startup(), S_OK);
  int action = 0;
  // Fills the pending list exactly to kMaxPendingRequests; each of these is accepted with S_OK.
  for (size_t i = 0; i < CCentralHub::kMaxPendingRequests; ++i) {
    const std::string line = "-req " + TextRequest(u"kept " + Strings::FromInt(int64_t(i)));
    ASSERT_EQ(hub.ProcessCmdLine(Strings::FromUtf8(line).c_str(), &action), S_OK) << i;
  }
  EXPECT_EQ(hub.PendingRequestCount(), CCentralHub::kMaxPendingRequests);
  // With the list full, a well-formed request gets S_FALSE and is not kept, while a link of no
  // known kind gets E_INVALIDARG and a file link gets E_ACCESSDENIED; the two errors are reported
  // even though the list is full.
  const struct {
    const char* line;
    HRESULT hr;
  } bad[] = {{"-req kelo://text?%%%", S_FALSE},  // no room left
                 {"-req kelo://nothing", E_INVALIDARG}, {"-req kelo://file?/etc/passwd", E_ACCESSDENIED}};
  for (const auto& b : bad) {
    EXPECT_EQ(hub.ProcessCmdLine(Strings::FromUtf8(b.line).c_str(), &action), b.hr) << b.line;
  }
  // Shutdown drops whatever is still pending, so the count reads 0 afterwards.
  hub.Shutdown();
  EXPECT_EQ(hub.PendingRequestCount(), 0u);
}

TEST_F(SendsTest, RegistrationReachesTheSettingsAndTheDesktop) {
  // -reg writes the scheme's open command, the desktop entry, the scheme handler and the autostart
  // entry.
  EXPECT_EQ(ChildProcess::Run(kKeloCentral, {"-reg"}, 20s), 0);
  platform::RegistryKey command;
  ASSERT_EQ(platform::RegistryKey::Open(platform::Hive::ClassesRoot, u"kelo\\shell\\open\\command", &command),
            ERROR_SUCCESS);
  std::u16string text;
  // The empty name reads the key's default value, which holds the command line.
  command.QueryString(u"", &text);
  // The command runs this same binary with -req and the link in place of %1.
  EXPECT_EQ(text, Strings::FromUtf8(kKeloCentral) + u" -req %1");
  EXPECT_NE(ReadFileText(CSchemeRegistration::DesktopEntryPath()).find("MimeType=x-scheme-handler/kelo;"),
            std::string::npos);
  // The autostart entry starts the program hidden.
  EXPECT_NE(ReadFileText(CSchemeRegistration::AutostartEntryPath()).find(" -hid"), std::string::npos);
  std::string out;
  // Only where xdg-mime is installed, since the default handler can only be asked through it.
  if (access("/usr/bin/xdg-mime", X_OK) == 0) {
    ChildProcess::Run("/usr/bin/xdg-mime", {"query", "default", "x-scheme-handler/kelo"}, 20s, &out);
    EXPECT_EQ(out, "kelo-central.desktop\n");
  }
  // -urg removes each of these again: the scheme key, the desktop entry and the handler line in
  // the mimeapps file.
  EXPECT_EQ(ChildProcess::Run(kKeloCentral, {"-urg"}, 20s), 0);
  EXPECT_NE(platform::RegistryKey::Open(platform::Hive::ClassesRoot, u"kelo", &command), ERROR_SUCCESS);
  EXPECT_FALSE(FileExists(CSchemeRegistration::DesktopEntryPath()));
  EXPECT_EQ(ReadFileText(CSchemeRegistration::MimeAppsPath()).find("x-scheme-handler/kelo"),
            std::string::npos);
}

// A burst of starts, each handing a link to the running instance at once: every one is
// taken (none exits before its line was taken) and each is sent exactly once.
TEST_F(SendsTest, ABurstOfParallelStartsDeliversEveryRequestOnce) {
  // The same setup as StartService, but with more free credits than it gives, since this test
  // sends over a hundred texts.
  if (!ServiceProcess::Available()) GTEST_SKIP() << "kelo-service is not built";
  constexpr int kStarts = 100;
  ASSERT_EQ(
      service_.Admin({"user", "add", "ann", "pw", "--phone", "+1 555 0100", "--verified", "--free", "500"}),
      0);
  std::string output;
  ASSERT_TRUE(service_.Start(&output)) << output;
  CUserSettings settings;
  settings.SetServer(Strings::FromUtf8(service_.Endpoint()));
  settings.SetSavePassword(true);
  settings.SetAccount(u"ann", u"pw");
  // The first start becomes the running instance; waiting for its text in the outbox ensures it is
  // signed in before the burst begins.
  ChildProcess program(kKeloCentral, {"-req", TextRequest(u"signed in.")});
  program.Start();
  ASSERT_TRUE(WaitUntil([&] { return Outbox().find("signed in.") != std::string::npos; }, 60s))
      << program.Output();

  // Each text ends with a period, so counting "burst-1." never also finds "burst-10." or
  // "burst-11.".
  auto text = [](int i) { return u"burst-" + Strings::FromInt(i) + u"."; };
  // All processes are built first and then started in a tight loop, so their starts overlap as
  // much as possible.
  std::vector<std::unique_ptr<ChildProcess>> starts;
  for (int i = 0; i < kStarts; ++i) {
    starts.push_back(
        std::make_unique<ChildProcess>(kKeloCentral, std::vector<std::string>{"-req", TextRequest(text(i))}));
  }
  for (auto& start : starts) start->Start();
  for (auto& start : starts) {
    ASSERT_TRUE(start->Wait(60s));
    EXPECT_EQ(start->ExitCode(), 0) << start->Output();
  }
  // Sent in their order of arrival: once the last link is out, every earlier one is too.
  std::string out;
  ASSERT_EQ(ChildProcess::Run(kKeloCentral, {"-req", TextRequest(u"last one.")}, 20s, &out), 0) << out;
  ASSERT_TRUE(WaitUntil([&] { return Outbox().find("last one.") != std::string::npos; }, 60s)) << Outbox();
  const std::string outbox = Outbox();
  for (int i = 0; i < kStarts; ++i) {
    const std::string needle = Strings::ToUtf8(text(i));
    size_t count = 0;
    // Every occurrence is counted, each search starting one past the last hit; a duplicate send
    // shows as 2 and a lost one as 0.
    for (size_t at = outbox.find(needle); at != std::string::npos; at = outbox.find(needle, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << needle;
  }
  EXPECT_EQ(ChildProcess::Run(kKeloCentral, {"-ext"}, 20s), 0);
  EXPECT_TRUE(program.Wait(30s));
}

}  // namespace
