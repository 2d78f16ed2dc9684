#pragma once
// Tells when a calendar file changes, also when an editor replaces it (writes a temporary
// file and renames it over the old one, which would end a watch on the file itself): the
// folder is watched and its events filtered by name. The callback runs on the watcher's
// own thread; Stop (or the destructor) waits until no callback runs.
#include "platform/WinTypes.h"

#include <functional>
#include <string>
#include <thread>

namespace platform {

class CalendarWatcher {
 public:
  using Changed = std::function<void()>;

  CalendarWatcher() = default;
  ~CalendarWatcher();
  CalendarWatcher(const CalendarWatcher&) = delete;
  CalendarWatcher& operator=(const CalendarWatcher&) = delete;

  // Starts watching `file`; the Win32 error of the failed call as an HRESULT.
  HRESULT Start(const std::string& file, Changed changed);
  void Stop();
  bool IsWatching() const { return thread_.joinable(); }

 private:
  void Run();

  std::string name_;
  Changed changed_;
  int inotify_ = -1;
  int wake_ = -1;  // an eventfd that ends the thread
  std::thread thread_;
};

}  // namespace platform
