// The tray icon's states, animation, menu, clicks and the hot tips of the tip line. The
// offscreen desktop has no tray: the state machine runs all the same, and these tests
// watch it through the window's own accessors.
#include "core/CentralConfig.h"
#include "platform/folders/KnownFolders.h"
#include "ui/KeloIcons.h"
#include "ui/SysTrayIcon.h"
#include "ui/tests/support/MainDialogFixture.h"

#include <QAction>
#include <QFile>
#include <QMenu>
#include <QTabWidget>
#include <QTimer>
#include <set>

#include "platform/messages/MessageLoop.h"

namespace {

using namespace std::chrono_literals;

// Every test here begins with a started hub that is signed out.
class SysTrayIconTest : public MainDialogFixture {
 protected:
  SysTrayIconTest() { Start(); }

  CSysTrayIcon* Tray() { return Dialog()->TrayIcon(); }
  // Sends the animation timer's message straight to the dialog, advancing the animation one frame
  // without waiting for the real timer.
  void Tick() { Dialog()->Dispatch(WM_TIMER, CMainDialog3::kAnimationTimer, 0); }
};

// On the offscreen desktop there is no tray, so a balloon is not shown and returns S_FALSE, yet
// the start state is still 5, the signed-out state.
TEST_F(SysTrayIconTest, SignedOutAtStartWithoutATrayOnThisDesktop) {
  EXPECT_FALSE(CSysTrayIcon::IsTrayAvailable());
  EXPECT_FALSE(Tray()->IsPresent());
  EXPECT_EQ(Dialog()->TrayState(), 5);
  EXPECT_EQ(Dialog()->TrayIconId(), CKeloIcons::kSignedOut);
  EXPECT_EQ(Tray()->ShowBalloon("Kelo Swoop", "text", 10000), S_FALSE);
}

TEST_F(SysTrayIconTest, StatesChooseTheirIcons) {
  // Each case passes state, then expects the dialog's state, its icon and whether the animation
  // runs.
  struct Case {
    int state;
    int expectedState;
    int expectedIcon;
    bool animating;
  } cases[] = {
      {2, 2, CKeloIcons::kSignedIn, false},   {3, 3, CKeloIcons::kSignedOut, false},
      {4, 4, CKeloIcons::kSendFailed, false}, {0, 4, CKeloIcons::kSendFailed, false},  // 0 keeps the state
      {5, 5, CKeloIcons::kSignedOut, false},  {1, 5, CKeloIcons::kSignedOut, false},   // 1: not signed in
      {6, 6, CKeloIcons::kFirstFrame, true},  {2, 2, CKeloIcons::kSignedIn, false},
  };
  // The cases run in order on one dialog, so each builds on the one before: 0 after 4 keeps state
  // 4, 1 becomes 5, and the last 2 after 6 shows that leaving the busy state stops the animation.
  for (const Case& c : cases) {
    ASSERT_EQ(Dialog()->UpdateSysTrayIcon(c.state), S_OK);
    EXPECT_EQ(Dialog()->TrayState(), c.expectedState) << "state " << c.state;
    EXPECT_EQ(Dialog()->TrayIconId(), c.expectedIcon) << "state " << c.state;
    EXPECT_EQ(Dialog()->IsAnimating(), c.animating) << "state " << c.state;
  }
}

TEST_F(SysTrayIconTest, BusyStatesCycleThroughTheSixFramesAndSettle) {
  // Both 6 and 7 are busy states that animate the same six frames.
  for (int busy : {6, 7}) {
    Dialog()->UpdateSysTrayIcon(2);
    // Read after settling at state 2: entering a busy state shows the frame the dialog already
    // holds, and frames are not reset between the two passes.
    const int first = Dialog()->AnimationFrame();
    Dialog()->UpdateSysTrayIcon(busy);
    std::vector<int> shown{Dialog()->TrayIconId()};
    // Seven ticks, so eight icons are recorded with the one shown on entering.
    for (int i = 0; i < 7; ++i) {
      Tick();
      shown.push_back(Dialog()->TrayIconId());
    }
    for (size_t i = 0; i < shown.size(); ++i) {
      // With first = 4, the icons expected are frames 4, 5, 0, 1, 2, 3, 4, 5.
      EXPECT_EQ(shown[i], CKeloIcons::kFirstFrame + int((first + i) % 6))
          << "state " << busy << " tick " << i;
    }
    // The stored frame is the next one to show: with first = 4 the last shown is (4 + 7) % 6 = 5
    // and the stored frame is (4 + 8) % 6 = 0.
    EXPECT_EQ(Dialog()->AnimationFrame(), int((first + 8) % 6));
    EXPECT_TRUE(Dialog()->IsAnimating());
    // The end of the sign-in (or send) settles the icon and stops the timer.
    Dialog()->UpdateSysTrayIcon(1);
    EXPECT_EQ(Dialog()->TrayIconId(), CKeloIcons::kSignedOut);
    EXPECT_FALSE(Dialog()->IsAnimating());
  }
}

TEST_F(SysTrayIconTest, TheAnimationTimerRunsOnItsOwn) {
  Dialog()->UpdateSysTrayIcon(7);
  const int first = Dialog()->TrayIconId();
  std::set<int> seen{first};
  // Here the real animation timer advances the frames while PumpUntil serves messages; three
  // different icons within 10 seconds show it runs unaided.
  ASSERT_TRUE(PumpUntil(
      [&] {
        seen.insert(Dialog()->TrayIconId());
        return seen.size() >= 3;
      },
      10s));
  for (int id : seen) EXPECT_TRUE(id >= CKeloIcons::kFirstFrame && id < CKeloIcons::kFirstFrame + 6) << id;
  // A settled state must also kill the timer, not only stop changing the icon.
  Dialog()->UpdateSysTrayIcon(4);
  EXPECT_FALSE(Dialog()->IsTimerSetForTesting(CMainDialog3::kAnimationTimer)) << "the animation stops";
}

TEST_F(SysTrayIconTest, WithTheTraySwitchedOffNothingChanges) {
  Dialog()->UpdateSysTrayIcon(2);
  // With the tray setting off, a later state change leaves state, icon and animation as they were.
  CUserSettings().SetSysTray(false);
  Dialog()->UpdateSysTrayIcon(6);
  EXPECT_EQ(Dialog()->TrayState(), 2);
  EXPECT_EQ(Dialog()->TrayIconId(), CKeloIcons::kSignedIn);
  EXPECT_FALSE(Dialog()->IsAnimating());
}

TEST_F(SysTrayIconTest, TheMenuCarriesItsCommandsCheckMarkAndBoldDefault) {
  QMenu* menu = Tray()->Menu();
  // "Sign in" is offered only while signed out.
  for (const bool signedIn : {false, true}) {
    // Only visible actions are listed, separators as "-", and the joined text checks their order
    // as well as their wording.
    Tray()->PrepareMenu(false, signedIn);
    QStringList texts;
    for (QAction* action : menu->actions()) {
      if (action->isVisible()) texts << (action->isSeparator() ? QString("-") : action->text());
    }
    EXPECT_EQ(texts.join("|").toStdString(),
              std::string("&Open Kelo Swoop|") + (signedIn ? "" : "Sign &in...|") +
                  "-|Enable browser &plugin|&Settings...|-|Send New &Message|Send New &Contact|&Quit")
        << "signed in " << signedIn;
  }

  // Each case sets the plugin setting and the default item, then expects the checked plugin item
  // and which command is the bold default.
  struct Case {
    bool pluginEnabled;
    int defaultItem;
    int boldCommand;
  } cases[] = {{true, 0, CSysTrayIcon::kOpen},
               {false, CSysTrayIcon::kExit, CSysTrayIcon::kExit},
               {true, 12345, CSysTrayIcon::kOpen}};  // an unknown default falls back to the first
  for (const Case& c : cases) {
    CUserSettings().SetSkimmerEnabled(c.pluginEnabled);
    Tray()->SetDefaultItem(c.defaultItem);
    // Emitted by hand, as the menu does before it opens, so the actions are refreshed from the
    // settings just changed.
    emit menu->aboutToShow();
    EXPECT_EQ(Tray()->Action(CSysTrayIcon::kEnablePlugin)->isChecked(), c.pluginEnabled);
    // Signed out: nothing can be sent.
    EXPECT_FALSE(Tray()->Action(CSysTrayIcon::kNewMessage)->isEnabled());
    EXPECT_FALSE(Tray()->Action(CSysTrayIcon::kNewContact)->isEnabled());
    EXPECT_TRUE(Tray()->Action(CSysTrayIcon::kOpen)->isEnabled());
    EXPECT_EQ(menu->defaultAction(), Tray()->Action(c.boldCommand));
    // Each action's data holds its command id, and exactly the default command is bold.
    for (QAction* action : menu->actions()) {
      if (action->isSeparator()) continue;
      EXPECT_EQ(action->font().bold(), action->data().toInt() == c.boldCommand)
          << action->text().toStdString() << " with default " << c.defaultItem;
    }
  }
}

TEST_F(SysTrayIconTest, SignInOpensTheWindowOnTheSignInPageAndTheTipSaysSignedOut) {
  EXPECT_EQ(Tray()->Tip().toStdString(), "Kelo Swoop\nSigned out");
  // Signing in from the tray opens the window on the sign-in page, not on the pages shown after
  // signing in.
  Tray()->Action(CSysTrayIcon::kSignIn)->trigger();
  EXPECT_TRUE(Window()->isVisible());
  EXPECT_FALSE(Window()->IsShowingPages());
  // Busy states say what is under way.
  Dialog()->UpdateSysTrayIcon(6);
  EXPECT_EQ(Tray()->Tip().toStdString(), "Kelo Swoop\nSigning in...");
}

TEST_F(SysTrayIconTest, ThePluginCommandTogglesTheSettingAndTheBrowserSwitch) {
  CUserSettings().SetSkimmerEnabled(false);
  // Each trigger flips both the stored setting and the hub's own switch.
  Tray()->Action(CSysTrayIcon::kEnablePlugin)->trigger();
  EXPECT_TRUE(CUserSettings().GetSkimmerEnabled());
  EXPECT_TRUE(hub_.IsSkimmerEnabled());
  Tray()->Action(CSysTrayIcon::kEnablePlugin)->trigger();
  EXPECT_FALSE(CUserSettings().GetSkimmerEnabled());
  EXPECT_FALSE(hub_.IsSkimmerEnabled());
}

TEST_F(SysTrayIconTest, NewMessageAndNewContactOpenTheirPage) {
  Tray()->Action(CSysTrayIcon::kNewContact)->trigger();
  EXPECT_TRUE(Window()->isVisible());
  EXPECT_EQ(Window()->Tabs()->currentIndex(), CMainWindow::kContactPage);
  Tray()->Action(CSysTrayIcon::kNewMessage)->trigger();
  EXPECT_EQ(Window()->Tabs()->currentIndex(), CMainWindow::kMessagePage);
}

TEST_F(SysTrayIconTest, ExitQuitsEvenWhenTheProgramRunsInTheBackground) {
  Tray()->Action(CSysTrayIcon::kExit)->trigger();
  // If Exit fails to quit, the timer ends the loop with 7 after 5 seconds, so the test fails
  // instead of hanging.
  QTimer giveUp;  // goes with the test, so that it cannot end a later test's loop
  giveUp.setSingleShot(true);
  giveUp.callOnTimeout([] { platform::MessageLoop::PostQuit(7); });
  giveUp.start(5000);
  // Exit quits the loop with 0.
  EXPECT_EQ(platform::MessageLoop::Run(), 0);
}

TEST_F(SysTrayIconTest, ASingleClickActsOnlyAfterTheDoubleClickTime) {
  // A single release only marks a click pending and does not open the window yet.
  Tray()->OnMouse(CSysTrayIcon::Mouse::kLeftButtonUp);
  EXPECT_TRUE(Tray()->IsClickPending());
  EXPECT_FALSE(Window()->isVisible());
  Tray()->OnMouse(CSysTrayIcon::Mouse::kLeftButtonUp);  // the second press of a double click
  // The pending click opens the window once its delay runs out, up to 10 seconds here, and then is
  // no longer pending.
  ASSERT_TRUE(PumpUntil([&] { return Window()->isVisible(); }, 10s));
  EXPECT_FALSE(Tray()->IsClickPending());
}

TEST_F(SysTrayIconTest, ADoubleClickOpensTheWindowAndIsNeverAlsoASingleClick) {
  Tray()->OnMouse(CSysTrayIcon::Mouse::kLeftButtonUp);
  // The double click clears the pending click and opens the window at once.
  Tray()->OnMouse(CSysTrayIcon::Mouse::kLeftDoubleClick);
  EXPECT_FALSE(Tray()->IsClickPending());
  EXPECT_TRUE(Window()->isVisible());
  // The release that ends the double click starts no click of its own.
  Tray()->OnMouse(CSysTrayIcon::Mouse::kLeftButtonUp);
  EXPECT_FALSE(Tray()->IsClickPending());
  // A stray click timer would bring the window back once hidden.
  EXPECT_FALSE(Dialog()->IsTimerSetForTesting(CSysTrayIcon::kClickTimer));
}

TEST(SysTrayIconText, BalloonTextsAreCutToTheirFields) {
  const QString longText(300, QChar('a'));
  // 255 units plus one character taking two UTF-16 units make 257, so cutting to 256 would split
  // the pair and 255 are kept.
  QString surrogateAtEdge = QString(255, QChar('b')) + QString::fromUtf8("\xF0\x9F\x93\xB1");  // phone emoji
  struct Case {
    QString text;
    int limit;
    // Each case gives a text, a limit, and the size expected after cutting.
    int expectedSize;
  } cases[] = {
      {longText, CSysTrayIcon::kBalloonTextLimit, 256},
      {longText.left(256), CSysTrayIcon::kBalloonTextLimit, 256},
      {longText, CSysTrayIcon::kBalloonTitleLimit, 64},
      {surrogateAtEdge, CSysTrayIcon::kBalloonTextLimit, 255},  // never half a character
      {QString(), CSysTrayIcon::kBalloonTextLimit, 0},
  };
  for (const Case& c : cases) {
    const QString cut = CSysTrayIcon::Truncate(c.text, c.limit);
    EXPECT_EQ(cut.size(), c.expectedSize) << c.text.size() << " to " << c.limit;
    // Cutting only shortens: the result is always a prefix of the input.
    EXPECT_TRUE(c.text.startsWith(cut));
  }
}

// ---- Hot tips

class HotTipTest : public MainDialogFixture {
 protected:
  HotTipTest() {
    // The program folder is pointed at the test's own root before the hub starts, because
    // WriteTips writes centralconfig.xml there.
    platform::KnownFolders::SetProgramFolderForTesting(env_.Root());
    Start();
  }
  // Undoes the override after each test.
  ~HotTipTest() override { platform::KnownFolders::SetProgramFolderForTesting(""); }

  // Rewrites centralconfig.xml with count tips named "tip 0", "tip 1" and so on, replacing any
  // earlier file.
  void WriteTips(int count) {
    QString xml = "<kelo-centralconfig><version>010203</version><hottips>";
    for (int i = 0; i < count; ++i) xml += QString("<hottip text=\"tip %1\"/>").arg(i);
    xml += "</hottips></kelo-centralconfig>";
    QFile file(QString::fromStdString(env_.Root()) + "/centralconfig.xml");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(xml.toUtf8());
  }
};

TEST_F(HotTipTest, TheTipLineRotatesThroughTheHotTips) {
  struct Case {
    int tips;
    bool hotTipsOn;
    DWORD next;
    const char* shown;
    DWORD nextAfter;
  } cases[] = {
      {3, true, 2, "tip 2", 0}, {3, true, 0, "tip 0", 1},
      {3, true, 1, "tip 1", 2}, {3, true, 7, "", 2},  // beyond the list (the file shrank): nothing shown
      {0, true, 4, "", 4},                            // no tips: the index stays
      {3, false, 1, "", 1},                           // switched off
  };
  // Three tips with next 2 show "tip 2" and wrap next to 0; next 7 shows nothing and sets next to
  // 2; with no tips, or tips off, nothing shows and next stays.
  for (const Case& c : cases) {
    WriteTips(c.tips);
    CUserSettings settings;
    settings.SetHotTips(c.hotTipsOn);
    settings.SetNextHotTip(c.next);
    // A tip set beforehand shows that an empty result means the tip line was cleared, not left
    // alone.
    Window()->SetTip("before");
    // An empty text asks for the next hot tip from the rotation.
    ASSERT_EQ(Dialog()->UpdateHotTip(u""), S_OK);
    EXPECT_EQ(Window()->Tip().toStdString(), c.shown) << c.tips << " tips, next " << c.next;
    EXPECT_EQ(settings.GetNextHotTip(), c.nextAfter) << c.tips << " tips, next " << c.next;
  }
  // A text of its own is shown as it is and leaves the rotation alone.
  ASSERT_EQ(Dialog()->UpdateHotTip(u"Sending"), S_OK);
  EXPECT_EQ(Window()->Tip(), "Sending");
  EXPECT_EQ(CUserSettings().GetNextHotTip(), 1u);
}

}  // namespace
