/*
 * Tests the hub's command-line parsing and its start, quit and shut-down cycle, each inside an
 * isolated environment so the registry values and files of one test do not reach another. The
 * parsing test sets or removes the tray value before every case, because a hidden start depends on
 * it.
 */
#include "hub/CentralHub.h"

#include "core/KeloMessages.h"
#include "platform/messages/MessageLoop.h"
#include "platform/registry/RegistryKey.h"
#include "platform/tests/support/IsolatedEnvironment.h"

#include <gtest/gtest.h>
#include <optional>

namespace {

class CentralHubTest : public ::testing::Test {
 protected:
  // Registers the program's message ids before each test, so every hub made in the test finds
  // them.
  CentralHubTest() { KeloMessages::Register(); }
  IsolatedEnvironment env_;
};

TEST_F(CentralHubTest, CommandLinesChooseTheStartAction) {
  // Each case holds the command line, the tray value to store (none removes it), the expected
  // result and the action reported; a rejected switch still reports kStartHub.
  const struct {
    std::u16string line;
    std::optional<DWORD> sysTray;
    HRESULT hr;
    int action;
  } cases[] = {
      {u"", std::nullopt, S_OK, CCentralHub::kShowMainWindow},
      {u"-", std::nullopt, E_INVALIDARG, CCentralHub::kStartHub},
      {u"-re", std::nullopt, E_INVALIDARG, CCentralHub::kStartHub},
      {u"-req", std::nullopt, E_INVALIDARG, CCentralHub::kStartHub},
      {u"-req ", std::nullopt, E_INVALIDARG, CCentralHub::kStartHub},
      {u"-req kelo://show?", std::nullopt, S_OK, CCentralHub::kProcessAgain},  // no work queue yet
      {u"-REQ kelo://show?", std::nullopt, S_OK, CCentralHub::kStartHub},      // switches are case-sensitive
      {u"-ext", std::nullopt, S_OK, CCentralHub::kLeave},
      {u"-reg", std::nullopt, S_OK, CCentralHub::kLeave},
      {u"-urg", std::nullopt, S_OK, CCentralHub::kLeave},
      {u"-sho", std::nullopt, S_OK, CCentralHub::kShowMainWindow},
      {u"-hid", std::nullopt, S_OK, CCentralHub::kStartHidden},
      {u"-hid", 0u, S_OK, CCentralHub::kShowMainWindow},
      {u"-whatever", std::nullopt, S_OK, CCentralHub::kStartHub},
  };
  for (const auto& c : cases) {
    platform::RegistryKey key;
    platform::RegistryKey::Create(platform::Hive::CurrentUser, u"Software\\Kelo\\Central", &key);
    // The value is reset for every case so that one case's setting cannot reach the next; a stored
    // 0 turns "-hid" into showing the main window.
    if (c.sysTray) {
      key.SetValue(u"SysTray", platform::RegValue::Dword(*c.sysTray));
    } else {
      key.DeleteValue(u"SysTray");
    }
    CCentralHub hub(nullptr);
    int action = -1;
    // The line is narrowed to bytes only to label a failure, which is enough for the plain ASCII
    // lines of the table.
    EXPECT_EQ(hub.ProcessCmdLine(c.line.c_str(), &action), c.hr) << std::string(c.line.begin(), c.line.end());
    EXPECT_EQ(action, c.action) << std::string(c.line.begin(), c.line.end());
  }
  CCentralHub hub(nullptr);
  // A null action pointer is refused, while the null line below is read as the empty one.
  EXPECT_EQ(hub.ProcessCmdLine(u"", nullptr), E_POINTER);
  int action = 0;
  EXPECT_EQ(hub.ProcessCmdLine(nullptr, &action), S_OK);  // a missing line is the empty line
  EXPECT_EQ(action, CCentralHub::kShowMainWindow);
}

TEST_F(CentralHubTest, DoQuitEndsTheLoopAndStartupIsOnce) {
  CCentralHub hub(nullptr);
  ASSERT_EQ(hub.Startup(), S_OK);
  EXPECT_TRUE(hub.IsStarted());
  EXPECT_EQ(hub.Startup(), S_OK);  // a second call does nothing
  hub.DoQuit();
  // DoQuit has already posted the quit, so Run returns at once with exit code 0 instead of
  // blocking the test.
  EXPECT_EQ(platform::MessageLoop::Run(), 0);
  EXPECT_EQ(hub.Shutdown(), S_OK);
  EXPECT_FALSE(hub.IsStarted());
  EXPECT_EQ(hub.Shutdown(), S_OK);  // harmless when repeated
}

}  // namespace
