#pragma once
// The plugin's hold on the calendar while it works: application, namespace, logon with the
// profile, the logged-on profile's name and the default calendar folder with its change
// subscription, opened and closed with their log lines. Open only inside Startup and a pass.
#include "platform/calendar/CalendarApplication.h"
#include "reminders/ReminderLog.h"

#include <functional>
#include <memory>
#include <string>

enum class FolderNeed { Required, Optional };

class CCalendarConnection {
 public:
  // The longest profile name (a path or an address) kept and saved.
  static constexpr size_t kMaxProfile = 4095;

  explicit CCalendarConnection(CReminderLog* log) : log_(log) {}
  ~CCalendarConnection() { Close(); }
  CCalendarConnection(const CCalendarConnection&) = delete;
  CCalendarConnection& operator=(const CCalendarConnection&) = delete;

  // Logs on with *profile and replaces it with the calendar actually used. With
  // FolderNeed::Optional a calendar that cannot be read is logged and not a failure.
  HRESULT Open(std::string* profile, FolderNeed need, platform::CalendarWatcher::Changed changed);
  void Close();
  // Null unless the folder is open.
  platform::CalendarFolder* Folder() const { return folder_.get(); }

 private:
  CReminderLog* log_;
  std::unique_ptr<platform::CalendarNamespace> namespace_;
  std::unique_ptr<platform::CalendarFolder> folder_;
};
