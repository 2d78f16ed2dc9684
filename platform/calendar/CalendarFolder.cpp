#include "platform/calendar/CalendarFolder.h"

#include <utility>

namespace platform {

// Holds one loaded calendar's appointments and forwards change subscriptions to its
// CalendarWatcher when it has a file path to watch.
CalendarFolder::CalendarFolder(std::vector<Appointment> items, std::string watchPath)
    : items_(std::move(items)), watchPath_(std::move(watchPath)) {}

const Appointment* CalendarFolder::Item(long position) const {
  // Positions are 1-based: position 1 is items_[0] and Count() is the last item.
  if (position < 1 || position > Count()) return nullptr;
  return &items_[static_cast<size_t>(position - 1)];
}

HRESULT CalendarFolder::Advise(CalendarWatcher::Changed changed) {
  // An empty path marks a feed.
  if (watchPath_.empty()) return S_FALSE;
  return watcher_.Start(watchPath_, std::move(changed));
}

HRESULT CalendarFolder::Unadvise() {
  watcher_.Stop();
  return S_OK;
}

}  // namespace platform
