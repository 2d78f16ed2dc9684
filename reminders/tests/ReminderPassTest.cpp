/*
 * Drives the reminders plugin through ReminderPluginFixture. UseCalendar puts a calendar file in
 * place, Start brings the plugin up against RecordingHost, and Pass runs one pass and returns the
 * Process calls it made. The tests cover an add for a new appointment with a reminder, an update
 * or delete under the key from the earlier add, silence for unchanged or out-of-window
 * appointments, retries after failed requests, and a shutdown in mid-pass. The reminder database
 * under Documents/Kelo outlives a TearDown, so tests that restart in a loop delete it first.
 */
#include "reminders/tests/support/ReminderPluginFixture.h"

#include "platform/folders/KnownFolders.h"
#include "reminders/ReminderDatabase.h"
#include "reminders/TesselPtr.h"

#include <thread>

namespace {

using Calls = std::vector<RecordingHost::Call>;
const std::u16string kAdd = u"add-data";
const std::u16string kUpdate = u"update-data";
const std::u16string kDelete = u"delete-data";

class ReminderPass : public ReminderPluginFixture {};

TEST_F(ReminderPass, NewAppointmentIsAddedWithItsFieldsAndReminder) {
  UseCalendar("one-appointment.ics");
  Start();
  const Calls calls = Pass();
  ASSERT_EQ(1u, calls.size());
  const RecordingHost::Call& add = calls[0];
  EXPECT_EQ(kAdd, add.function);
  EXPECT_EQ(6, add.flags);
  EXPECT_EQ((std::map<std::u16string, std::u16string>{
                {u"item-type", u"appt"},
                {u"source-url", u"kelo-reminders-plugin"},
                {u"appt_subject", u"Dentist"},
                {u"appt_location", u"Hauptstrasse 5"},
                {u"appt_categories", u"Health, Family"},
                // 10:00 local in winter is 09:00 UTC; the reminder half an hour before.
                {u"appt_occurrence_list", u"2026-03-12-09-00-00.2026-03-12-10-00-00.2026-03-12-08-30-00"},
                {u"appt_display_dates", u"10:00AM"},
            }),
            add.fields);
  // TakeSchedules also empties the host's list, so later checks count only new requests.
  EXPECT_EQ((std::vector<uint32_t>{300000}), host_.TakeSchedules()) << "the next pass in five minutes";
}

TEST_F(ReminderPass, UnchangedAppointmentCostsNoRequest) {
  UseCalendar("one-appointment.ics");
  Start();
  ASSERT_EQ(1u, Pass().size());
  // The stored record matches the calendar, so repeated passes send no request at all.
  EXPECT_TRUE(Pass().empty());
  EXPECT_TRUE(Pass().empty());
  EXPECT_EQ(std::string::npos, Log().find("Reminder Delete Unprocessed")) << "its record stays processed";
}

TEST_F(ReminderPass, ChangesInTheCalendarReachTheServiceUnderTheStoredKey) {
  struct Case {
    const char* name;
    const char* after;
    std::u16string function;
  } cases[] = {
      {"moved", "one-appointment-moved.ics", kUpdate},
      {"deleted", "no-appointments.ics", kDelete},
      {"reminder switched off", "one-appointment-reminder-off.ics", kDelete},
      {"reminder now more than 60 days ahead", "reminder-beyond-60-days.ics", kDelete},
      {"under way", "under-way.ics", kDelete},
      {"over", "past.ics", kDelete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // TearDown stops the last case's plugin, and deleting the database drops its record, so the
    // pass at 126 always starts from an empty store.
    TearDown();
    std::remove((platform::KnownFolders::Documents() + "/Kelo/CalendarReminders.db").c_str());
    UseCalendar("one-appointment.ics");
    Start();
    const Calls added = Pass();
    ASSERT_EQ(1u, added.size());
    UseCalendar(c.after);
    const Calls changed = Pass();
    ASSERT_EQ(1u, changed.size());
    EXPECT_EQ(c.function, changed[0].function);
    // RecordingHost numbers recorded calls 1, 2, 3 and so on; the change must carry "key-" and the
    // add's id, so id 1 gives "key-1".
    const std::string key = "key-" + std::to_string(added[0].itemId);
    EXPECT_EQ(std::u16string(key.begin(), key.end()), changed[0].fields.at(u"itemkey"));
    EXPECT_EQ(nullptr, changed[0].context);
    if (c.function == kDelete) {
      // After a delete the record is gone, so a further pass sends no second delete.
      EXPECT_TRUE(Pass().empty()) << "a withdrawn record is gone";
    }
  }
}

TEST_F(ReminderPass, MovedAppointmentCarriesItsNewTimes) {
  UseCalendar("one-appointment.ics");
  Start();
  Pass();
  UseCalendar("one-appointment-moved.ics");
  const Calls calls = Pass();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(u"2026-03-13-13-00-00.2026-03-13-14-00-00.2026-03-13-12-30-00",
            calls[0].fields.at(u"appt_occurrence_list"));
  EXPECT_EQ(u"02:00PM", calls[0].fields.at(u"appt_display_dates"));
}

TEST_F(ReminderPass, AppointmentsNobodyAskedToBeRemindedOfAreNotSent) {
  // Without a reminder an appointment used to be sent however far ahead it lay.
  UseCalendar("future-without-reminder.ics");
  Start();
  EXPECT_TRUE(Pass().empty());
}

TEST_F(ReminderPass, AppointmentsOutsideTheWindowCauseNothingWithoutARecord) {
  for (const char* name : {"reminder-beyond-60-days.ics", "under-way.ics", "past.ics"}) {
    SCOPED_TRACE(name);
    // No database removal is needed here, because these calendars never lead to a stored record.
    TearDown();
    UseCalendar(name);
    Start();
    EXPECT_TRUE(Pass().empty());
  }
}

TEST_F(ReminderPass, RecurringAppointmentsSendTheirNextOccurrences) {
  struct Case {
    const char* file;
    size_t occurrences;
    std::vector<std::u16string> starts;  // the first occurrences' UTC starts, in order
  } cases[] = {
      // Daily with the 12th deleted and the 13th moved to 17:00; the clocks change on the 29th.
      {"daily.ics", 19, {u"2026-03-11-08-00-00", u"2026-03-13-16-00-00", u"2026-03-14-08-00-00"}},
      {"weekly-interval.ics", 10, {u"2026-03-17-17-00-00", u"2026-03-19-17-00-00", u"2026-03-31-16-00-00"}},
      {"monthly-by-day.ics", 2, {u"2026-03-20-09-00-00", u"2026-04-20-08-00-00"}},
      {"second-tuesday.ics", 3, {u"2026-04-14-06-00-00", u"2026-05-12-06-00-00", u"2026-06-09-06-00-00"}},
      {"yearly.ics", 1, {u"2026-04-01-10-00-00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TearDown();
    std::remove((platform::KnownFolders::Documents() + "/Kelo/CalendarReminders.db").c_str());
    UseCalendar(c.file);
    Start();
    const Calls calls = Pass();
    ASSERT_EQ(1u, calls.size());
    const std::u16string list = calls[0].fields.at(u"appt_occurrence_list");
    std::vector<std::u16string> starts;
    size_t begin = 0;
    // Each entry is "start.end.reminder", and entries are separated by commas. For
    // "S1.E1.R1,S2.E2.R2" the loop takes S1, moves to 9, takes S2, then clamps the comma to the
    // size and stops. An empty list still yields one empty start.
    while (begin <= list.size()) {
      const size_t comma = std::min(list.find(u',', begin), list.size());
      starts.push_back(list.substr(begin, list.find(u'.', begin) - begin));
      begin = comma + 1;
    }
    EXPECT_EQ(c.occurrences, starts.size());
    for (size_t i = 0; i < c.starts.size() && i < starts.size(); ++i) EXPECT_EQ(c.starts[i], starts[i]) << i;
    // Passing the unchanged series again must not resend it.
    EXPECT_TRUE(Pass().empty()) << "the series is unchanged";
  }
}

TEST_F(ReminderPass, DaylightSavingChangeShiftsTheUtcTimeNotTheLocalOne) {
  UseCalendar("daily.ics");
  Start();
  const Calls calls = Pass();
  ASSERT_EQ(1u, calls.size());
  const std::u16string& list = calls[0].fields.at(u"appt_occurrence_list");
  // The appointment is at 09:00 local both days, so the UTC start falls from 08:00 to 07:00 when
  // the offset grows by an hour. The end stays 15 minutes after the start and the reminder 15
  // minutes before it.
  EXPECT_NE(std::u16string::npos, list.find(u"2026-03-28-08-00-00.2026-03-28-08-15-00.2026-03-28-07-45-00"));
  EXPECT_NE(std::u16string::npos, list.find(u"2026-03-29-07-00-00.2026-03-29-07-15-00.2026-03-29-06-45-00"));
  const std::u16string& display = calls[0].fields.at(u"appt_display_dates");
  // Three 7-character times joined by two tabs take 3 × 7 + 2 = 23 characters: the 11th, the moved
  // 13th, and the 14th.
  EXPECT_EQ(u"09:00AM\t05:00PM\t09:00AM", display.substr(0, 23))
      << "local times, the moved one at its new hour";
}

TEST_F(ReminderPass, UnreadableCalendarSkipsThePassAndWithdrawsNothing) {
  UseCalendar("one-appointment.ics");
  Start();
  ASSERT_EQ(1u, Pass().size());
  UseCalendar("not-a-calendar.ics");
  // A calendar that cannot be parsed and one that is absent each end their pass with their own
  // error.
  EXPECT_TRUE(Pass(HRESULT_FROM_WIN32(ERROR_INVALID_DATA)).empty());
  std::remove(calendar_.c_str());
  EXPECT_TRUE(Pass(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)).empty());
  EXPECT_EQ((std::vector<uint32_t>{300000, 300000, 300000}), host_.TakeSchedules()) << "the passes go on";
  UseCalendar("one-appointment.ics");
  // An unchanged calendar sends nothing, which shows that no delete was issued while the file was
  // unreadable.
  EXPECT_TRUE(Pass().empty()) << "the record survived the unreadable passes";
  UseCalendar("no-appointments.ics");
  EXPECT_EQ((std::vector<std::u16string>{kDelete}), Functions(Pass()));
}

TEST_F(ReminderPass, CalendarMissingAtStartIsPickedUpLater) {
  Start();
  EXPECT_TRUE(Pass(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)).empty());
  UseCalendar("one-appointment.ics");
  EXPECT_EQ((std::vector<std::u16string>{kAdd}), Functions(Pass()));
}

TEST_F(ReminderPass, FailedAddIsRetriedByTheNextPass) {
  UseCalendar("one-appointment.ics");
  Start();
  // The host returns E_FAIL before recording, so the failed add leaves no call behind.
  host_.FailProcess(E_FAIL);
  EXPECT_TRUE(Pass().empty());
  // -2147467259 is E_FAIL read as a signed 32-bit value, 0x80004005.
  EXPECT_NE(std::string::npos,
            Log().find("*** API Process Add failed!  Error = -2147467259 ($80004005) ***"));
  host_.FailProcess(S_OK);
  EXPECT_EQ((std::vector<std::u16string>{kAdd}), Functions(Pass()));
}

TEST_F(ReminderPass, FailedWithdrawalIsRetriedByTheNextPass) {
  UseCalendar("one-appointment.ics");
  Start();
  Pass();
  UseCalendar("no-appointments.ics");
  host_.FailProcess(E_ABORT);
  EXPECT_TRUE(Pass().empty());
  host_.FailProcess(S_OK);
  EXPECT_EQ((std::vector<std::u16string>{kDelete}), Functions(Pass()));
}

TEST_F(ReminderPass, DisabledRemindersSendNothingAndAskForNoPass) {
  struct Case {
    const char* name;
    DWORD enabled;
    const char16_t* pref;
  } cases[] = {
      {"switched off", 0, u"0"},
      {"the user's preference", 1, u"1"},
      {"a preference that is no number", 1, u"yes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    UseCalendar("one-appointment.ics");
    Start();
    // Each case disables reminders a different way: Enabled set to 0, or the preference set to "1"
    // or to a non-numeric "yes".
    SetDword(u"Enabled", c.enabled);
    host_.SetPref(u"send-no-reminders", c.pref);
    EXPECT_TRUE(Pass().empty());
    EXPECT_TRUE(host_.TakeSchedules().empty());
    // Enabled must read 0 after the pass, even in cases that began with it set to 1.
    EXPECT_EQ(0u, GetDword(u"Enabled", 7));
    EXPECT_NE(std::string::npos, Log().find("*** Reminders Are DISABLED ("));
    // Both settings are restored so that the next case starts enabled.
    host_.SetPref(u"send-no-reminders", u"0");
    SetDword(u"Enabled", 1);
  }
}

TEST_F(ReminderPass, StopDuringAPassLeavesTheRecordsNotYetVisited) {
  UseCalendar("three-appointments.ics");
  Start();
  ASSERT_EQ(3u, Pass().size());
  UseCalendar("two-new-appointments.ics");
  // From here on, Process blocks inside the host until Release.
  host_.HoldProcess();
  HRESULT passResult = E_FAIL;
  std::thread pass([&] { passResult = plugin_->Thunk(); });
  // Four entries means the three earlier adds plus the first request of this pass, so the pass is
  // parked inside that request.
  ASSERT_TRUE(host_.WaitForProcessEntered(4));
  // Shutdown runs on its own thread because it has to wait for the busy pass to end.
  std::thread shutdown([&] { plugin_->Shutdown(); });
  // Shutdown finds the pass busy before the pass goes on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Log().find("Got Shutdown() request while processing") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Release is called only once Shutdown has logged that it found the pass busy, or after 20
  // seconds.
  host_.Release();
  pass.join();
  shutdown.join();
  // The plugin is destroyed before the database is opened directly below.
  plugin_.reset();
  EXPECT_EQ(S_OK, passResult);
  const Calls last = host_.TakeCalls();
  // The recorded add calls carry contexts that the test releases with std::free once the plugin is
  // gone.
  for (const auto& call : last) std::free(call.context);
  // Only the held add completes; the second new appointment is never sent.
  EXPECT_EQ((std::vector<std::u16string>{kAdd}), Functions(last));
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("Had to wait "));
  EXPECT_EQ(std::string::npos, log.find("Reminder Delete")) << "a stopped pass withdraws nothing";

  // The database is opened on its own, with no host, to count what the stopped pass left behind.
  CReminderDatabase database(nullptr);
  ASSERT_EQ(S_OK, database.OpenDatabase());
  uint32_t count = 0;
  database.Database()->GetRecordCount(&count);
  EXPECT_EQ(4u, count) << "Alpha, Bravo and Charlie kept, Delta added";
}

}  // namespace
