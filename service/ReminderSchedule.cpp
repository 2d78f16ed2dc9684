/*
 * Reads a reminder's occurrence list into ReminderOccurrence entries, each with a due time and a
 * ready text. Parse splits the list into entries and each entry into three times, which ParseTime
 * turns into Unix seconds in UTC. It drops occurrences that have already started. It builds each
 * text from the subject, the location and that entry's display date.
 */
#include "service/ReminderSchedule.h"

#include <ctime>

namespace {
// An upper bound on entries per list; a longer list is refused as a whole rather than cut short.
constexpr size_t kMaxOccurrences = 64;
// A reminder time before this is the "no reminder" date the calendar reports as 0.
constexpr int64_t kEarliestReminder = 946684800;  // 2000-01-01

// Keeps empty parts, so "a,,b" gives three parts and "" gives one empty part; Parse returns before
// splitting an empty list.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}
}  // namespace

std::optional<int64_t> CReminderSchedule::ParseTime(const std::string& text) {
  const auto parts = Split(text, '-');
  if (parts.size() != 6) return std::nullopt;
  int values[6];
  for (int i = 0; i < 6; ++i) {
    const std::string& part = parts[i];
    // Each field is at most four digits, so years run up to 9999 and no field can overflow an int.
    if (part.empty() || part.size() > 4) return std::nullopt;
    values[i] = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      values[i] = values[i] * 10 + (c - '0');
    }
  }
  // Checks only each field's own range; the month is not checked against the day, and timegm does
  // the rest of the conversion.
  if (values[1] < 1 || values[1] > 12 || values[2] < 1 || values[2] > 31 || values[3] > 23 ||
      values[4] > 59 || values[5] > 60) {
    return std::nullopt;
  }
  std::tm time{};
  time.tm_year = values[0] - 1900;
  time.tm_mon = values[1] - 1;
  time.tm_mday = values[2];
  time.tm_hour = values[3];
  time.tm_min = values[4];
  time.tm_sec = values[5];
  return static_cast<int64_t>(timegm(&time));
}

bool CReminderSchedule::Parse(const std::string& occurrenceList, const std::string& displayDates,
                              const std::string& subject, const std::string& location, int64_t now,
                              std::vector<ReminderOccurrence>* occurrences) {
  occurrences->clear();
  if (occurrenceList.empty()) return true;
  const auto entries = Split(occurrenceList, ',');
  // The whole list is refused when it is too long, not cut short.
  if (entries.size() > kMaxOccurrences) return false;
  const auto displays = Split(displayDates, '\t');
  // Display dates are indexed by entry position, skipped entries included, so each text keeps its
  // own entry's date.
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto times = Split(entries[i], '.');
    if (times.size() != 3) return false;
    const auto start = ParseTime(times[0]);
    const auto end = ParseTime(times[1]);
    const auto reminder = ParseTime(times[2]);
    if (!start || !end || !reminder) return false;
    // Skipped entries are not an error; a list whose entries have all begun parses to an empty
    // vector and returns true.
    if (*start <= now) continue;  // already begun: too late to remind
    ReminderOccurrence occurrence;
    occurrence.start = *start;
    // A reminder time after the start, or one before kEarliestReminder, falls back to the start.
    // For example, start 1700003600 with reminder 1700000000 is due at the reminder; with reminder
    // 0 it is due at 1700003600.
    occurrence.dueAt = *reminder >= kEarliestReminder && *reminder <= *start ? *reminder : *start;
    occurrence.text = "Reminder: " + subject;
    if (!location.empty()) occurrence.text += " @ " + location;
    if (i < displays.size() && !displays[i].empty()) occurrence.text += ", " + displays[i];
    occurrences->push_back(std::move(occurrence));
  }
  return true;
}
