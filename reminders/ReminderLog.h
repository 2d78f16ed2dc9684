#pragma once
// The plugin's own log, "CalendarReminders.log" in <documents>/Kelo: deleted at every
// start, then one line per message (cut to 512 characters, "\r\n" appended). The file stays
// open for appending and every line is flushed at once, so the log on disk is whole at any
// moment and survives a crash; a log removed meanwhile is created anew by the next line.
// Callable from any thread.
#include <cstdio>
#include <mutex>
#include <string>

class CReminderLog {
 public:
  static constexpr size_t kLineLimit = 512;

  CReminderLog() = default;
  ~CReminderLog();
  CReminderLog(const CReminderLog&) = delete;
  CReminderLog& operator=(const CReminderLog&) = delete;

  // <documents>/Kelo/CalendarReminders.log; creates the folders.
  static std::string LogPath();

  // Deletes the previous run's log.
  void Reset();
  void Line(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // A finished line (the record store's messages), cut like any other.
  void Text(const std::string& line);

 private:
  // The open log, opened (again) when there is none or the one held was removed.
  FILE* File();
  void CloseFile();

  std::mutex lock_;
  std::string path_;  // found once per start: the documents folder does not move under a running plugin
  FILE* file_ = nullptr;
};
