#pragma once
// One calendar item as the reminders plugin reads it: the properties of an appointment,
// its series (when recurring) and its occurrences. Texts are UTF-8.
#include "platform/WinTypes.h"
#include "platform/calendar/RecurrencePattern.h"

#include <string>

namespace platform {

class Appointment {
 public:
  std::string entryId;  // the iCalendar UID
  std::string subject;
  std::string location;
  std::string categories;  // joined by ", "
  double start = 0.0;
  double end = 0.0;
  bool allDayEvent = false;
  bool reminderSet = false;
  long reminderMinutesBeforeStart = 0;
  bool isRecurring = false;
  RecurrencePattern pattern;

  // Null when the appointment is not recurring.
  const RecurrencePattern* GetRecurrencePattern() const { return isRecurring ? &pattern : nullptr; }
  // The occurrence that starts at `start` (a moved occurrence at its new start); E_INVALIDARG
  // for an appointment that is not recurring, HRESULT_FROM_WIN32(ERROR_NOT_FOUND) for a
  // deleted occurrence.
  HRESULT GetOccurrence(double start, Occurrence* occurrence) const;
  // The appointment itself as an occurrence.
  Occurrence AsOccurrence() const;
};

}  // namespace platform
