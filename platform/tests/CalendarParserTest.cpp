/*
 * Tests CalendarParser::Parse, which turns iCalendar text into Appointments. The tests cover times
 * converted to local OLE dates, alarms turned into reminders, text unescaping and joined
 * categories, RRULEs mapped to recurrence patterns with their series end, overrides and EXDATEs
 * attached to their series, and the skipping or refusal of unusable input. The fixture sets TZ to
 * kZone for each test and restores it afterwards, so the expected local times do not depend on the
 * machine. Expected values come from OleDate::FromFields and are compared within half a second.
 */
#include "platform/calendar/CalendarParser.h"

#include "platform/calendar/OleDate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

using platform::Appointment;
using platform::CalendarParser;
using platform::OleDate;
using platform::RecurrenceType;

namespace {

// Central European time: winter +1, summer +2, changes on the last Sundays of March and October.
constexpr const char* kZone = "CET-1CEST,M3.5.0,M10.5.0/3";
// OLE dates are fractional days stored as doubles, so values reached by different arithmetic can
// differ in their lowest bits; an exact comparison would be fragile.
constexpr double kHalfSecond = OleDate::kSecond / 2;

// iCalendar lines end in CRLF, so every body passed here must end each of its lines with \r\n.
std::string Ics(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Kelo//Test//EN\r\n" + body + "END:VCALENDAR\r\n";
}

std::string Event(const std::string& lines) { return "BEGIN:VEVENT\r\n" + lines + "END:VEVENT\r\n"; }

class CalendarParserTest : public ::testing::Test {
 protected:
  // TZ applies to the whole process. tzset makes the C library reread it, so local-time conversion
  // uses kZone.
  void SetUp() override {
    const char* old = std::getenv("TZ");
    savedZone_ = old != nullptr ? old : "";
    // Remembers whether TZ was set at all, so that TearDown can tell an unset TZ from an empty
    // one.
    hadZone_ = old != nullptr;
    setenv("TZ", kZone, 1);
    tzset();
  }
  void TearDown() override {
    if (hadZone_) {
      setenv("TZ", savedZone_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  static std::vector<Appointment> ParseOk(const std::string& text, size_t* skipped = nullptr) {
    std::vector<Appointment> items;
    // Uses EXPECT, so the test goes on with whatever was parsed; the text is printed to help
    // diagnose a failure.
    EXPECT_EQ(S_OK, CalendarParser::Parse(text, &items, skipped)) << text;
    return items;
  }

 private:
  std::string savedZone_;
  bool hadZone_ = false;
};

// The offset is fixed at +05:30 both before and after the change. This checks that a TZID is
// resolved to the zone defined in the file.
constexpr const char* kCustomZone =
    "BEGIN:VTIMEZONE\r\nTZID:Custom/Plus0530\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
    "TZOFFSETFROM:+0530\r\nTZOFFSETTO:+0530\r\nTZNAME:X\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

TEST_F(CalendarParserTest, TimesBecomeLocalWallClockDates) {
  struct Case {
    const char* name;
    std::string lines;
    double start;
    double end;
    bool allDay;
  } cases[] = {
      {"floating", "DTSTART:20260310T090000\r\nDTEND:20260310T100000\r\n",
       OleDate::FromFields(2026, 3, 10, 9), OleDate::FromFields(2026, 3, 10, 10), false},
      {"utc in winter", "DTSTART:20260310T080000Z\r\nDURATION:PT30M\r\n", OleDate::FromFields(2026, 3, 10, 9),
       OleDate::FromFields(2026, 3, 10, 9, 30), false},
      {"utc in summer", "DTSTART:20260710T080000Z\r\nDTEND:20260710T090000Z\r\n",
       OleDate::FromFields(2026, 7, 10, 10), OleDate::FromFields(2026, 7, 10, 11), false},
      {"zone defined in the file", "DTSTART;TZID=Custom/Plus0530:20260310T100000\r\n",
       OleDate::FromFields(2026, 3, 10, 5, 30), OleDate::FromFields(2026, 3, 10, 5, 30), false},
      {"all-day date", "DTSTART;VALUE=DATE:20260310\r\n", OleDate::FromFields(2026, 3, 10),
       OleDate::FromFields(2026, 3, 11), true},
      {"end before start", "DTSTART:20260310T090000\r\nDTEND:20260310T080000\r\n",
       OleDate::FromFields(2026, 3, 10, 9), OleDate::FromFields(2026, 3, 10, 9), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto items = ParseOk(Ics(std::string(kCustomZone) + Event("UID:a\r\n" + c.lines)));
    ASSERT_EQ(1u, items.size());
    EXPECT_NEAR(c.start, items[0].start, kHalfSecond);
    EXPECT_NEAR(c.end, items[0].end, kHalfSecond);
    EXPECT_EQ(c.allDay, items[0].allDayEvent);
    EXPECT_FALSE(items[0].isRecurring);
  }
}

TEST_F(CalendarParserTest, OnlyAnAlarmBeforeTheStartIsAReminder) {
  struct Case {
    const char* name;
    std::string alarm;
    bool set;
    long minutes;
  } cases[] = {
      {"none", "", false, 0},
      {"15 minutes before", "TRIGGER:-PT15M\r\n", true, 15},
      {"at the start", "TRIGGER:PT0S\r\n", true, 0},
      {"after the start", "TRIGGER:PT10M\r\n", false, 0},
      {"before the end, which is before the start", "TRIGGER;RELATED=END:-PT90M\r\n", true, 30},
      {"absolute", "TRIGGER;VALUE=DATE-TIME:20260310T070000Z\r\n", false, 0},
      {"a day before", "TRIGGER:-P1D\r\n", true, 1440},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string alarm =
        c.alarm.empty() ? ""
                        : "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:x\r\n" + c.alarm + "END:VALARM\r\n";
    const auto items =
        ParseOk(Ics(Event("UID:a\r\nDTSTART:20260310T090000\r\nDTEND:20260310T100000\r\n" + alarm)));
    ASSERT_EQ(1u, items.size());
    EXPECT_EQ(c.set, items[0].reminderSet);
    EXPECT_EQ(c.minutes, items[0].reminderMinutesBeforeStart);
  }
}

TEST_F(CalendarParserTest, TextsAndCategoriesAreKept) {
  // The "\\," in the source is backslash-comma in the iCalendar text, which unescapes to a plain
  // comma.
  const auto items = ParseOk(Ics(Event(
      "UID:text-1@example.org\r\nDTSTART:20260310T090000\r\nSUMMARY:Zahnarzt M\xC3\xBCller\\, Termin\r\n"
      "LOCATION:Hauptstra\xC3\x9F"
      "e 5\r\nCATEGORIES:Work,Travel\r\nCATEGORIES:Family\r\n")));
  ASSERT_EQ(1u, items.size());
  EXPECT_EQ("text-1@example.org", items[0].entryId);
  EXPECT_EQ("Zahnarzt M\xC3\xBCller, Termin", items[0].subject);
  EXPECT_EQ(
      "Hauptstra\xC3\x9F"
      "e 5",
      items[0].location);
  // Two CATEGORIES lines are merged and joined with ", ".
  EXPECT_EQ("Work, Travel, Family", items[0].categories);
}

// Mask bits go from Sunday (bit 0) to Saturday (bit 6), so Monday to Friday is 2+4+8+16+32 = 62.
// When a rule gives no day of the month, dayOfMonth falls back to the start day, 10.
TEST_F(CalendarParserTest, RulesMapToRecurrenceTypes) {
  struct Case {
    const char* rule;
    RecurrenceType type;
    int interval;
    int mask;
    int dayOfMonth;
    int instance;
    int month;
  } cases[] = {
      // The series starts on Tuesday 10 March 2026.
      {"FREQ=DAILY;INTERVAL=2", RecurrenceType::Daily, 2, 0, 10, 0, 3},
      {"FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR", RecurrenceType::Weekly, 1, 62, 10, 0, 3},
      {"FREQ=WEEKLY", RecurrenceType::Weekly, 1, 1 << 2, 10, 0, 3},
      {"FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE", RecurrenceType::Weekly, 2, (1 << 1) | (1 << 3), 10, 0, 3},
      {"FREQ=MONTHLY;BYMONTHDAY=15", RecurrenceType::Monthly, 1, 0, 15, 0, 3},
      {"FREQ=MONTHLY;BYMONTHDAY=-1", RecurrenceType::Monthly, 1, 0, 31, 0, 3},
      {"FREQ=MONTHLY;BYDAY=2TU", RecurrenceType::MonthNth, 1, 1 << 2, 10, 2, 3},
      {"FREQ=MONTHLY;INTERVAL=3;BYDAY=TU;BYSETPOS=2", RecurrenceType::MonthNth, 3, 1 << 2, 10, 2, 3},
      {"FREQ=MONTHLY;BYDAY=-1FR", RecurrenceType::MonthNth, 1, 1 << 5, 10, platform::kLastInstance, 3},
      {"FREQ=YEARLY", RecurrenceType::Yearly, 1, 0, 10, 0, 3},
      {"FREQ=YEARLY;BYMONTH=11;BYDAY=4TH", RecurrenceType::YearNth, 1, 1 << 4, 10, 4, 11},
      {"FREQ=MINUTELY;COUNT=52560000", RecurrenceType::None, 1, 0, 10, 0, 3},
      {"FREQ=MONTHLY;BYDAY=3MO,1FR", RecurrenceType::MonthNth, 1, (1 << 1) | (1 << 5), 10, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    const auto items =
        ParseOk(Ics(Event(std::string("UID:r\r\nDTSTART:20260310T090000\r\nRRULE:") + c.rule + "\r\n")));
    ASSERT_EQ(1u, items.size());
    ASSERT_TRUE(items[0].isRecurring);
    const auto* pattern = items[0].GetRecurrencePattern();
    ASSERT_NE(nullptr, pattern);
    EXPECT_EQ(c.type, pattern->type);
    EXPECT_EQ(c.interval, pattern->interval);
    EXPECT_EQ(c.mask, pattern->dayOfWeekMask);
    EXPECT_EQ(c.dayOfMonth, pattern->dayOfMonth);
    EXPECT_EQ(c.instance, pattern->instance);
    EXPECT_EQ(c.month, pattern->monthOfYear);
    EXPECT_NEAR(OleDate::FromFields(2026, 3, 10), pattern->patternStartDate, kHalfSecond);
    // startTime is the time of day as a fraction of a day: 09:00 is 9/24.
    EXPECT_NEAR(9.0 / 24, pattern->startTime, kHalfSecond);
  }
}

TEST_F(CalendarParserTest, SeriesEndIsItsLastOccurrencesEnd) {
  struct Case {
    const char* rule;
    bool noEnd;
    double end;
  } cases[] = {
      {"FREQ=DAILY", true, OleDate::kFarFuture},
      {"FREQ=DAILY;COUNT=3", false, OleDate::FromFields(2026, 3, 12, 10)},
      // UNTIL in UTC: 08:00Z on 12 March is 09:00 local.
      {"FREQ=DAILY;UNTIL=20260312T080000Z", false, OleDate::FromFields(2026, 3, 12, 10)},
      // A count past the counting limit reads as no end rather than a long walk.
      {"FREQ=DAILY;COUNT=2000000000", true, OleDate::kFarFuture},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    const auto items =
        ParseOk(Ics(Event(std::string("UID:r\r\nDTSTART:20260310T090000\r\nDTEND:20260310T100000\r\n"
                                      "RRULE:") +
                          c.rule + "\r\n")));
    ASSERT_EQ(1u, items.size());
    EXPECT_EQ(c.noEnd, items[0].pattern.noEndDate);
    EXPECT_NEAR(c.end, items[0].pattern.patternEndDate, kHalfSecond);
    // The duration comes from DTEND minus DTSTART.
    EXPECT_EQ(60, items[0].pattern.durationMinutes);
  }
}

// Plain daily and weekly series find their COUNT-th start by stepping days rather than
// walking each occurrence: the ends must be those the walk gives (the expected values are
// libical's own walk), across a clock change, with a zone of the file, and where the walk stops.
TEST_F(CalendarParserTest, CountedSeriesEndWhereTheirLastOccurrenceEnds) {
  struct Case {
    const char* times;
    const char* rule;
    double end;
  } cases[] = {
      // Over the change of 29 March: the series keeps its wall-clock hour.
      {"DTSTART:20260310T090000\r\nDTEND:20260310T100000", "FREQ=DAILY;COUNT=30",
       OleDate::FromFields(2026, 4, 8, 10)},
      {"DTSTART:20260310T090000\r\nDTEND:20260310T100000", "FREQ=DAILY;COUNT=1",
       OleDate::FromFields(2026, 3, 10, 10)},
      {"DTSTART:20260310T090000\r\nDTEND:20260310T100000", "FREQ=DAILY;INTERVAL=3;COUNT=5",
       OleDate::FromFields(2026, 3, 22, 10)},
      {"DTSTART:20260310T090000\r\nDTEND:20260310T100000", "FREQ=WEEKLY;INTERVAL=2;COUNT=4",
       OleDate::FromFields(2026, 4, 21, 10)},
      {"DTSTART;VALUE=DATE:20260310", "FREQ=WEEKLY;COUNT=3", OleDate::FromFields(2026, 3, 25)},
      // 09:00 at +05:30 on 12 March is 04:30 here.
      {"DTSTART;TZID=Custom/Plus0530:20260310T090000\r\nDTEND;TZID=Custom/Plus0530:20260310T100000",
       "FREQ=DAILY;COUNT=3", OleDate::FromFields(2026, 3, 12, 5, 30)},
      {"DTSTART:20260310T090000\r\nDTEND:20260310T100000", "FREQ=WEEKLY;BYDAY=TU,TH;COUNT=5",
       OleDate::FromFields(2026, 3, 24, 10)},
      // The walk gives up in the year 2582, long before the count is reached.
      {"DTSTART:20260310T090000\r\nDTEND:20260310T100000", "FREQ=DAILY;INTERVAL=1000;COUNT=100000",
       OleDate::FromFields(2581, 12, 25, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.times) + " " + c.rule);
    const auto items = ParseOk(Ics(std::string(kCustomZone) + Event(std::string("UID:r\r\n") + c.times +
                                                                    "\r\nRRULE:" + c.rule + "\r\n")));
    ASSERT_EQ(1u, items.size());
    EXPECT_FALSE(items[0].pattern.noEndDate);
    EXPECT_NEAR(c.end, items[0].pattern.patternEndDate, kHalfSecond);
  }
}

TEST_F(CalendarParserTest, ExcludedAndMovedOccurrencesBelongToTheirSeries) {
  // The moved occurrence comes first in the file: overrides are matched by UID, not by order.
  const std::string text =
      Ics(Event("UID:series\r\nRECURRENCE-ID:20260324T090000\r\nDTSTART:20260325T140000\r\nDTEND:"
                "20260325T150000\r\n") +
          Event("UID:series\r\nSUMMARY:Weekly\r\nDTSTART:20260310T090000\r\nDTEND:20260310T100000\r\n"
                "RRULE:FREQ=WEEKLY\r\nEXDATE:20260317T090000\r\n"
                "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:x\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n") +
          Event("UID:series\r\nRECURRENCE-ID:20260331T090000\r\nDTSTART:20260331T120000\r\nDTEND:"
                "20260331T130000\r\n"
                "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:x\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n"));
  const auto items = ParseOk(text);
  ASSERT_EQ(1u, items.size());
  const Appointment& series = items[0];
  // One excluded date and two moved occurrences make three exceptions.
  ASSERT_EQ(3u, series.pattern.exceptions.size());

  platform::Occurrence occurrence;
  // Asking for the excluded start fails with the HRESULT checked here.
  EXPECT_EQ(HRESULT_FROM_WIN32(1168), series.GetOccurrence(OleDate::FromFields(2026, 3, 17, 9), &occurrence));

  // A moved occurrence is found by its new start time, not by its RECURRENCE-ID.
  ASSERT_EQ(S_OK, series.GetOccurrence(OleDate::FromFields(2026, 3, 25, 14), &occurrence));
  EXPECT_NEAR(OleDate::FromFields(2026, 3, 25, 15), occurrence.end, kHalfSecond);
  EXPECT_TRUE(occurrence.reminderSet)
      << "a moved occurrence without its own alarm keeps the series' reminder";
  EXPECT_EQ(15, occurrence.reminderMinutesBeforeStart);

  ASSERT_EQ(S_OK, series.GetOccurrence(OleDate::FromFields(2026, 3, 31, 12), &occurrence));
  EXPECT_EQ(5, occurrence.reminderMinutesBeforeStart);

  // An unchanged occurrence takes its end from the series' 60-minute duration.
  ASSERT_EQ(S_OK, series.GetOccurrence(OleDate::FromFields(2026, 4, 7, 9), &occurrence));
  EXPECT_NEAR(OleDate::FromFields(2026, 4, 7, 10), occurrence.end, kHalfSecond);
  EXPECT_EQ(60, occurrence.durationMinutes);

  const auto moved = std::find_if(series.pattern.exceptions.begin(), series.pattern.exceptions.end(),
                                  [](const auto& e) { return !e.deleted; });
  // A moved exception keeps its RECURRENCE-ID as originalDate.
  EXPECT_NEAR(OleDate::FromFields(2026, 3, 24, 9), moved->originalDate, kHalfSecond);
}

TEST_F(CalendarParserTest, EventsThatCannotBeAppointmentsAreSkippedAndTheRestKeepFileOrder) {
  size_t skipped = 0;
  const auto items = ParseOk(
      Ics(Event("UID:first\r\nDTSTART:20260310T090000\r\n") +
          Event("SUMMARY:no uid\r\nDTSTART:20260310T090000\r\n") +
          Event("UID:no-start\r\nSUMMARY:no start\r\n") + Event("UID:second\r\nDTSTART:20260301T090000\r\n") +
          Event("UID:first\r\nSUMMARY:again\r\nDTSTART:20260310T090000\r\n") +
          "BEGIN:VTODO\r\nUID:todo\r\nEND:VTODO\r\n"),
      &skipped);
  // Three events are skipped: the one without a UID, the one without a start, and the second event
  // with UID "first" and no RECURRENCE-ID. The VTODO is not counted among them.
  ASSERT_EQ(2u, items.size());
  EXPECT_EQ("first", items[0].entryId);
  // "second" starts earlier than "first" but stays second: the output keeps file order and is not
  // sorted by start.
  EXPECT_EQ("second", items[1].entryId);
  EXPECT_EQ(3u, skipped);
}

TEST_F(CalendarParserTest, TextThatIsNotACalendarIsRefused) {
  const std::string cases[] = {
      "",
      " \r\n\r\n",
      "<!DOCTYPE html><html><body>Sign in</body></html>",
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Somebody\r\nEND:VCARD\r\n",
      std::string("\x00\x01\x02\xff\xfe garbage", 13),
  };
  for (const std::string& text : cases) {
    // Starts with one element to show that a refused text clears the output rather than leaving
    // earlier contents.
    std::vector<Appointment> items(1);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), CalendarParser::Parse(text, &items)) << text;
    EXPECT_TRUE(items.empty());
  }
  EXPECT_TRUE(ParseOk(Ics("")).empty()) << "a calendar without events is a calendar";
}

}  // namespace
