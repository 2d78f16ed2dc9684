#pragma once
// Calendar times as OLE automation dates: days since 30 December 1899, the fraction being
// the time of day, in local wall-clock time. Adding whole days keeps the wall-clock hour,
// so a series keeps its hour across a daylight-saving change; the offset of each date is
// applied only when a time is converted to UTC.
#include "platform/time/LocalTime.h"

#include <cstdint>
#include <ctime>

namespace platform {

class OleDate {
 public:
  static constexpr double kMinute = 1.0 / 1440.0;
  static constexpr double kSecond = 1.0 / 86400.0;
  // A date far beyond any calendar: a series without an end.
  static constexpr double kFarFuture = 1000000.0;

  static double FromFields(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
  static double FromSystemTime(const SystemTime& time);
  // The local wall-clock time of a UTC instant, under the offset in force at that instant.
  static double FromUtcSeconds(int64_t secondsSince1970);
  // Rounded to the second; false for a date outside the years 1601 to 9999.
  static bool ToSystemTime(double date, SystemTime* time);
  // Days since 1970-01-01 of a civil date (proleptic Gregorian).
  static int64_t DaysFromCivil(int year, int month, int day);
  static void CivilFromDays(int64_t days, int* year, int* month, int* day);
  static int DaysInMonth(int year, int month);
  // 0 Sunday to 6 Saturday.
  static int DayOfWeek(int year, int month, int day);
};

}  // namespace platform
