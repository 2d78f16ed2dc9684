/*
 * Converts between civil dates, day counts from 1970-01-01 and OLE automation dates, whose whole
 * part counts days from 1899-12-30 and whose fraction is the time of day. Every conversion goes
 * through DaysFromCivil or CivilFromDays, shifted by kOleEpochDays.
 */
#include "platform/calendar/OleDate.h"

#include <cmath>

namespace platform {

namespace {
// 1899-12-30, day 0 of the automation date, counted from 1970-01-01.
constexpr int64_t kOleEpochDays = -25569;
constexpr int64_t kSecondsPerDay = 86400;
}  // namespace

// Counts in 400-year eras of 146097 days, with years starting in March so that a leap day ends its
// year. For 1970-01-01 the trace is y 1969, era 4, yoe 369, doy 306 and doe 135080, and 4·146097 +
// 135080 − 719468 = 0.
int64_t OleDate::DaysFromCivil(int year, int month, int day) {
  const int64_t y = year - (month <= 2 ? 1 : 0);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void OleDate::CivilFromDays(int64_t days, int* year, int* month, int* day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = static_cast<int>(yoe + era * 400 + (*month <= 2 ? 1 : 0));
}

int OleDate::DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[(month - 1) % 12];
}

int OleDate::DayOfWeek(int year, int month, int day) {
  // 1970-01-01 was a Thursday.
  const int64_t days = DaysFromCivil(year, month, day);
  // Adding 7 lifts a negative remainder into range: day −1 gives (−1 + 7 + 4) % 7 = 3, Wednesday.
  return static_cast<int>(((days % 7) + 7 + 4) % 7);
}

double OleDate::FromFields(int year, int month, int day, int hour, int minute, int second) {
  return static_cast<double>(DaysFromCivil(year, month, day) - kOleEpochDays) +
         (hour * 3600 + minute * 60 + second) / static_cast<double>(kSecondsPerDay);
}

double OleDate::FromSystemTime(const SystemTime& time) {
  return FromFields(time.year, time.month, time.day, time.hour, time.minute, time.second);
}

double OleDate::FromUtcSeconds(int64_t secondsSince1970) {
  // tzset rereads the zone so that a changed TZ takes effect before localtime_r.
  tzset();
  const std::time_t seconds = static_cast<std::time_t>(secondsSince1970);
  std::tm local{};
  // On failure the result is 0.0, which is midnight of 1899-12-30.
  if (!localtime_r(&seconds, &local)) return 0.0;
  return FromFields(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                    local.tm_sec);
}

bool OleDate::ToSystemTime(double date, SystemTime* time) {
  if (time == nullptr || !std::isfinite(date)) return false;
  // The count is rounded to whole seconds first, so 10:00 stored as 35999.9999 seconds still reads
  // as 10:00:00.
  const double rounded = std::round(date * kSecondsPerDay);
  // The bound keeps the cast to int64_t in range.
  if (std::fabs(rounded) > 1e15) return false;
  const int64_t total = static_cast<int64_t>(rounded);
  int64_t days = total / kSecondsPerDay;
  int64_t seconds = total % kSecondsPerDay;
  // Division truncates toward zero, so a negative remainder moves to the day before: −0.25 gives
  // 64800 seconds on day −1, which is 18:00 on 1899-12-29.
  if (seconds < 0) {
    seconds += kSecondsPerDay;
    --days;
  }
  SystemTime out;
  CivilFromDays(days + kOleEpochDays, &out.year, &out.month, &out.day);
  out.hour = static_cast<int>(seconds / 3600);
  out.minute = static_cast<int>(seconds / 60 % 60);
  out.second = static_cast<int>(seconds % 60);
  out.dayOfWeek = DayOfWeek(out.year, out.month, out.day);
  if (!LocalTime::IsValid(out)) return false;
  *time = out;
  return true;
}

}  // namespace platform
