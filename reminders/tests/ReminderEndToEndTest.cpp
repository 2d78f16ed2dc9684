// The whole road: a calendar file read by the plugin inside a running KeloCentral, signed in
// to a real kelo-service, whose outbox holds each reminder at its due time, replaces it when
// the appointment moves and cancels it when the appointment is deleted.
#include "platform/registry/RegistryKey.h"
#include "platform/tests/support/ChildProcess.h"
#include "platform/tests/support/IsolatedEnvironment.h"
#include "queue/tests/support/ServiceProcess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <sstream>

namespace {

using namespace std::chrono_literals;

// Path to the built host program; the test skips itself when the file is not executable.
const std::string kKeloCentral = std::string(KELO_BIN_DIR) + "/KeloCentral";
// Unix time is counted in seconds, so these are the minute and the hour in seconds.
constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 3600;
// A pass comes at the plugin host's first 15-second tick after its time, plus the sending.
constexpr auto kPassLimit = 45s;

// Formats seconds since the epoch as a UTC iCalendar date-time, so 0 gives 19700101T000000Z.
// gmtime_r fills a local tm instead of using gmtime's shared buffer.
std::string IcsTime(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

// Formats the same UTC instant the way the outbox listing prints due times, so rows can be
// compared as strings.
std::string OutboxTime(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Builds one 30-minute VEVENT with a display alarm leadMinutes before the start, using CRLF line
// ends as iCalendar requires; a lead of 10 gives TRIGGER:-PT10M.
std::string Event(const std::string& uid, const std::string& subject, int64_t start, int leadMinutes) {
  return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nSUMMARY:" + subject + "\r\nDTSTART:" + IcsTime(start) +
         "\r\nDTEND:" + IcsTime(start + 30 * kMinute) +
         "\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:x\r\nTRIGGER:-PT" + std::to_string(leadMinutes) +
         "M\r\nEND:VALARM\r\nEND:VEVENT\r\n";
}

std::string Calendar(const std::string& events) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Kelo//End to end//EN\r\n" + events +
         "END:VCALENDAR\r\n";
}

// One outbox row cut from the tab-separated listing.
struct Row {
  std::string due;
  std::string state;
  std::string detail;
};

class ReminderEndToEnd : public ::testing::Test {
 protected:
  // service_ takes its database path from env_, which is declared first and so is built first.
  ReminderEndToEnd() : service_(env_.Path("service.db")) {}

  void SetValue(const char16_t* key, const char16_t* name, const platform::RegValue& value) {
    platform::RegistryKey opened;
    ASSERT_EQ(ERROR_SUCCESS, platform::RegistryKey::Create(platform::Hive::CurrentUser, key, &opened));
    ASSERT_EQ(ERROR_SUCCESS, opened.SetValue(name, value));
  }
  // Each byte becomes one char16_t code unit, so only ASCII text such as these paths and endpoints
  // converts as written.
  static std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

  // The outbox rows whose text names the subject.
  std::vector<Row> Rows(const std::string& subject) {
    std::string out;
    service_.Admin({"outbox"}, &out);
    std::vector<Row> rows;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> cells;
      std::istringstream split(line);
      // Column 9 holds the message text, 2 the due time, 3 the state and 10 the detail, which may
      // be missing.
      for (std::string cell; std::getline(split, cell, '\t');) cells.push_back(cell);
      // An empty detail ends the line with its separator.
      if (cells.size() >= 10 && cells[9].find("Reminder: " + subject) != std::string::npos) {
        rows.push_back({cells[2], cells[3], cells.size() > 10 ? cells[10] : ""});
      }
    }
    return rows;
  }
  std::string Outbox() {
    std::string out;
    service_.Admin({"outbox"}, &out);
    return out;
  }
  // The file is written under a temporary name and renamed over the calendar, so the plugin never
  // reads a half-written file; on POSIX, rename replaces the target in one step.
  void Save(const std::string& text) {
    WriteFileText(calendar_ + ".tmp", text);
    ASSERT_EQ(0, std::rename((calendar_ + ".tmp").c_str(), calendar_.c_str()));
  }

  IsolatedEnvironment env_;
  ServiceProcess service_;
  std::string calendar_ = env_.Path("exported.ics");
};

TEST_F(ReminderEndToEnd, CalendarRemindersReachTheServiceAndFollowTheCalendar) {
  if (!ServiceProcess::Available() || access(kKeloCentral.c_str(), X_OK) != 0 ||
      access((std::string(KELO_BIN_DIR) + "/Plugins/libKeloReminders.so").c_str(), R_OK) != 0) {
    GTEST_SKIP() << "KeloCentral, kelo-service or the plugin is not built";
  }
  ASSERT_EQ(0, service_.Admin({"user", "add", "ann", "pw", "--phone", "+1 555 0100", "--verified", "--free",
                               "50", "--paid", "50"}));
  std::string output;
  ASSERT_TRUE(service_.Start(&output)) << output;
  // These values point the host at the test service, turn off its wizard and update check, sign it
  // in, name the calendar file, and set both pass delays to zero.
  SetValue(u"Software\\Kelo\\API", u"Server", platform::RegValue::String(Wide(service_.Endpoint())));
  SetValue(u"Software\\Kelo\\Central", u"ShowWizard", platform::RegValue::Dword(0));
  SetValue(u"Software\\Kelo\\Central", u"CheckForUpdates", platform::RegValue::Dword(0));
  SetValue(u"Software\\Kelo\\Account", u"Username", platform::RegValue::String(u"ann"));
  SetValue(u"Software\\Kelo\\Account", u"Password", platform::RegValue::String(u"pw"));
  SetValue(u"Software\\Kelo\\Account", u"SavePassword", platform::RegValue::Dword(1));
  SetValue(u"Software\\Kelo\\Reminders", u"OutlookProfile", platform::RegValue::String(Wide(calendar_)));
  SetValue(u"Software\\Kelo\\Reminders", u"FirstPassDelaySeconds", platform::RegValue::Dword(0));
  SetValue(u"Software\\Kelo\\Reminders", u"PassIntervalSeconds", platform::RegValue::Dword(0));

  // Rounded down to a whole minute, so event times and due times have no seconds and the printed
  // strings match.
  const int64_t now = time(nullptr) / kMinute * kMinute;
  // Its reminder time has passed but it has not started: due at once.
  const int64_t soon = now + 5 * kMinute;
  // Soon is due at now minus 5 minutes, already past; Later is due at now plus 2 h 30, so it stays
  // pending.
  const int64_t later = now + 3 * kHour;
  Save(Calendar(Event("soon@test", "Soon", soon, 10) + Event("later@test", "Later", later, 30)));

  ChildProcess program(kKeloCentral, {"-hid"});
  program.Start();
  // The wait allows one pass plus 30 s for the host to start and sign in.
  ASSERT_TRUE(WaitUntil([&] { return Rows("Later").size() == 1; }, kPassLimit + 30s))
      << program.Output() << Outbox();
  EXPECT_EQ(OutboxTime(later - 30 * kMinute), Rows("Later")[0].due);
  EXPECT_EQ("pending", Rows("Later")[0].state);
  // The Soon reminder was already due, so it is sent at once and reaches delivered.
  ASSERT_TRUE(
      WaitUntil([&] { return Rows("Soon").size() == 1 && Rows("Soon")[0].state == "delivered"; }, 30s))
      << Outbox();
  EXPECT_EQ(OutboxTime(soon - 10 * kMinute), Rows("Soon")[0].due);

  // Moved by an hour: the old reminder is replaced by one at the new time.
  Save(Calendar(Event("soon@test", "Soon", soon, 10) + Event("later@test", "Later", later + kHour, 30)));
  // Moving Later adds a second row: the first row is cancelled, and the second is due at the new
  // start minus 30 minutes.
  ASSERT_TRUE(WaitUntil([&] { return Rows("Later").size() == 2; }, kPassLimit)) << Outbox();
  EXPECT_EQ("cancelled", Rows("Later")[0].state);
  EXPECT_EQ(OutboxTime(later + kHour - 30 * kMinute), Rows("Later")[1].due);
  EXPECT_EQ("pending", Rows("Later")[1].state);

  // Deleted: withdrawn.
  Save(Calendar(Event("soon@test", "Soon", soon, 10)));
  // Removing the event cancels the replacement row, with detail "deleted".
  ASSERT_TRUE(WaitUntil([&] { return Rows("Later").size() == 2 && Rows("Later")[1].state == "cancelled"; },
                        kPassLimit))
      << Outbox();
  EXPECT_EQ("deleted", Rows("Later")[1].detail);
  EXPECT_EQ(1u, Rows("Soon").size()) << "an unchanged appointment is not sent again";

  // A second run with -ext ends the running host, which must then exit within 30 s.
  EXPECT_EQ(0, ChildProcess::Run(kKeloCentral, {"-ext"}, 30s));
  EXPECT_TRUE(program.Wait(30s));
}

}  // namespace
