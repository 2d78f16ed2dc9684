#pragma once
// The main window of a started hub talking to a real kelo-service that holds the account
// "ann" / "pw" (5 free and 12 premium credits).
#include "core/Strings.h"
#include "core/UserSettings.h"
#include "platform/folders/KnownFolders.h"
#include "queue/tests/support/ServiceProcess.h"
#include "ui/tests/support/MainDialogFixture.h"

class ServiceWindowFixture : public MainDialogFixture {
 protected:
  ServiceWindowFixture() : service_(env_.Path("service.db")) {
    platform::KnownFolders::SetProgramFolderForTesting(env_.Root());  // no plugins there
  }
  // The hub lets go of its connection before the service stops, which would otherwise wait
  // for the kept-alive connection to time out.
  ~ServiceWindowFixture() override {
    hub_.Shutdown();
    platform::KnownFolders::SetProgramFolderForTesting("");
  }

  // Starts the service with the account and the hub with its window; skips the test when
  // the service is not built.
  void StartServiceAndHub() {
    if (!ServiceProcess::Available()) GTEST_SKIP() << "kelo-service is not built";
    ASSERT_EQ(service_.Admin({"user", "add", "ann", "pw", "--phone", "+1 555 0100", "--verified", "--free", "5",
                              "--paid", "12"}),
              0);
    std::string output;
    ASSERT_TRUE(service_.Start(&output)) << output;
    CUserSettings().SetServer(Strings::FromUtf8(service_.Endpoint()));
    Start();
  }

  // The above, then signs "ann" in and waits until the address book has started (the
  // user's own entry is in it).
  void StartAndSignIn() {
    StartServiceAndHub();
    if (IsSkipped()) return;
    ASSERT_EQ(hub_.Login(u"ann", u"pw", false), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return hub_.IsSignedIn(); }));
    ASSERT_TRUE(PumpUntil([&] { return hub_.AddressBook().FindByItemKey(u"myself"); }));
  }

  ServiceProcess service_;
};
