/*
 * Builds single occurrences of calendar appointments. AsOccurrence copies the appointment's own
 * start, end and reminder, and rounds its length to whole minutes. GetOccurrence starts from that
 * copy for a recurring appointment, moves it to the requested time and gives it the pattern's
 * duration, unless an exception entry matches that time. Dates are doubles, so they match within
 * half a second.
 */
#include "platform/calendar/Appointment.h"

#include "platform/calendar/OleDate.h"

#include <cmath>

namespace platform {

namespace {
constexpr DWORD kErrorNotFound = 1168;
// Dates compare equal within half a second: they went through floating point.
constexpr double kSameInstant = OleDate::kSecond / 2;
}  // namespace

Occurrence Appointment::AsOccurrence() const {
  Occurrence occurrence;
  occurrence.start = start;
  occurrence.end = end;
  // For example, an end 90.4 minutes after the start gives a duration of 90.
  occurrence.durationMinutes = std::lround((end - start) / OleDate::kMinute);
  occurrence.reminderSet = reminderSet;
  occurrence.reminderMinutesBeforeStart = reminderMinutesBeforeStart;
  return occurrence;
}

HRESULT Appointment::GetOccurrence(double when, Occurrence* occurrence) const {
  if (occurrence == nullptr) return E_POINTER;
  if (!isRecurring) return E_INVALIDARG;
  // Exceptions are checked in order and the first match wins: a deleted one matches on its
  // original date, a changed one on its new start.
  for (const RecurrenceException& exception : pattern.exceptions) {
    if (exception.deleted && std::fabs(exception.originalDate - when) < kSameInstant) {
      return HRESULT_FROM_WIN32(kErrorNotFound);
    }
    if (!exception.deleted && std::fabs(exception.occurrence.start - when) < kSameInstant) {
      *occurrence = exception.occurrence;
      return S_OK;
    }
  }
  *occurrence = AsOccurrence();
  occurrence->start = when;
  // The end comes from the pattern's duration, not the appointment's own, while the reminder
  // settings stay the appointment's.
  occurrence->end = when + pattern.durationMinutes * OleDate::kMinute;
  occurrence->durationMinutes = pattern.durationMinutes;
  return S_OK;
}

}  // namespace platform
