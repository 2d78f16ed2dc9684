#include "ui/MainDialog3.h"

#include "platform/messages/MessageLoop.h"
#include "platform/registry/RegistryKey.h"
#include "platform/tests/support/ChildProcess.h"
#include "ui/tests/support/MainDialogFixture.h"

#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

namespace {

using namespace std::chrono_literals;

class MainDialog3Test : public MainDialogFixture {
 protected:
  MainDialog3Test() { Start(); }
};

TEST_F(MainDialog3Test, ASecondStartWithShoBringsTheWindowUp) {
  EXPECT_FALSE(Window()->isVisible());
  ChildProcess second(std::string(KELO_BIN_DIR) + "/KeloCentral", {"-sho"});
  second.Start();
  // The messenger waits for the hand-over, which this thread serves.
  ASSERT_TRUE(PumpUntil([&] { return !second.IsRunning(); })) << second.Output();
  EXPECT_EQ(second.ExitCode(), 0) << second.Output();
  ASSERT_TRUE(PumpUntil([&] { return Window()->isVisible(); }, 10s));
  auto* tabs = Find<QTabWidget>("pageTabs");
  ASSERT_NE(tabs, nullptr);
  ASSERT_EQ(tabs->count(), 4);
  EXPECT_EQ(tabs->tabText(0), "Send Messages");
  EXPECT_EQ(tabs->tabText(1), "Send Contacts");
  EXPECT_EQ(tabs->tabText(2), "Sent Items");
  EXPECT_EQ(tabs->tabText(3), "Address Book");
  // Signed out, the sign-in page is what the user sees.
  EXPECT_FALSE(Window()->IsShowingPages());
}

TEST_F(MainDialog3Test, EditDataSelectsThePageOfTheItemType) {
  struct Case {
    const char16_t* type;  // null: no "item-type"
    int startPage;
    int expectedPage;
  } cases[] = {
      {u"text", CMainWindow::kSentItemsPage, CMainWindow::kMessagePage},
      {u"ctct", CMainWindow::kMessagePage, CMainWindow::kContactPage},
      {u"appt", CMainWindow::kAddressBookPage, CMainWindow::kAddressBookPage},
      {nullptr, CMainWindow::kContactPage, CMainWindow::kContactPage},
  };
  for (const Case& c : cases) {
    Window()->Tabs()->setCurrentIndex(c.startPage);
    CKeloData bag;
    if (c.type) bag.Set(u"item-type", c.type);
    EXPECT_EQ(Dialog()->EditData(&bag), S_OK);
    EXPECT_EQ(Window()->Tabs()->currentIndex(), c.expectedPage)
        << "type " << (c.type ? "set" : "none") << " from page " << c.startPage;
  }
  EXPECT_EQ(Dialog()->EditData(nullptr), E_POINTER);
}

TEST_F(MainDialog3Test, PleaseWaitEndsWithTheHubsResultOrWithCancel) {
  QTimer::singleShot(100, [this] { Dialog()->ClosePleaseWait(1); });
  EXPECT_EQ(Dialog()->ShowPleaseWait(u"still sending"), 1);

  QTimer::singleShot(100, [this] {
    auto* dialog = Window()->findChild<QDialog*>("pleaseWaitDialog");
    ASSERT_NE(dialog, nullptr);
    dialog->reject();  // the Cancel button
  });
  EXPECT_EQ(Dialog()->ShowPleaseWait(u"still sending"), 0);
  EXPECT_EQ(Dialog()->ClosePleaseWait(1), S_FALSE);  // nothing open any more
}

TEST_F(MainDialog3Test, PremiumQuestionWaitsForTheUserAndNeverSpendsUnasked) {
  int answer = 7;
  EXPECT_EQ(Dialog()->AskPremiumSend(3, u"Message to 555: hello", &answer), E_PENDING);
  EXPECT_EQ(answer, 0);
  auto* box = Window()->findChild<QMessageBox*>("premiumQuestion");
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->isVisible());
  EXPECT_EQ(box->informativeText(), "Message to 555: hello");
  // The answer goes to a queue that does not exist while signed out: nothing happens.
  box->findChild<QPushButton*>("premiumCancel")->click();
  EXPECT_EQ(Dialog()->AskPremiumSend(3, u"", nullptr), E_POINTER);
}

TEST_F(MainDialog3Test, TheServicesNoticeLinksOnlyToWebAddresses) {
  struct Case {
    const char16_t* url;
    bool link;
  } cases[] = {
      {u"https://www.kelo-swoop.example/credits", true},
      {u"http://127.0.0.1/help", true},
      {u"file:///etc/passwd", false},
      {u"javascript:alert(1)", false},
      {u"kelo://send?dest-number=1", false},
      {u"", false},
  };
  for (const Case& c : cases) {
    WorkItemNotice notice{u"Credits",     u"Almost out", u"<b>Buy</b> more",
                          u"Buy credits", c.url,         u"Message to 555"};
    ASSERT_EQ(Dialog()->ShowNotice(1, notice), S_OK);
    auto* dialog = Window()->findChild<QDialog*>("noticeDialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Credits");
    // The service's texts are shown as they are, never as markup.
    EXPECT_EQ(dialog->findChild<QLabel*>("noticeMessage")->textFormat(), Qt::PlainText);
    auto* link = dialog->findChild<QLabel*>("noticeLink");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->textFormat() == Qt::RichText, c.link) << QString::fromStdU16String(c.url).toStdString();
    EXPECT_EQ(link->text().contains("href"), c.link) << QString::fromStdU16String(c.url).toStdString();
    delete dialog;
  }
}

TEST_F(MainDialog3Test, ThePasteKeyCannotBeGrabbedWithoutX11) {
  EXPECT_EQ(Dialog()->RegisterPasteHotKey(true), HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
  EXPECT_TRUE(SUCCEEDED(Dialog()->RegisterPasteHotKey(false)));
}

// ---- Closing the window: each case starts its own hub in its own settings.

struct CloseCase {
  const char* name;
  int sysTray;          // -1: missing
  int runInBackground;  // -1: missing (then it follows "SysTray")
  bool quits;
  bool hidden;     // else still visible
  bool minimised;  // no tray on this desktop: minimised instead of hidden
};

class MainDialog3CloseTest : public MainDialogFixture, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(MainDialog3CloseTest, ClosingFollowsTheTrayAndBackgroundSettings) {
  const CloseCase& c = GetParam();
  ASSERT_FALSE(CSysTrayIcon::IsTrayAvailable());  // offscreen
  platform::RegistryKey key;
  platform::RegistryKey::Create(platform::Hive::CurrentUser, u"Software\\Kelo\\Central", &key);
  if (c.sysTray >= 0) key.SetValue(u"SysTray", platform::RegValue::Dword(c.sysTray));
  if (c.runInBackground >= 0) key.SetValue(u"RunInBackground", platform::RegValue::Dword(c.runInBackground));
  Start();
  hub_.ShowMainWindow();
  ASSERT_TRUE(Window()->isVisible());
  Window()->close();
  // A DoQuit ends the loop with 0 at once; otherwise the timer ends it with 7. The timer
  // goes with the test: left running, it would end a later test's loop.
  QTimer giveUp;
  giveUp.setSingleShot(true);
  giveUp.callOnTimeout([] { platform::MessageLoop::PostQuit(7); });
  giveUp.start(300);
  EXPECT_EQ(platform::MessageLoop::Run(), c.quits ? 0 : 7);
  if (c.quits) return;
  EXPECT_EQ(!Window()->isVisible(), c.hidden);
  EXPECT_EQ(Window()->isMinimized(), c.minimised);
  EXPECT_FALSE(Dialog()->IsWindowVisible());  // put away either way
  // From the tray (or the task bar) it comes back.
  Dialog()->DoWindow();
  EXPECT_TRUE(Dialog()->IsWindowVisible());
}

INSTANTIATE_TEST_SUITE_P(Settings, MainDialog3CloseTest,
                         ::testing::Values(CloseCase{"TrayDefault", -1, -1, false, false, true},
                                           CloseCase{"TrayOnBackgroundOff", 1, 0, false, false, true},
                                           CloseCase{"TrayOffBackgroundMissing", 0, -1, true, false, false},
                                           CloseCase{"TrayOffBackgroundOff", 0, 0, true, false, false},
                                           CloseCase{"TrayOffBackgroundOn", 0, 1, false, true, false}),
                         [](const ::testing::TestParamInfo<CloseCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
