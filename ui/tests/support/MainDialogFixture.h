#pragma once
// A started hub with the real main window on the offscreen platform, in its own settings
// store and folders, with the window's parts at hand.
#include "core/KeloMessages.h"
#include "core/UserSettings.h"
#include "hub/CentralHub.h"
#include "platform/tests/support/IsolatedEnvironment.h"
#include "ui/MainDialog3.h"
#include "ui/MainWindow.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <chrono>
#include <functional>

class MainDialogFixture : public ::testing::Test {
 protected:
  MainDialogFixture() : hub_([] { return std::unique_ptr<IMainDialog>(new CMainDialog3); }) {
    KeloMessages::Register();
    CUserSettings settings;
    settings.SetShowWizard(false);
    settings.SetCheckForUpdates(false);
  }
  ~MainDialogFixture() override { hub_.Shutdown(); }

  void Start() {
    bool running = true;
    ASSERT_EQ(hub_.ClientServer().CheckAlreadyRunning(&running), S_OK);
    ASSERT_FALSE(running);
    ASSERT_EQ(hub_.Startup(), S_OK);
    ASSERT_NE(Dialog(), nullptr);
  }
  CMainDialog3* Dialog() { return dynamic_cast<CMainDialog3*>(hub_.MainDialog()); }
  CMainWindow* Window() { return Dialog()->MainWindow(); }
  template <typename T>
  T* Find(const char* name) {
    return Window()->findChild<T*>(QString::fromLatin1(name));
  }

  // Serves the hub's messages until the condition holds.
  static bool PumpUntil(const std::function<bool()>& condition,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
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
