#pragma once
// Calendar times in the shape the program keeps them (year to millisecond), converted
// between UTC and the local time zone with the offset in force at the instant converted,
// never today's: a date across a daylight-saving change keeps its real hour. The zone is
// the system's, with TZ honoured (read again at each conversion).
#include <cstdint>
#include <string>

namespace platform {

struct SystemTime {
  int year = 1970;
  int month = 1;      // 1 to 12
  int dayOfWeek = 4;  // 0 Sunday to 6 Saturday
  int day = 1;        // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int milliseconds = 0;
};

class LocalTime {
 public:
  static SystemTime NowUtc();
  static SystemTime NowLocal();

  // Whether every field lies in its range (years 1601 to 9999, the day within its month).
  static bool IsValid(const SystemTime& time);

  // Local wall-clock time to UTC and back; false (out untouched) for an invalid time. A
  // local time that a change skips or repeats takes the offset the C library chooses.
  static bool LocalToUtc(const SystemTime& local, SystemTime* utc);
  static bool UtcToLocal(const SystemTime& utc, SystemTime* local);

  // 100-nanosecond intervals since 1601-01-01 (a Windows file time); false when invalid.
  static bool ToFileTime(const SystemTime& utc, int64_t* fileTime);

  // The user's locale: the short date, and the short time without seconds.
  static std::u16string FormatShortDate(const SystemTime& local);
  static std::u16string FormatShortTime(const SystemTime& local);
};

}  // namespace platform
