/*
 * Converts local OLE dates to UTC stamps, caching one offset per local day in days_. Stamp splits
 * the date into fields, looks up the day through DayOffset and subtracts the offset itself. A day
 * whose offset is not steady is passed to the platform's LocalToUtc instead. Reset clears the
 * cache and rereads the zone, and DayOffset calls it once before first use.
 */
#include "reminders/UtcConverter.h"

#include "platform/calendar/OleDate.h"
#include "platform/time/LocalTime.h"

#include <cstdio>
#include <ctime>

using platform::OleDate;
using platform::SystemTime;

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// No zone's offset from UTC is larger, so a local day's times stand for instants within
// this margin around it.
constexpr int64_t kLargestOffset = 15 * 3600;
// Offsets change for months at a time, never back within hours.
constexpr int64_t kSampleStep = 3 * 3600;
constexpr const char* kInvalidDateTime = "Invalid DateTime";

std::string Format(int year, int month, int day, int hour, int minute) {
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d-%02d-%02d-00", year, month, day, hour, minute);
  return text;
}

int64_t FloorDiv(int64_t value, int64_t divisor) {
  return value >= 0 ? value / divisor : -((-value + divisor - 1) / divisor);
}

}  // namespace

void CUtcConverter::Reset() {
  days_.clear();
  tzset();
  zoneRead_ = true;
}

std::optional<int64_t> CUtcConverter::DayOffset(int64_t day) {
  auto found = days_.find(day);
  if (found != days_.end()) return found->second;
  // localtime_r reads the zone only once: it must be the one in force now.
  if (!zoneRead_) Reset();
  const int64_t midnight = day * kSecondsPerDay;
  std::optional<int64_t> offset;
  bool steady = true;
  // Samples run from 15 hours before midnight to 15 hours after the day's end, in 3-hour steps: 19
  // samples over 54 hours. Any failed or differing sample leaves the day with no offset.
  for (int64_t at = midnight - kLargestOffset; steady && at <= midnight + kSecondsPerDay + kLargestOffset;
       at += kSampleStep) {
    const std::time_t instant = static_cast<std::time_t>(at);
    std::tm local{};
    if (localtime_r(&instant, &local) == nullptr) {
      steady = false;
    } else if (!offset) {
      offset = local.tm_gmtoff;
    } else {
      steady = *offset == local.tm_gmtoff;
    }
  }
  if (!steady) offset.reset();
  days_.emplace(day, offset);
  return offset;
}

std::string CUtcConverter::Stamp(double local) {
  SystemTime time;
  if (!OleDate::ToSystemTime(local, &time)) return kInvalidDateTime;
  const int64_t day = OleDate::DaysFromCivil(time.year, time.month, time.day);
  const std::optional<int64_t> offset = DayOffset(day);
  if (!offset) {
    SystemTime utc;
    if (!platform::LocalTime::LocalToUtc(time, &utc)) return kInvalidDateTime;
    return Format(utc.year, utc.month, utc.day, utc.hour, utc.minute);
  }
  // Example: with an offset of 3600 and a local time of 00:30, seconds is day*86400 + 1800 - 3600.
  // FloorDiv then gives the previous day, and ofDay is 84600, printed as 23:30.
  const int64_t seconds = day * kSecondsPerDay + time.hour * 3600 + time.minute * 60 + time.second - *offset;
  const int64_t utcDay = FloorDiv(seconds, kSecondsPerDay);
  const int64_t ofDay = seconds - utcDay * kSecondsPerDay;
  int year = 0, month = 0, dayOfMonth = 0;
  OleDate::CivilFromDays(utcDay, &year, &month, &dayOfMonth);
  return Format(year, month, dayOfMonth, static_cast<int>(ofDay / 3600), static_cast<int>(ofDay / 60 % 60));
}
