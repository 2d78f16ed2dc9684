#pragma once
// The default calendar folder: its items by 1-based position, in file order, and a change
// subscription (Advise) that lasts until Unadvise or the folder's end. Items are read once,
// when the folder is loaded: a pass sees one consistent calendar.
#include "platform/WinTypes.h"
#include "platform/calendar/Appointment.h"
#include "platform/calendar/CalendarWatcher.h"

#include <functional>
#include <string>
#include <vector>

namespace platform {

class CalendarFolder {
 public:
  CalendarFolder(std::vector<Appointment> items, std::string watchPath);

  long Count() const { return static_cast<long>(items_.size()); }
  // Null for a position outside 1..Count().
  const Appointment* Item(long position) const;
  // Events that could not be read (no UID, no start, a repeated UID).
  size_t Skipped() const { return skipped_; }
  void SetSkipped(size_t skipped) { skipped_ = skipped; }

  // The callback runs on the watcher's thread when the calendar file changes. A feed has
  // no file to watch: S_FALSE, and no callback ever comes.
  HRESULT Advise(CalendarWatcher::Changed changed);
  HRESULT Unadvise();

 private:
  std::vector<Appointment> items_;
  std::string watchPath_;
  size_t skipped_ = 0;
  CalendarWatcher watcher_;
};

}  // namespace platform
