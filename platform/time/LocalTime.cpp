/*
 * Converts between calendar fields and seconds. UTC to local goes through its own day count and
 * localtime_r, and local to UTC goes through mktime, which applies the zone's offset for that
 * date. File times come from the same day count plus the gap from 1601. tzset before each local
 * conversion picks up a changed TZ. Formatting goes through Qt's system locale.
 */
#include "platform/time/LocalTime.h"

#include <QDate>
#include <QLocale>
#include <QString>
#include <QTime>

#include <chrono>
#include <ctime>

namespace platform {

namespace {

// Seconds from 1601-01-01 to 1970-01-01: 369 years with 89 leap days make 134774 days, times
// 86400.
constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;

// 1900 is not a leap year; 2000 is.
bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian), without the C library's limits.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March so the leap day ends the year; an era is 400 years or 146097
  // days. For 1970-01-01: y=1969, era 4, yoe 369, doy 306, doe 135080; then 4*146097+135080-719468
  // = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::tm ToTm(const SystemTime& time) {
  std::tm tm{};
  tm.tm_year = time.year - 1900;
  tm.tm_mon = time.month - 1;
  tm.tm_mday = time.day;
  tm.tm_hour = time.hour;
  tm.tm_min = time.minute;
  tm.tm_sec = time.second;
  // -1 lets mktime decide whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  return tm;
}

SystemTime FromTm(const std::tm& tm, int milliseconds) {
  SystemTime time;
  time.year = tm.tm_year + 1900;
  time.month = tm.tm_mon + 1;
  time.dayOfWeek = tm.tm_wday;
  time.day = tm.tm_mday;
  time.hour = tm.tm_hour;
  time.minute = tm.tm_min;
  time.second = tm.tm_sec;
  time.milliseconds = milliseconds;
  return time;
}

SystemTime FromEpoch(std::chrono::system_clock::time_point now, bool local) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  if (local) {
    tzset();
    localtime_r(&seconds, &tm);
  } else {
    gmtime_r(&seconds, &tm);
  }
  return FromTm(tm, static_cast<int>(ms % 1000));
}

std::u16string ToU16(const QString& text) {
  return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size()));
}

}  // namespace

SystemTime LocalTime::NowUtc() { return FromEpoch(std::chrono::system_clock::now(), false); }
SystemTime LocalTime::NowLocal() { return FromEpoch(std::chrono::system_clock::now(), true); }

bool LocalTime::IsValid(const SystemTime& t) {
  // There is no leap second: a second above 59 fails.
  if (t.year < 1601 || t.year > 9999 || t.month < 1 || t.month > 12) return false;
  if (t.day < 1 || t.day > DaysInMonth(t.year, t.month)) return false;
  return t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 && t.second >= 0 && t.second <= 59 &&
         t.milliseconds >= 0 && t.milliseconds <= 999;
}

bool LocalTime::LocalToUtc(const SystemTime& local, SystemTime* utc) {
  if (!utc || !IsValid(local)) return false;
  tzset();
  std::tm tm = ToTm(local);
  // mktime normalises tm in place and returns seconds using the offset in force at that local
  // time.
  const std::time_t seconds = std::mktime(&tm);
  std::tm out{};
  if (!gmtime_r(&seconds, &out)) return false;
  // mktime answers -1 both for failure and for the second before 1970: tell them apart.
  if (seconds == static_cast<std::time_t>(-1) && tm.tm_year + 1900 != local.year) return false;
  *utc = FromTm(out, local.milliseconds);
  return true;
}

bool LocalTime::UtcToLocal(const SystemTime& utc, SystemTime* local) {
  if (!local || !IsValid(utc)) return false;
  tzset();
  // Seconds since 1970 come from the day count, not from a C library conversion of the UTC fields.
  const std::time_t seconds = static_cast<std::time_t>(DaysFromCivil(utc.year, utc.month, utc.day) * 86400 +
                                                       utc.hour * 3600 + utc.minute * 60 + utc.second);
  std::tm out{};
  if (!localtime_r(&seconds, &out)) return false;
  *local = FromTm(out, utc.milliseconds);
  return true;
}

bool LocalTime::ToFileTime(const SystemTime& utc, int64_t* fileTime) {
  if (!fileTime || !IsValid(utc)) return false;
  // Example: 1970-01-01 00:00:00.000 gives 11644473600 seconds, times 10^7 = 116444736000000000.
  const int64_t seconds = DaysFromCivil(utc.year, utc.month, utc.day) * 86400 + utc.hour * 3600 +
                          utc.minute * 60 + utc.second + kSecondsFrom1601To1970;
  *fileTime = seconds * 10000000 + utc.milliseconds * 10000LL;
  return true;
}

std::u16string LocalTime::FormatShortDate(const SystemTime& local) {
  if (!IsValid(local)) return {};
  const QLocale locale = QLocale::system();
  return ToU16(locale.toString(QDate(local.year, local.month, local.day), QLocale::ShortFormat));
}

std::u16string LocalTime::FormatShortTime(const SystemTime& local) {
  if (!IsValid(local)) return {};
  const QLocale locale = QLocale::system();
  QString format = locale.timeFormat(QLocale::ShortFormat);
  // Some locales put seconds even into their short form; the history never shows them.
  for (const char* seconds : {":ss", ".ss", ":s", ".s"}) format.remove(QString::fromLatin1(seconds));
  return ToU16(locale.toString(QTime(local.hour, local.minute), format));
}

}  // namespace platform
