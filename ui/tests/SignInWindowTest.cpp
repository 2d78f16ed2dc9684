// Signing in through the window's own sign-in page against a real kelo-service.
#include "core/Strings.h"
#include "hub/tests/support/EarlierAnswers.h"
#include "platform/folders/KnownFolders.h"
#include "queue/tests/support/ServiceProcess.h"
#include "ui/KeloIcons.h"
#include "ui/SignInPage.h"
#include "ui/tests/support/ServiceWindowFixture.h"

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <csignal>

namespace {

using namespace std::chrono_literals;

// Drives the sign-in page through its widgets' object names, so renaming any of those widgets
// breaks these tests.
class SignInWindowTest : public ServiceWindowFixture {
 protected:
  // Starts the service with the "ann" account and the hub, then shows the main window whose
  // widgets the tests use.
  void StartServiceAndWindow() {
    StartServiceAndHub();
    hub_.ShowMainWindow();
  }
  // Sets both fields with setText, without key events, so only the fields' contents reach the
  // sign-in.
  void Type(const char* user, const char* password) {
    Find<QLineEdit>("userName")->setText(user);
    Find<QLineEdit>("password")->setText(password);
  }
  // The page's message line: tests wait on it, and print it when a wait fails, so a refusal shows
  // in the failure output.
  QString Status() { return Find<QLabel>("loginStatus")->text(); }
};

TEST_F(SignInWindowTest, SignInShowsTheWelcomeTheCreditsAndThePages) {
  StartServiceAndWindow();
  ASSERT_FALSE(Window()->IsShowingPages());
  Type("ann", "pw");
  Find<QCheckBox>("savePassword")->setChecked(true);
  Find<QPushButton>("signInButton")->click();
  // PumpUntil polls for up to its default 20 seconds, and the streamed status explains a refused
  // sign-in.
  ASSERT_TRUE(PumpUntil([&] { return hub_.IsSignedIn(); })) << Status().toStdString();
  EXPECT_EQ(Window()->Tip(), "Logged in as ann. Welcome to Kelo Swoop!");
  EXPECT_TRUE(Window()->IsShowingPages());
  // Free credits stand beside premium ones, in the window and in the tray's tooltip.
  EXPECT_EQ(Find<QLabel>("accountCredits")->text(), "5 FREE credits, 12 Premium credits");
  // The tray's tooltip joins the program name, the user and the credits line with newlines.
  EXPECT_EQ(Dialog()->TrayIcon()->Tip(), "Kelo Swoop\nSigned in as ann\n5 FREE credits, 12 Premium credits");
  EXPECT_EQ(Find<QLabel>("accountUser")->text(), "ann");
  // State 2 is the signed-in state, shown with the kSignedIn icon.
  EXPECT_EQ(Dialog()->TrayState(), 2);
  EXPECT_EQ(Dialog()->TrayIconId(), CKeloIcons::kSignedIn);
  EXPECT_FALSE(Dialog()->IsAnimating());
  // The checked box reached the stored settings, not just the page.
  EXPECT_TRUE(CUserSettings().GetSavePassword());
  // The first sign-in here greets the user, without holding up the program.
  EXPECT_TRUE(PumpUntil([&] { return Window()->findChild<QDialog*>("firstRunDialog") != nullptr; }, 5s));

  // Signing out returns to the sign-in page and forgets the password.
  Find<QPushButton>("signOutButton")->click();
  // Signing out is waited for like signing in, because the hub handles it while messages are
  // pumped.
  ASSERT_TRUE(PumpUntil([&] { return !hub_.IsSignedIn(); }));
  EXPECT_FALSE(Window()->IsShowingPages());
  EXPECT_EQ(Find<QLabel>("accountCredits")->text(), "");
  EXPECT_EQ(Dialog()->TrayIconId(), CKeloIcons::kSignedOut);
  EXPECT_EQ(Dialog()->TrayIcon()->Tip(), "Kelo Swoop\nSigned out");
  // The user name stays for the next sign-in, while the password is cleared and the saved-password
  // setting is turned off.
  EXPECT_EQ(Find<QLineEdit>("userName")->text(), "ann");
  EXPECT_EQ(Find<QLineEdit>("password")->text(), "");
  EXPECT_FALSE(CUserSettings().GetSavePassword());
}

TEST_F(SignInWindowTest, AWrongPasswordIsRefusedWithItsMessage) {
  StartServiceAndWindow();
  Type("ann", "wrong");
  Find<QPushButton>("signInButton")->click();
  // Waits for any message first, so that a wrong text fails on the comparison below instead of as
  // a timeout.
  ASSERT_TRUE(PumpUntil([&] { return !Status().isEmpty(); })) << "no message";
  EXPECT_EQ(Status(), "Your username or password could not be verified.");
  EXPECT_FALSE(hub_.IsSignedIn());
  EXPECT_FALSE(Window()->IsShowingPages());
  EXPECT_EQ(Dialog()->TrayIconId(), CKeloIcons::kSignedOut);
  // The page is ready for another try.
  EXPECT_TRUE(Find<QLineEdit>("password")->isEnabled());
  EXPECT_TRUE(Find<QPushButton>("signInButton")->isEnabled());
  // The page itself reports no sign-in under way, as well as its controls being enabled again.
  EXPECT_FALSE(Find<CSignInPage>("signInPage")->IsSigningIn());
}

TEST_F(SignInWindowTest, CancelStopsASignInThatIsUnderWay) {
  StartServiceAndWindow();
  // SIGSTOP freezes the service process, so the request stays open until SIGCONT below lets it
  // answer.
  service_.Server().Kill(SIGSTOP);  // the request stays unanswered
  Type("ann", "pw");
  Find<QPushButton>("signInButton")->click();
  auto* cancel = Find<QPushButton>("cancelButton");
  // Waits until the page reports a sign-in under way before checking which controls it has
  // disabled.
  ASSERT_TRUE(PumpUntil([&] { return Find<CSignInPage>("signInPage")->IsSigningIn(); }));
  EXPECT_TRUE(cancel->isEnabled());
  EXPECT_FALSE(Find<QLineEdit>("userName")->isEnabled());
  EXPECT_FALSE(Find<QPushButton>("signInButton")->isEnabled());
  EXPECT_TRUE(Dialog()->IsAnimating());
  // The cancel takes effect within the click: the checks after it pump no messages.
  cancel->click();
  EXPECT_FALSE(Dialog()->IsAnimating());
  EXPECT_EQ(Status(), "");  // a cancel is silent
  EXPECT_TRUE(Find<QLineEdit>("userName")->isEnabled());
  // The late answer changes nothing, and the window stays open.
  service_.Server().Kill(SIGCONT);
  // Gives the resumed service's late answer time to reach the hub, so the checks below see what it
  // did.
  ASSERT_TRUE(WaitForEarlierAnswers(hub_)) << "the late answer never came";
  EXPECT_FALSE(hub_.IsSignedIn());
  EXPECT_FALSE(Window()->IsShowingPages());
  EXPECT_TRUE(Window()->isVisible());
}

}  // namespace
