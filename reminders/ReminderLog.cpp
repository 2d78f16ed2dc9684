#include "reminders/ReminderLog.h"

#include "platform/folders/KnownFolders.h"

#include <unistd.h>
#include <cstdarg>
#include <cstdio>

std::string CReminderLog::LogPath() {
  const std::string folder = platform::KnownFolders::Documents() + "/Kelo";
  platform::KnownFolders::CreateFolders(folder);
  return folder + "/CalendarReminders.log";
}

void CReminderLog::Reset() {
  std::lock_guard<std::mutex> hold(lock_);
  path_ = LogPath();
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

void CReminderLog::Text(const std::string& line) {
  std::lock_guard<std::mutex> hold(lock_);
  if (path_.empty()) path_ = LogPath();
  FILE* file = std::fopen(path_.c_str(), "a+");
  if (file == nullptr) {
    // The folder may have been removed meanwhile.
    path_ = LogPath();
    file = std::fopen(path_.c_str(), "a+");
  }
  if (file == nullptr) return;
  std::fseek(file, 0, SEEK_END);
  const std::string cut = line.substr(0, kLineLimit) + "\r\n";
  std::fwrite(cut.data(), 1, cut.size(), file);
  std::fclose(file);
}
