/*
 * Checks that the reminder log appends CRLF-ended lines to the file at LogPath, that each line is
 * on disk as soon as it is written, that overlong text is cut to kLineLimit characters, that the
 * file is started again if it or its folder is removed, and that Reset deletes it. env_ is
 * declared before log_, so it is built first and destroyed last around each test.
 */
#include "reminders/ReminderLog.h"

#include "platform/tests/support/IsolatedEnvironment.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

class ReminderLogTest : public ::testing::Test {
 protected:
  IsolatedEnvironment env_;
  CReminderLog log_;
};

TEST_F(ReminderLogTest, EachLineIsOnDiskBeforeTheNextIsWritten) {
  log_.Reset();
  log_.Line("first %d", 1);
  EXPECT_EQ("first 1\r\n", ReadFileText(CReminderLog::LogPath())) << "a held log must be flushed per line";
  // The 40 characters past kLineLimit are dropped, not carried onto a second line.
  log_.Text(std::string(CReminderLog::kLineLimit + 40, 'x'));
  EXPECT_EQ("first 1\r\n" + std::string(CReminderLog::kLineLimit, 'x') + "\r\n",
            ReadFileText(CReminderLog::LogPath()));
}

TEST_F(ReminderLogTest, ALogRemovedWhileHeldIsStartedAgain) {
  struct Case {
    const char* name;
    void (*remove)(const std::string& path);
  };
  const Case cases[] = {
      {"file deleted", [](const std::string& path) { std::filesystem::remove(path); }},
      {"folder removed",
       [](const std::string& path) {
         std::filesystem::remove_all(std::filesystem::path(path).parent_path());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Reset();
    log_.Line("before");
    c.remove(CReminderLog::LogPath());
    log_.Line("after");
    EXPECT_EQ("after\r\n", ReadFileText(CReminderLog::LogPath()));
  }
}

TEST_F(ReminderLogTest, ResetDropsTheHeldLogAndItsLines) {
  log_.Line("previous run");
  log_.Reset();
  EXPECT_FALSE(FileExists(CReminderLog::LogPath()));
  log_.Line("this run");
  EXPECT_EQ("this run\r\n", ReadFileText(CReminderLog::LogPath()));
}

}  // namespace
