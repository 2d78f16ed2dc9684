/*
 * Writes the plugin's log file one flushed line at a time, under lock_. Text gets the stream
 * through File, which reopens it when the held file has lost its name on disk or could not be
 * opened. Reset deletes the previous run's file, so the first later line starts a new one.
 */
#include "reminders/ReminderLog.h"

#include "platform/folders/KnownFolders.h"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdarg>

CReminderLog::~CReminderLog() { CloseFile(); }

std::string CReminderLog::LogPath() {
  const std::string folder = platform::KnownFolders::Documents() + "/Kelo";
  platform::KnownFolders::CreateFolders(folder);
  return folder + "/CalendarReminders.log";
}

void CReminderLog::Reset() {
  std::lock_guard<std::mutex> hold(lock_);
  CloseFile();
  path_ = LogPath();
  // The stream was closed just before, so the next Text opens a fresh file at path_.
  unlink(path_.c_str());
}

void CReminderLog::Line(const char* format, ...) {
  char line[kLineLimit + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  Text(line);
}

void CReminderLog::CloseFile() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

FILE* CReminderLog::File() {
  struct stat info {};
  // A log deleted (or its folder removed) while held would swallow every later line.
  if (file_ != nullptr && (fstat(fileno(file_), &info) != 0 || info.st_nlink == 0)) CloseFile();
  if (file_ != nullptr) return file_;
  if (path_.empty()) path_ = LogPath();
  file_ = std::fopen(path_.c_str(), "ae");
  if (file_ == nullptr) {
    // The folder may have been removed meanwhile.
    path_ = LogPath();
    file_ = std::fopen(path_.c_str(), "ae");
  }
  return file_;
}

void CReminderLog::Text(const std::string& line) {
  std::lock_guard<std::mutex> hold(lock_);
  FILE* file = File();
  if (file == nullptr) return;
  const size_t length = std::min(line.size(), kLineLimit);
  std::fwrite(line.data(), 1, length, file);
  std::fwrite("\r\n", 1, 2, file);
  std::fflush(file);
}
