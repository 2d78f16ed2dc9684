#pragma once
// The calendar's namespace: Logon with a profile, the logged-on profile's name and the
// default calendar folder. A profile is the path of an .ics file or the http(s) address of
// a feed; the empty profile is the default calendar: the value "DefaultCalendar" of
// HKCU\Software\Kelo\Calendar, else the desktop's local calendar file, else
// <documents>/Kelo/calendar.ics.
#include "platform/WinTypes.h"
#include "platform/calendar/CalendarFolder.h"

#include <memory>
#include <string>

namespace platform {

constexpr long kFolderCalendar = 9;

class CalendarNamespace {
 public:
  static constexpr size_t kMaxFileBytes = 32u * 1024u * 1024u;

  HRESULT Logon(const std::string& profile);
  HRESULT Logoff();
  bool LoggedOn() const { return loggedOn_; }
  // The calendar actually used: the profile, or the default calendar it stood for.
  const std::string& CurrentProfileName() const { return profile_; }

  // Reads and parses the calendar now. A missing, unreadable, oversized or malformed
  // calendar, or a feed that answers with an error, fails with its code; E_INVALIDARG for
  // a kind other than the calendar, E_UNEXPECTED before Logon.
  HRESULT GetDefaultFolder(long kind, std::unique_ptr<CalendarFolder>* folder) const;

  static std::string DefaultCalendarPath();
  // The whole file, refusing one larger than kMaxFileBytes.
  static HRESULT ReadCalendarFile(const std::string& path, std::string* text);

 private:
  bool loggedOn_ = false;
  std::string profile_;
};

}  // namespace platform
