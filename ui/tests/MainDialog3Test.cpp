#include "ui/MainDialog3.h"

#include "core/KeloMessages.h"
#include "hub/CentralHub.h"
#include "platform/messages/MessageLoop.h"
#include "platform/registry/RegistryKey.h"
#include "platform/tests/support/ChildProcess.h"
#include "platform/tests/support/IsolatedEnvironment.h"

#include <QApplication>
#include <QMainWindow>
#include <QTabWidget>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class MainDialog3Test : public ::testing::Test {
 protected:
  MainDialog3Test() : hub_([] { return std::unique_ptr<IMainDialog>(new CMainDialog3); }) {
    KeloMessages::Register();
    hub_.ClientServer().CheckAlreadyRunning();
    EXPECT_EQ(hub_.Startup(), S_OK);
  }
  ~MainDialog3Test() override { hub_.Shutdown(); }

  QMainWindow* MainWindow() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->objectName() == "KeloCentralMainWindow") return static_cast<QMainWindow*>(w);
    }
    return nullptr;
  }
  // Serves the hub's messages until the condition holds.
  bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  }

  IsolatedEnvironment env_;
  CCentralHub hub_;
};

TEST_F(MainDialog3Test, ASecondStartWithShoBringsTheWindowUp) {
  ASSERT_NE(MainWindow(), nullptr);
  EXPECT_FALSE(MainWindow()->isVisible());
  ChildProcess second(std::string(KELO_BIN_DIR) + "/KeloCentral", {"-sho"});
  second.Start();
  // The messenger waits for the hand-over, which this thread serves.
  ASSERT_TRUE(PumpUntil([&] { return !second.IsRunning(); }, 20s)) << second.Output();
  EXPECT_EQ(second.ExitCode(), 0) << second.Output();
  ASSERT_TRUE(PumpUntil([&] { return MainWindow()->isVisible(); }, 10s));
  auto* tabs = qobject_cast<QTabWidget*>(MainWindow()->centralWidget());
  ASSERT_NE(tabs, nullptr);
  ASSERT_EQ(tabs->count(), 4);
  EXPECT_EQ(tabs->tabText(0), "Send Messages");
  EXPECT_EQ(tabs->tabText(3), "Address Book");
}

TEST_F(MainDialog3Test, ClosingHidesWhileTheProgramKeepsRunningInTheBackground) {
  hub_.ShowMainWindow();
  ASSERT_TRUE(MainWindow()->isVisible());
  MainWindow()->close();
  EXPECT_FALSE(MainWindow()->isVisible());
  // Still running: a DoQuit would have ended this loop at once, the timer ends it instead.
  QTimer::singleShot(200, [] { platform::MessageLoop::PostQuit(7); });
  EXPECT_EQ(platform::MessageLoop::Run(), 7);
}

TEST_F(MainDialog3Test, ClosingQuitsWhenNeitherTrayNorBackgroundIsOn) {
  platform::RegistryKey key;
  platform::RegistryKey::Create(platform::Hive::CurrentUser, u"Software\\Kelo\\Central", &key);
  key.SetValue(u"SysTray", platform::RegValue::Dword(0));
  hub_.ShowMainWindow();
  MainWindow()->close();
  QTimer::singleShot(5000, [] { platform::MessageLoop::PostQuit(7); });
  EXPECT_EQ(platform::MessageLoop::Run(), 0);  // DoQuit ends the loop with 0
}

}  // namespace
