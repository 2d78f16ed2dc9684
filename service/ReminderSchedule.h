#pragma once
// Turns a reminder's "appt_occurrence_list" (occurrences joined by ",", each the start, end
// and reminder time joined by ".", each time "YYYY-MM-DD-HH-MM-SS" in UTC) into the
// moments its texts are due.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ReminderOccurrence {
  int64_t start = 0;  // Unix seconds
  int64_t dueAt = 0;  // the reminder time, or the start when the appointment has none
  std::string text;
};

class CReminderSchedule {
 public:
  // Occurrences whose start is still ahead of now; false when the list does not parse.
  static bool Parse(const std::string& occurrenceList, const std::string& displayDates,
                    const std::string& subject, const std::string& location, int64_t now,
                    std::vector<ReminderOccurrence>* occurrences);
  static std::optional<int64_t> ParseTime(const std::string& text);
};
