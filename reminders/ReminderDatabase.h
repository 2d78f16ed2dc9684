#pragma once
// The reminders plugin's hold on its record store: opens CalendarReminders.db (creating it
// when missing), resets the processed flags before a pass, and purges and closes it after.
// Log lines go to the plugin's own log through the callback given at construction.
#include "platform/WinTypes.h"
#include "reminders/RDatabaseFile.h"
#include "reminders/TesselPtr.h"

#include <functional>
#include <string>
#include <unordered_set>

class CReminderDatabase {
 public:
  // Receives one finished log line, without its line end.
  using LogLine = std::function<void(const std::string& line)>;

  explicit CReminderDatabase(LogLine log);
  ~CReminderDatabase();
  CReminderDatabase(const CReminderDatabase&) = delete;
  CReminderDatabase& operator=(const CReminderDatabase&) = delete;

  // <documents>/Kelo/CalendarReminders.db; creates the documents and "Kelo" folders.
  static HRESULT DatabasePath(std::string* path);

  // Opens the store (creating an empty one when it cannot be opened) and logs the result.
  HRESULT OpenDatabase();
  // Clears the processed flag of every record; stops at the first failure. When asked,
  // gathers the records' entry identifiers ('oeid') on the way.
  HRESULT SetTesselRecsToNotProcessed(std::unordered_set<std::string>* entryIds = nullptr);
  // Purges deleted records, closes the file and forgets it; S_OK when none was open.
  HRESULT CloseDatabase();

  bool IsOpen() const { return static_cast<bool>(database_); }
  RDatabaseFile* Database() const { return database_.Get(); }

 private:
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

  LogLine log_;
  TesselPtr<RDatabaseFile> database_;
};
