#pragma once
// Reads iCalendar text (RFC 5545) into appointments, in file order. The UID is the entry
// identifier; a RECURRENCE-ID event belongs to its series as a moved occurrence; floating
// times are local; a date starts at local midnight; zones defined in the file are honoured.
#include "platform/WinTypes.h"
#include "platform/calendar/Appointment.h"

#include <string>
#include <vector>

namespace platform {

class CalendarParser {
 public:
  // HRESULT_FROM_WIN32(ERROR_INVALID_DATA) when the text is not a calendar. Events without
  // DTSTART or UID, and repeated UIDs, are left out and counted in *skipped.
  static HRESULT Parse(const std::string& text, std::vector<Appointment>* items, size_t* skipped = nullptr);
};

}  // namespace platform
