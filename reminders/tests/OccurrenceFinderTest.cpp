/*
 * Checks the occurrence search against each recurrence type, including series that began years
 * before the search time, and against deleted and moved exceptions and end dates. Series builds a
 * one-hour 09:00 series with a 15-minute reminder, and With overlays the weekday mask, instance,
 * day or month, so each case changes only what its pattern needs. FindNextOccurrence is the core
 * call, and GetReminderTimes and GetLastOccurrenceEnd are checked alongside it. The last test
 * compares the single walk of OccurrencesAfter with a chain of FindNextOccurrence calls, each
 * seeded with the previous start.
 */
#include "reminders/OccurrenceFinder.h"

#include "platform/calendar/OleDate.h"

#include <gtest/gtest.h>

using platform::Appointment;
using platform::OleDate;
using platform::RecurrenceType;

namespace {

// OLE dates are day counts held in doubles, so a time built from fields and one computed by the
// finder can differ by rounding; half a second still exposes any whole-second error.
constexpr double kHalfSecond = OleDate::kSecond / 2;

// A one-hour series at 09:00 from the given day, with a 15-minute reminder.
Appointment Series(RecurrenceType type, int year, int month, int day, int interval = 1) {
  Appointment item;
  item.entryId = "series";
  // A day is 1.0, so 1.0 / 24 is one hour and the end falls at 10:00.
  item.start = OleDate::FromFields(year, month, day, 9);
  item.end = item.start + 1.0 / 24;
  item.reminderSet = true;
  item.reminderMinutesBeforeStart = 15;
  item.isRecurring = true;
  item.pattern.type = type;
  item.pattern.interval = interval;
  // The pattern start is the bare date, and startTime holds 09:00 as 9/24 of a day. dayOfMonth and
  // monthOfYear default to the start day, so plain Monthly and Yearly cases need no With.
  item.pattern.patternStartDate = OleDate::FromFields(year, month, day);
  item.pattern.startTime = 9.0 / 24;
  item.pattern.durationMinutes = 60;
  item.pattern.dayOfMonth = day;
  item.pattern.monthOfYear = month;
  return item;
}

// Takes the appointment by value and returns the changed copy, so a Series call can be nested
// inside it. A zero dayOfMonth or month keeps the value Series set, so passing 0 never clears
// them.
Appointment With(Appointment item, int mask, int instance = 0, int dayOfMonth = 0, int month = 0) {
  item.pattern.dayOfWeekMask = mask;
  item.pattern.instance = instance;
  if (dayOfMonth != 0) item.pattern.dayOfMonth = dayOfMonth;
  if (month != 0) item.pattern.monthOfYear = month;
  return item;
}

// Day-of-week mask bits begin at bit 1 for Monday and combine with |, as in kMonday | kWednesday.
constexpr int kMonday = 1 << 1;
constexpr int kTuesday = 1 << 2;
constexpr int kWednesday = 1 << 3;
constexpr int kThursday = 1 << 4;
constexpr int kFriday = 1 << 5;

// Worked numbers: 11 March 2026 is 5913 days after 1 January 2010, a multiple of 3, so it is the
// first 09:00 after noon on the 10th. For the two-weekly case, 23 March 2026 is 812 days, 116
// weeks, after Monday 1 January 2024, an even count, so its week is on. The week of the 16th is
// off, and Wednesday the 11th at 09:00 lies before the search time.
TEST(OccurrenceFinder, EveryTypeFindsItsNextDateAlsoForSeriesThatBeganLongAgo) {
  struct Case {
    const char* name;
    Appointment item;
    double after;
    double expected;
  } cases[] = {
      {"daily every 3 days since 2010", Series(RecurrenceType::Daily, 2010, 1, 1, 3),
       OleDate::FromFields(2026, 3, 10, 12), OleDate::FromFields(2026, 3, 11, 9)},
      {"daily, same day before the hour", Series(RecurrenceType::Daily, 2026, 3, 1),
       OleDate::FromFields(2026, 3, 10, 8), OleDate::FromFields(2026, 3, 10, 9)},
      {"every other week on Monday and Wednesday",
       With(Series(RecurrenceType::Weekly, 2024, 1, 1, 2), kMonday | kWednesday),
       OleDate::FromFields(2026, 3, 11, 12), OleDate::FromFields(2026, 3, 23, 9)},
      {"weekly on Tuesday, recent", With(Series(RecurrenceType::Weekly, 2026, 3, 3), kTuesday),
       OleDate::FromFields(2026, 3, 10, 12), OleDate::FromFields(2026, 3, 17, 9)},
      {"monthly on the 31st clamps to April's last day",
       With(Series(RecurrenceType::Monthly, 2010, 1, 31), 0, 0, 31), OleDate::FromFields(2026, 4, 5),
       OleDate::FromFields(2026, 4, 30, 9)},
      {"every third month on the 15th", With(Series(RecurrenceType::Monthly, 2025, 1, 15, 3), 0, 0, 15),
       OleDate::FromFields(2026, 3, 10), OleDate::FromFields(2026, 4, 15, 9)},
      {"second Tuesday, after this month's", With(Series(RecurrenceType::MonthNth, 2010, 1, 12), kTuesday, 2),
       OleDate::FromFields(2026, 3, 10, 12), OleDate::FromFields(2026, 4, 14, 9)},
      {"second Tuesday, this month's still ahead",
       With(Series(RecurrenceType::MonthNth, 2010, 1, 12), kTuesday, 2), OleDate::FromFields(2026, 3, 10, 8),
       OleDate::FromFields(2026, 3, 10, 9)},
      {"last Friday", With(Series(RecurrenceType::MonthNth, 2010, 1, 29), kFriday, platform::kLastInstance),
       OleDate::FromFields(2026, 3, 10), OleDate::FromFields(2026, 3, 27, 9)},
      {"yearly on 10 March", Series(RecurrenceType::Yearly, 2000, 3, 10),
       OleDate::FromFields(2026, 3, 10, 12), OleDate::FromFields(2027, 3, 10, 9)},
      {"every fourth year on 29 February", With(Series(RecurrenceType::Yearly, 2008, 2, 29, 4), 0, 0, 29, 2),
       OleDate::FromFields(2026, 3, 10), OleDate::FromFields(2028, 2, 29, 9)},
      {"fourth Thursday of November",
       With(Series(RecurrenceType::YearNth, 2005, 11, 24), kThursday, 4, 0, 11),
       OleDate::FromFields(2026, 3, 10), OleDate::FromFields(2026, 11, 26, 9)},
      {"first start still ahead", Series(RecurrenceType::Daily, 2026, 4, 1), OleDate::FromFields(2026, 3, 10),
       OleDate::FromFields(2026, 4, 1, 9)},
  };
  // SCOPED_TRACE tags any failure with the case name. A failing ASSERT_TRUE returns from the whole
  // test, so later cases do not run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Occurrence found;
    ASSERT_TRUE(COccurrenceFinder::FindNextOccurrence(c.item, c.after, &found));
    EXPECT_NEAR(c.expected, found.start, kHalfSecond);
    // Checking the end as start plus one hour shows each occurrence keeps the series' 60-minute
    // length.
    EXPECT_NEAR(c.expected + 1.0 / 24, found.end, kHalfSecond);
  }
}

TEST(OccurrenceFinder, ExceptionsAndEndsAreHonoured) {
  const double after = OleDate::FromFields(2026, 3, 10, 12);
  Appointment daily = Series(RecurrenceType::Daily, 2026, 3, 1);
  // An exception holding only the original 09:00 start, with the flag set and no occurrence; the
  // message below calls it deleted.
  daily.pattern.exceptions.push_back({OleDate::FromFields(2026, 3, 11, 9), true, {}});
  platform::RecurrenceException moved;
  moved.originalDate = OleDate::FromFields(2026, 3, 12, 9);
  moved.occurrence = {OleDate::FromFields(2026, 3, 12, 16), OleDate::FromFields(2026, 3, 12, 17), 60, true,
                      30};
  daily.pattern.exceptions.push_back(moved);

  platform::Occurrence found;
  ASSERT_TRUE(COccurrenceFinder::FindNextOccurrence(daily, after, &found));
  EXPECT_NEAR(OleDate::FromFields(2026, 3, 12, 16), found.start, kHalfSecond)
      << "the 11th is deleted, the 12th moved";
  // The moved occurrence brings its own 30-minute lead in place of the series' 15.
  EXPECT_EQ(30, found.reminderMinutesBeforeStart);
  // Searching from the moved 16:00 start returns the regular 09:00 on the 13th.
  ASSERT_TRUE(COccurrenceFinder::FindNextOccurrence(daily, found.start, &found));
  EXPECT_NEAR(OleDate::FromFields(2026, 3, 13, 9), found.start, kHalfSecond);

  Appointment ended = daily;
  ended.pattern.noEndDate = false;
  // The end date of 10:00 on the 10th lies before the noon search time, so no next date remains,
  // and the last end is reported as that end date.
  ended.pattern.patternEndDate = OleDate::FromFields(2026, 3, 10, 10);
  EXPECT_FALSE(COccurrenceFinder::FindNextOccurrence(ended, after, &found));
  EXPECT_NEAR(OleDate::FromFields(2026, 3, 10, 10), COccurrenceFinder::GetLastOccurrenceEnd(ended),
              kHalfSecond);
  // The open-ended daily series has kFarFuture as its last end.
  EXPECT_EQ(OleDate::kFarFuture, COccurrenceFinder::GetLastOccurrenceEnd(daily));

  Appointment unknown = Series(RecurrenceType::None, 2026, 3, 1);
  EXPECT_FALSE(COccurrenceFinder::FindNextOccurrence(unknown, after, &found))
      << "a rule without a type has no next date";
}

TEST(OccurrenceFinder, ReminderTimesFollowTheOccurrenceConcerned) {
  // The same noon reference time as the tests above.
  const double now = OleDate::FromFields(2026, 3, 10, 12);
  Appointment single;
  single.entryId = "single";
  single.start = OleDate::FromFields(2026, 3, 11, 9);
  single.end = OleDate::FromFields(2026, 3, 11, 10);
  single.reminderSet = true;
  single.reminderMinutesBeforeStart = 30;
  ReminderTimes times = COccurrenceFinder::GetReminderTimes(now, single);
  // Thirty minutes before 09:00 on the 11th gives 08:30.
  EXPECT_NEAR(OleDate::FromFields(2026, 3, 11, 8, 30), times.reminder, kHalfSecond);
  EXPECT_TRUE(times.hasReminder);

  single.reminderSet = false;
  times = COccurrenceFinder::GetReminderTimes(now, single);
  // Without a reminder, the time is 0.0 and hasReminder is false.
  EXPECT_EQ(0.0, times.reminder);
  EXPECT_FALSE(times.hasReminder);

  single.reminderSet = true;
  // The single item started at 11:00, before now at noon, so it gets no reminder time even though
  // reminderSet is true.
  single.start = OleDate::FromFields(2026, 3, 10, 11);  // started
  EXPECT_EQ(0.0, COccurrenceFinder::GetReminderTimes(now, single).reminder);

  const Appointment daily = Series(RecurrenceType::Daily, 2026, 3, 1);
  times = COccurrenceFinder::GetReminderTimes(now, daily);
  EXPECT_NEAR(OleDate::FromFields(2026, 3, 11, 9), times.start, kHalfSecond);
  // For a series, the times follow the next occurrence after now: 09:00 on the 11th, with the
  // 15-minute lead giving 08:45.
  EXPECT_NEAR(OleDate::FromFields(2026, 3, 11, 8, 45), times.reminder, kHalfSecond);
}

}  // namespace

namespace {

// The one walk that lists a series' next occurrences gives what searching again from each
// found occurrence gives, also around a deleted occurrence and one moved past the next date.
TEST(OccurrenceFinder, OneWalkListsWhatRepeatedSearchesFind) {
  // By the week count above, 23 and 25 March fall in an active week, so both exceptions hit real
  // occurrences.
  Appointment weekly = With(Series(RecurrenceType::Weekly, 2024, 1, 1, 2), kMonday | kWednesday);
  weekly.pattern.exceptions.push_back({OleDate::FromFields(2026, 3, 23, 9), true, {}});
  platform::RecurrenceException moved;
  moved.originalDate = OleDate::FromFields(2026, 3, 25, 9);
  moved.occurrence = {OleDate::FromFields(2026, 4, 7, 12), OleDate::FromFields(2026, 4, 7, 13), 60, true, 5};
  weekly.pattern.exceptions.push_back(moved);
  const double after = OleDate::FromFields(2026, 3, 11, 12);
  // Sixty days of search window, since the unit is a day.
  const double until = after + 60;

  std::vector<double> searched;
  platform::Occurrence next;
  // Each search starts at the previous start, so the loop ends at the first start beyond until, or
  // when no occurrence is left.
  for (double t = after; COccurrenceFinder::FindNextOccurrence(weekly, t, &next) && next.start <= until;
       t = next.start) {
    searched.push_back(next.start);
  }
  std::vector<double> walked;
  for (const auto& occurrence : COccurrenceFinder::OccurrencesAfter(weekly, after, until)) {
    walked.push_back(occurrence.start);
  }
  // Equal vectors mean the walk yields the same starts in the same order.
  EXPECT_EQ(searched, walked);
  ASSERT_GE(walked.size(), 2u);
  // 23 March is deleted and the 25th moved to 7 April, which then comes first: 6 April lies
  // before it and is passed over, as a search after the moved occurrence passes it.
  EXPECT_NEAR(OleDate::FromFields(2026, 4, 7, 12), walked[0], kHalfSecond);
  EXPECT_NEAR(OleDate::FromFields(2026, 4, 8, 9), walked[1], kHalfSecond);
}

}  // namespace
