#pragma once
// A series' rule in the shape the reminders plugin reads it: the recurrence types, their
// fields and the exceptions (deleted and moved occurrences). All dates are OLE automation
// dates in local time.
#include <string>
#include <vector>

namespace platform {

enum class RecurrenceType : int {
  Daily = 0,
  Weekly = 1,
  Monthly = 2,   // on DayOfMonth every Interval months
  MonthNth = 3,  // on the Instance-th day of DayOfWeekMask every Interval months
  Yearly = 5,    // on DayOfMonth of MonthOfYear every Interval years
  YearNth = 6,   // on the Instance-th day of DayOfWeekMask in MonthOfYear every Interval years
  // Rules finer than a day (hourly, every minute) have no type: the series is its first start.
  None = -1,
};

// Instance 5 is the last such day of the month.
constexpr int kLastInstance = 5;

// One occurrence of a series, or the appointment itself.
struct Occurrence {
  double start = 0.0;
  double end = 0.0;
  long durationMinutes = 0;
  bool reminderSet = false;
  long reminderMinutesBeforeStart = 0;
};

struct RecurrenceException {
  double originalDate = 0.0;  // the start the occurrence had in the series
  bool deleted = false;       // EXDATE; otherwise a moved occurrence (RECURRENCE-ID)
  Occurrence occurrence;      // where a moved occurrence went
};

struct RecurrencePattern {
  RecurrenceType type = RecurrenceType::None;
  int interval = 1;
  int dayOfWeekMask = 0;  // bit 0 Sunday to bit 6 Saturday
  int dayOfMonth = 0;
  int instance = 0;
  int monthOfYear = 0;
  double patternStartDate = 0.0;  // midnight of the first occurrence's day
  double startTime = 0.0;         // time of day of every occurrence, as a fraction of a day
  // End of the last occurrence (its start plus the duration), so that both "is there a
  // later occurrence" and "is the whole series over" read from it.
  double patternEndDate = 0.0;
  bool noEndDate = true;
  long durationMinutes = 0;
  std::vector<RecurrenceException> exceptions;
};

}  // namespace platform
