/*
 * Tests the single-instance machinery: how a copy-data block is read back into a command line, how
 * an exclusion name is scoped by its level number, and how the first object to check becomes the
 * server that answers the query message while a second one only sees it running. A last case opens
 * the runtime folder to everyone and expects the check to fail rather than report that no instance
 * runs.
 */
#include "hub/ClientServer.h"

#include "core/KeloMessages.h"
#include "platform/folders/KnownFolders.h"
#include "platform/tests/support/IsolatedEnvironment.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

class ClientServerTest : public ::testing::Test {
 protected:
  ClientServerTest() { KeloMessages::Register(); }
  IsolatedEnvironment env_;
  CClientServer clientServer_;
};

TEST_F(ClientServerTest, RetrieveCommandLineTakesOnlyOurBlocks) {
  const std::u16string line = u"-req kelo://send?item-type:0:text";
  // The NUL sits inside the array, so sizeof covers the tail as well and the reader has to stop at
  // the NUL to give "-sho".
  const char16_t withNul[] = u"-sho\0tail";
  // With an odd byte count only whole characters are taken: 9 bytes give 4 characters and the
  // stray byte is dropped. A foreign tag or a count without data fails and leaves the output
  // alone.
  const struct {
    const char* what;
    ULONG_PTR tag;
    DWORD bytes;
    const void* data;
    HRESULT hr;
    std::u16string expected;
  } cases[] = {
      {"whole line", KeloMessages::QueryServer, DWORD(line.size() * 2), line.data(), S_OK, line},
      {"empty line", KeloMessages::QueryServer, 0, nullptr, S_OK, u""},
      {"odd byte count", KeloMessages::QueryServer, 9, line.data(), S_OK, line.substr(0, 4)},
      {"stops at a NUL", KeloMessages::QueryServer, sizeof withNul, withNul, S_OK, u"-sho"},
      {"foreign tag", 0x1234, DWORD(line.size() * 2), line.data(), E_FAIL, u"unchanged"},
      {"bytes without data", KeloMessages::QueryServer, 8, nullptr, E_POINTER, u"unchanged"},
  };
  for (const auto& c : cases) {
    COPYDATASTRUCT block;
    block.dwData = c.tag;
    block.cbData = c.bytes;
    block.lpData = c.data;
    // Preset so that the failing cases can show that the output string was not touched.
    std::u16string out = u"unchanged";
    EXPECT_EQ(clientServer_.RetrieveCommandLine(&block, &out), c.hr) << c.what;
    EXPECT_EQ(out, c.expected) << c.what;
  }
  COPYDATASTRUCT block;
  block.dwData = KeloMessages::QueryServer;
  EXPECT_EQ(clientServer_.RetrieveCommandLine(&block, nullptr), E_POINTER);
}

TEST_F(ClientServerTest, ExclusionNamesCarryTheirScope) {
  // Fixes the domain and removes both display variables so that the names below depend only on the
  // level; DISPLAY is set again later to show that level 2 takes it when present.
  setenv("USERDOMAIN", "HOME-PC", 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  std::u16string name;
  // Level 4 gives the base, the domain and the login name; level 2 gives a fixed suffix without a
  // display and the display with one; levels 1 and 9 give the bare base.
  ASSERT_EQ(CClientServer::CreateExclusionName(&name, u"base", 4), S_OK);
  EXPECT_EQ(name.rfind(u"base-HOME-PC-", 0), 0u);
  EXPECT_GT(name.size(), std::u16string(u"base-HOME-PC-").size());  // the login name follows
  ASSERT_EQ(CClientServer::CreateExclusionName(&name, u"base", 2), S_OK);
  EXPECT_EQ(name, u"base-Win9x");
  setenv("DISPLAY", ":7", 1);
  ASSERT_EQ(CClientServer::CreateExclusionName(&name, u"base", 2), S_OK);
  EXPECT_EQ(name, u"base-:7");
  ASSERT_EQ(CClientServer::CreateExclusionName(&name, u"base", 1), S_OK);
  EXPECT_EQ(name, u"base");
  ASSERT_EQ(CClientServer::CreateExclusionName(&name, u"base", 9), S_OK);
  EXPECT_EQ(name, u"base");
  ASSERT_EQ(CClientServer::CreateExclusionName(&name, u"base", 3), S_OK);
  // Level 3 may give the bare base or the base, a dash and 17 more characters, so both shapes are
  // accepted and the size is printed when neither holds.
  EXPECT_TRUE(name == u"base" || (name.size() == 4 + 17 && name[4] == u'-')) << name.size();
  EXPECT_EQ(CClientServer::CreateExclusionName(nullptr, u"base", 1), E_POINTER);
}

TEST_F(ClientServerTest, OnlyTheServerAnswersTheQuery) {
  bool handled = false;
  // Before CheckAlreadyRunning has made this object the server, it marks the message handled but
  // answers 0.
  EXPECT_EQ(clientServer_.OnQueryServer(KeloMessages::QueryServer, 0, 0, handled), 0);
  EXPECT_TRUE(handled);
  bool running = true;
  ASSERT_EQ(clientServer_.CheckAlreadyRunning(&running), S_OK);
  EXPECT_FALSE(running);
  EXPECT_TRUE(clientServer_.IsServer());
  // Once it is the server, it answers with the message's own id.
  EXPECT_EQ(clientServer_.OnQueryServer(KeloMessages::QueryServer, 0, 0, handled), LRESULT(KeloMessages::QueryServer));
  // A second object in the same process finds the instance running and does not become the server;
  // no window has been published, so looking one up fails.
  CClientServer second;
  ASSERT_EQ(second.CheckAlreadyRunning(&running), S_OK);
  EXPECT_TRUE(running);
  EXPECT_FALSE(second.IsServer());
  platform::RemoteWindow window;
  EXPECT_EQ(second.FindOtherInstance(&window), E_FAIL);  // nobody has published a window
}

// A runtime folder others may write in could hold a planted lock: the check must fail, not
// report that no instance runs (which would start a second signed-in one).
TEST_F(ClientServerTest, AnUnusableRuntimeFolderIsNeverReadAsNoInstance) {
  const std::string runtime = platform::KnownFolders::UserRuntime();
  ASSERT_FALSE(runtime.empty());
  // With the folder writable by all, the check must return access denied, must not become the
  // server, and must then answer the query with 0.
  ASSERT_EQ(chmod(runtime.c_str(), 0777), 0);
  bool running = false;
  EXPECT_EQ(clientServer_.CheckAlreadyRunning(&running), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(clientServer_.IsServer());
  bool handled = false;
  EXPECT_EQ(clientServer_.OnQueryServer(KeloMessages::QueryServer, 0, 0, handled), 0);
}

}  // namespace
