#pragma once
// Drives the reminders plugin directly under a fixed time zone and a fixed "now"
// (Tuesday 10 March 2026, 12:00 local): the calendar is a copy of one fixture file that a
// test swaps as the user would save a new version, the host records what is sent, and
// every "add-data" is completed with an item key as the service would answer.
#include "platform/calendar/OleDate.h"
#include "platform/registry/RegistryKey.h"
#include "platform/tests/support/IsolatedEnvironment.h"
#include "reminders/KeloReminders.h"
#include "reminders/ReminderLog.h"
#include "reminders/tests/support/RecordingHost.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

class ReminderPluginFixture : public ::testing::Test {
 protected:
  // Central European time: the clocks go forward on Sunday 29 March 2026.
  static constexpr const char* kZone = "CET-1CEST,M3.5.0,M10.5.0/3";

  void SetUp() override {
    setenv("TZ", kZone, 1);
    tzset();
    calendar_ = env_.Path("calendar.ics");
    SetDword(u"Enabled", 1);
    SetProfile(calendar_);
  }
  void TearDown() override {
    if (plugin_) plugin_->Shutdown();
    plugin_.reset();
    host_.TakeCalls();
  }

  static double Now() { return platform::OleDate::FromFields(2026, 3, 10, 12); }

  static void SetDword(const char16_t* name, DWORD value) {
    platform::RegistryKey key;
    ASSERT_EQ(ERROR_SUCCESS,
              platform::RegistryKey::Create(platform::Hive::CurrentUser, u"Software\\Kelo\\Reminders", &key));
    ASSERT_EQ(ERROR_SUCCESS, key.SetValue(name, platform::RegValue::Dword(value)));
  }
  static DWORD GetDword(const char16_t* name, DWORD missing) {
    platform::RegistryKey key;
    DWORD value = missing;
    if (platform::RegistryKey::Open(platform::Hive::CurrentUser, u"Software\\Kelo\\Reminders", &key) != 0 ||
        key.QueryDword(name, &value) != 0) {
      return missing;
    }
    return value;
  }
  static void SetProfile(const std::string& profile) {
    platform::RegistryKey key;
    ASSERT_EQ(ERROR_SUCCESS,
              platform::RegistryKey::Create(platform::Hive::CurrentUser, u"Software\\Kelo\\Reminders", &key));
    std::u16string wide(profile.begin(), profile.end());
    ASSERT_EQ(ERROR_SUCCESS, key.SetValue(u"OutlookProfile", platform::RegValue::String(wide)));
  }

  static std::string Fixture(const std::string& name) {
    return ReadFileText(std::string(KELO_REMINDER_FIXTURES) + "/" + name);
  }
  // Saves a new version of the calendar as an editor does: a temporary file renamed over it.
  void UseCalendar(const std::string& name) {
    const std::string text = Fixture(name);
    ASSERT_FALSE(text.empty()) << name;
    WriteFileText(calendar_ + ".tmp", text);
    ASSERT_EQ(0, std::rename((calendar_ + ".tmp").c_str(), calendar_.c_str()));
  }

  // Startup and the first Thunk (which only asks for the first pass).
  void Start() {
    plugin_ = std::make_unique<CKeloReminders>();
    plugin_->SyncForTesting().SetNowForTesting(&Now);
    plugin_->SyncForTesting().SetPausesForTesting(Pauses::Off);
    ASSERT_EQ(S_OK, plugin_->Startup(&host_));
    ASSERT_EQ(S_OK, plugin_->Thunk());
    host_.TakeSchedules();
  }

  // One pass; every "add-data" is completed with "key-<item id>".
  std::vector<RecordingHost::Call> Pass(HRESULT expected = S_OK) {
    EXPECT_EQ(expected, plugin_->Thunk());
    return CompleteAdds(host_.TakeCalls());
  }

  std::vector<RecordingHost::Call> CompleteAdds(std::vector<RecordingHost::Call> calls) {
    for (const auto& call : calls) {
      if (call.context == nullptr) continue;
      TestBag result;
      result.Add(u"result", u"1", 0);
      const std::string key = "key-" + std::to_string(call.itemId);
      result.Add(u"itemkey", std::u16string(key.begin(), key.end()).c_str(), 0);
      plugin_->OnRequestComplete(call.itemId, call.context, 1, &result);
    }
    return calls;
  }

  static std::vector<std::u16string> Functions(const std::vector<RecordingHost::Call>& calls) {
    std::vector<std::u16string> functions;
    for (const auto& call : calls) functions.push_back(call.function);
    return functions;
  }

  static std::string Log() { return ReadFileText(CReminderLog::LogPath()); }

  IsolatedEnvironment env_;
  RecordingHost host_;
  std::unique_ptr<CKeloReminders> plugin_;
  std::string calendar_;
};
