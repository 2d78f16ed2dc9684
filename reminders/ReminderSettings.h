#pragma once
// The plugin's values under HKEY_CURRENT_USER "Software\Kelo\Reminders". Read failures
// give the defaults; write failures are ignored (the key is created when missing).
#include "platform/WinTypes.h"

#include <string>

class CReminderSettings {
 public:
  static constexpr DWORD kDefaultFirstPassDelaySeconds = 120;
  static constexpr DWORD kDefaultPassIntervalSeconds = 300;

  // "Enabled", or `missing` when it is not there.
  static DWORD Enabled(DWORD missing);
  static void SetEnabled(DWORD value);
  // "OutlookProfile": the calendar's path or feed address; empty when unset.
  static std::string Profile();
  static void SetProfile(const std::string& profile);
  // "FirstPassDelaySeconds" and "PassIntervalSeconds", in milliseconds for ScheduleThunk.
  static uint32_t FirstPassDelayMs();
  static uint32_t PassIntervalMs();
};
