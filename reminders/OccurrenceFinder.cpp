/*
 * Finds the occurrences of an appointment's recurrence after a given time and derives the
 * reminder, start and end times of the one that matters. OccurrencesAfter takes a starting date
 * from FirstCandidate, which uses JumpAhead to skip most periods of a series that began long
 * before the search time. It then steps through the rule's dates with NextCandidate, and Qualifies
 * checks each one against the series' exceptions. FindNextOccurrence takes the first result of
 * that walk, and GetReminderTimes uses it for recurring items. Dates are doubles whose whole part
 * counts days and whose fraction is the time of day.
 */
#include "reminders/OccurrenceFinder.h"

#include "platform/calendar/OleDate.h"

#include <cmath>
#include <vector>

using platform::Appointment;
using platform::kLastInstance;
using platform::Occurrence;
using platform::OleDate;
using platform::RecurrencePattern;
using platform::RecurrenceType;

namespace {

// Weekly walks treat the step off this weekday as the end of a week, which is where the interval's
// extra weeks are skipped.
constexpr int kSaturday = 6;
constexpr int kDaysPerWeek = 7;
constexpr int kMonthsPerYear = 12;
// A series older than this jumps ahead instead of walking every date since its start.
constexpr double kJumpAfterDays = 365.0;
// A walk that has not found the next date after this many steps gives up.
constexpr int kStepLimit = 100000;

// Calendar fields with a 1-based month, as AddMonths and OleDate expect.
struct Civil {
  int year;
  int month;
  int day;
};

// The time of day is dropped by floor, so any moment of a day gives that day's fields.
Civil DateOf(double date) {
  Civil civil{};
  OleDate::CivilFromDays(static_cast<int64_t>(std::floor(date)) - 25569, &civil.year, &civil.month,
                         &civil.day);
  return civil;
}

int WeekdayOf(double date) {
  const Civil c = DateOf(date);
  return OleDate::DayOfWeek(c.year, c.month, c.day);
}

// The date of the given day plus a fraction of a day for the time.
double At(int year, int month, int day, double timeOfDay) {
  return OleDate::FromFields(year, month, day) + timeOfDay;
}

// Folding year and month into one month count carries across year ends: November 2023 plus 3 gives
// 2023*12+10+3 = 24289, which is year 2024, month 24289%12+1 = 2.
void AddMonths(int* year, int* month, int months) {
  const int index = *year * kMonthsPerYear + (*month - 1) + months;
  *year = index / kMonthsPerYear;
  *month = index % kMonthsPerYear + 1;
}

// The Instance-th day of the month whose weekday is in the mask (kLastInstance: the last); 0 when none.
int NthDay(int year, int month, int mask, int instance) {
  const int days = OleDate::DaysInMonth(year, month);
  int found = 0;
  int count = 0;
  // found keeps the last matching day seen, which is the answer for kLastInstance; when the mask
  // matches days 6, 13, 20 and 27, instance 2 gives 13, kLastInstance gives 27 and instance 5
  // gives 0.
  for (int day = 1; day <= days; ++day) {
    if ((mask & (1 << OleDate::DayOfWeek(year, month, day))) == 0) continue;
    found = day;
    if (++count == instance) return day;
  }
  return instance == kLastInstance ? found : 0;
}

// The rule's date in the given month (monthly kinds) or in the pattern's month of the given year.
int DayInMonth(const RecurrencePattern& p, int year, int month) {
  if (p.type == RecurrenceType::MonthNth || p.type == RecurrenceType::YearNth) {
    return NthDay(year, month, p.dayOfWeekMask, p.instance);
  }
  // A fixed day of month is clamped to the month's length, so day 31 gives 30 in a 30-day month
  // and 28 in a 28-day February.
  return std::min(p.dayOfMonth, OleDate::DaysInMonth(year, month));
}

bool IsYearly(const RecurrencePattern& p) {
  return p.type == RecurrenceType::Yearly || p.type == RecurrenceType::YearNth;
}

// Only the whole days are compared, so an exception matches a candidate at any time of its
// original day.
bool SameDay(double a, double b) { return std::floor(a) == std::floor(b); }

}  // namespace

bool COccurrenceFinder::NextCandidate(const RecurrencePattern& p, double t, double* next) {
  // An interval below 1 is taken as 1.
  const int interval = std::max(1, p.interval);
  switch (p.type) {
    case RecurrenceType::Daily:
      *next = t + interval;
      return true;
    case RecurrenceType::Weekly: {
      // The low seven bits hold one flag per weekday; a rule with none set has no dates.
      if ((p.dayOfWeekMask & 0x7F) == 0) return false;
      // The walk restarts at t's day with the pattern's own time of day, whatever time t held.
      double x = std::floor(t) + p.startTime;
      // Eight steps are enough to cross a full week and reach any weekday in the mask.
      for (int step = 0; step <= kDaysPerWeek; ++step) {
        // Stepping off the week's last weekday also skips interval-1 whole weeks: with interval 2,
        // a Saturday moves 1+7 = 8 days on, to the start of the week after next.
        x += WeekdayOf(x) == kSaturday ? 1 + kDaysPerWeek * (interval - 1) : 1;
        if ((p.dayOfWeekMask & (1 << WeekdayOf(x))) != 0) {
          *next = x;
          return true;
        }
      }
      return false;
    }
    case RecurrenceType::Monthly:
    case RecurrenceType::MonthNth:
    case RecurrenceType::Yearly:
    case RecurrenceType::YearNth: {
      const Civil c = DateOf(t);
      int year = c.year;
      // Yearly kinds take the pattern's fixed month; monthly kinds start from t's own month.
      int month = IsYearly(p) ? p.monthOfYear : c.month;
      if (month < 1 || month > kMonthsPerYear) return false;
      // The rule's date in t's own period first: a series may start before it.
      for (int period = 0; period < 2; ++period) {
        // The second try is one interval later, so it lies wholly after t; two tries are therefore
        // enough whenever the rule's date exists.
        const int day = DayInMonth(p, year, month);
        // NthDay found no weekday matching the requested instance in that month.
        if (day == 0) return false;
        const double candidate = At(year, month, day, p.startTime);
        if (candidate > t) {
          *next = candidate;
          return true;
        }
        if (IsYearly(p)) {
          year += interval;
        } else {
          AddMonths(&year, &month, interval);
        }
      }
      return false;
    }
    default:
      return false;
  }
}

// The jump lands one whole period short of where after falls, so it stays before after. With first
// 0, a weekly interval of 2 (period 14) and after 400, floor(400/14)-1 = 27 periods give 378.
double COccurrenceFinder::JumpAhead(const RecurrencePattern& p, double first, double after) {
  const int interval = std::max(1, p.interval);
  const Civil s = DateOf(first);
  const Civil a = DateOf(after);
  switch (p.type) {
    case RecurrenceType::Daily:
    case RecurrenceType::Weekly: {
      const double period = p.type == RecurrenceType::Daily ? interval : kDaysPerWeek * interval;
      const double periods = std::floor((after - first) / period) - 1;
      return periods > 0 ? first + periods * period : first;
    }
    case RecurrenceType::Monthly:
    case RecurrenceType::MonthNth: {
      // Counting whole months and keeping a multiple of interval keeps the jump on the series'
      // rhythm: a start of January 2020, after in March 2023 and interval 3 give 38 months,
      // (12-1)*3 = 33, so October 2022.
      const int months = (a.year - s.year) * kMonthsPerYear + (a.month - s.month);
      const int jump = (months / interval - 1) * interval;
      if (jump <= 0) return first;
      int year = s.year;
      int month = s.month;
      AddMonths(&year, &month, jump);
      // The first of that month lies before the rule's date in it, so no date is skipped.
      return At(year, month, 1, 0.0);
    }
    case RecurrenceType::Yearly:
    case RecurrenceType::YearNth: {
      // The same rounding in whole years; the first of January lies before the rule's date in that
      // year.
      const int jump = ((a.year - s.year) / interval - 1) * interval;
      return jump > 0 ? At(s.year + jump, 1, 1, 0.0) : first;
    }
    default:
      return first;
  }
}

bool COccurrenceFinder::FirstCandidate(const RecurrencePattern& p, double after, double* candidate) {
  // A series that starts within kJumpAfterDays of after, or later, is walked from its own first
  // date.
  const double first = p.patternStartDate + p.startTime;
  *candidate = first;
  if (first >= after - kJumpAfterDays) return true;
  // A jump point is not itself an occurrence: it only sets the walk's rhythm.
  const double jump = JumpAhead(p, first, after);
  // When JumpAhead did not move, the candidate stays the series' first date; otherwise the walk
  // starts at the rule's first date after the jump point.
  return jump == first || NextCandidate(p, jump, candidate);
}

bool COccurrenceFinder::Qualifies(const Appointment& item, double candidate, double after,
                                  Occurrence* found) {
  // A candidate at or before after never qualifies, even when an exception moved it later.
  if (candidate <= after) return false;
  const platform::RecurrenceException* exception = nullptr;
  // All exceptions are scanned and the last one on the candidate's day wins.
  for (const auto& e : item.pattern.exceptions) {
    if (SameDay(e.originalDate, candidate)) exception = &e;
  }
  if (exception == nullptr) return SUCCEEDED(item.GetOccurrence(candidate, found));
  // A deleted occurrence, or one moved to at or before after, is skipped; the caller's walk goes
  // on to the next date.
  if (exception->deleted || exception->occurrence.start <= after) return false;
  *found = exception->occurrence;
  return true;
}

bool COccurrenceFinder::FindNextOccurrence(const Appointment& item, double after, Occurrence* found) {
  // One occurrence at most, with kFarFuture as the only upper bound.
  std::vector<Occurrence> next = OccurrencesAfter(item, after, OleDate::kFarFuture, 1);
  if (next.empty() || found == nullptr) return false;
  *found = next.front();
  return true;
}

std::vector<Occurrence> COccurrenceFinder::OccurrencesAfter(const Appointment& item, double after,
                                                            double until, size_t most) {
  std::vector<Occurrence> found;
  const RecurrencePattern* p = item.GetRecurrencePattern();
  if (p == nullptr) return found;
  // A series without an end date is treated as ending at kFarFuture.
  const double end = p->noEndDate ? OleDate::kFarFuture : p->patternEndDate;
  double candidate = 0.0;
  // A series that ends by after, or whose rule has no first date, gives no occurrences.
  if (end <= after || !FirstCandidate(*p, after, &candidate)) return found;
  // One walk serves every search in turn: each starts after the occurrence before, and the
  // candidates it would walk again are exactly those already passed.
  for (int step = 0; step < kStepLimit && found.size() < most && candidate <= end; ++step) {
    Occurrence occurrence;
    if (Qualifies(item, candidate, after, &occurrence)) {
      // The walk stops at the first qualifying start past until, rather than skipping it.
      if (occurrence.start > until) break;
      found.push_back(occurrence);
      // Raising after to each start found means the next result must start later, and Qualifies
      // then also drops exceptions moved back to or before it.
      after = occurrence.start;
    }
    double next = 0.0;
    // The walk stops when the rule has no further date or the date fails to move forward;
    // kStepLimit caps the number of dates walked.
    if (!NextCandidate(*p, candidate, &next) || next <= candidate) break;
    candidate = next;
  }
  return found;
}

ReminderTimes COccurrenceFinder::GetReminderTimes(double now, const Appointment& item) {
  ReminderTimes times;
  times.start = item.start;
  times.end = item.end;
  times.hasReminder = item.reminderSet;
  // A non-recurring item that started before now keeps reminder 0.
  if (!item.isRecurring && times.start < now) return times;
  // Without a reminder the reminder time stays 0.
  if (!item.reminderSet) return times;
  long minutes = item.reminderMinutesBeforeStart;
  if (item.isRecurring) {
    Occurrence occurrence;
    // A recurring item takes the start, end and reminder settings of its next occurrence after
    // now, since exceptions can carry their own.
    if (FindNextOccurrence(item, now, &occurrence)) {
      times.start = occurrence.start;
      times.end = occurrence.end;
      minutes = occurrence.reminderMinutesBeforeStart;
      times.hasReminder = occurrence.reminderSet;
    } else {
      times.start = times.end = 0.0;
    }
  }
  // The lead time in minutes is subtracted from the start: a 15-minute reminder gives start minus
  // 15*kMinute.
  times.reminder = times.start - minutes * OleDate::kMinute;
  return times;
}

double COccurrenceFinder::GetLastOccurrenceEnd(const Appointment& item) {
  // For a series the pattern's end date is used as the end of its last occurrence.
  if (!item.isRecurring) return item.end;
  return item.pattern.noEndDate ? OleDate::kFarFuture : item.pattern.patternEndDate;
}
