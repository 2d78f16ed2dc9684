#pragma once
// The time rules of a pass: which occurrence of an appointment is the one concerned, its
// reminder time, and when a series is over. Dates are local OLE automation dates, so the
// arithmetic keeps wall-clock hours across daylight-saving changes.
#include "platform/calendar/Appointment.h"

#include <cstdint>
#include <vector>

// R, S and E of an appointment.
struct ReminderTimes {
  double reminder = 0.0;  // 0 when there is none, or the appointment is not recurring and has started
  double start = 0.0;
  double end = 0.0;
  // Whether the occurrence concerned has a reminder at all.
  bool hasReminder = false;
};

class COccurrenceFinder {
 public:
  static ReminderTimes GetReminderTimes(double now, const platform::Appointment& item);
  // The end of the appointment, or of its series' last occurrence (far ahead without an end).
  static double GetLastOccurrenceEnd(const platform::Appointment& item);
  // The first occurrence that starts strictly after `after`, deleted ones skipped and
  // moved ones at their new time; false when there is none.
  static bool FindNextOccurrence(const platform::Appointment& item, double after,
                                 platform::Occurrence* found);
  // What FindNextOccurrence gives time after time, each search after the last one found,
  // while the starts are no later than `until`; at most `most` of them.
  static std::vector<platform::Occurrence> OccurrencesAfter(const platform::Appointment& item, double after,
                                                            double until, size_t most = SIZE_MAX);

 private:
  // Where the walk for occurrences after `after` starts.
  static bool FirstCandidate(const platform::RecurrencePattern& pattern, double after, double* candidate);
  // Whether the candidate date gives an occurrence after `after` (deleted ones do not, moved
  // ones at their new time).
  static bool Qualifies(const platform::Appointment& item, double candidate, double after,
                        platform::Occurrence* found);
  // The first date of the rule strictly after `t`; false when the rule has none.
  static bool NextCandidate(const platform::RecurrencePattern& pattern, double t, double* next);
  // A date of the rule's rhythm not after `after`, close before it, for a series that began long ago.
  static double JumpAhead(const platform::RecurrencePattern& pattern, double first, double after);
};
