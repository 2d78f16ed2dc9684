#pragma once
// The plugin's own log, "CalendarReminders.log" in <documents>/Kelo: deleted at every
// start, then one line per message (cut to 512 characters, "\r\n" appended), each written
// by opening the file for appending and closing it again, so the log survives a crash.
// Callable from any thread.
#include <mutex>
#include <string>

class CReminderLog {
 public:
  static constexpr size_t kLineLimit = 512;

  // <documents>/Kelo/CalendarReminders.log; creates the folders.
  static std::string LogPath();

  // Deletes the previous run's log.
  void Reset();
  void Line(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // A finished line (the record store's messages), cut like any other.
  void Text(const std::string& line);

 private:
  std::mutex lock_;
  std::string path_;  // found once per start: the documents folder does not move under a running plugin
};
