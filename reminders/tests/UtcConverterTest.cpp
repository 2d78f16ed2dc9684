#include "reminders/UtcConverter.h"

#include "platform/calendar/OleDate.h"
#include "platform/time/LocalTime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

using platform::OleDate;

namespace {

// What each time cost a call into the C library before the converter: the reference.
std::string LibraryStamp(double local) {
  platform::SystemTime time;
  platform::SystemTime utc;
  if (!OleDate::ToSystemTime(local, &time) || !platform::LocalTime::LocalToUtc(time, &utc))
    return "Invalid DateTime";
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d-%02d-%02d-00", utc.year, utc.month, utc.day, utc.hour,
                utc.minute);
  return text;
}

// Seconds east of UTC at noon of a local day.
long NoonOffset(double day) {
  platform::SystemTime time;
  if (!OleDate::ToSystemTime(day, &time)) return 0;
  std::tm tm{};
  tm.tm_year = time.year - 1900;
  tm.tm_mon = time.month - 1;
  tm.tm_mday = time.day;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  const std::time_t instant = std::mktime(&tm);
  std::tm local{};
  localtime_r(&instant, &local);
  return local.tm_gmtoff;
}

class UtcConverterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    hadZone_ = old != nullptr;
    if (hadZone_) savedZone_ = old;
  }
  void TearDown() override {
    if (hadZone_) {
      setenv("TZ", savedZone_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void UseZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::string savedZone_;
  bool hadZone_ = false;
};

// Every time of the year, and closely around each change, gives what the C library gives:
// skipped and repeated hours, half-hour changes, changes at midnight, offsets past 12 hours.
TEST_F(UtcConverterTest, StampsAgreeWithTheLibraryAroundEveryChange) {
  const char* const zones[] = {
      "CET-1CEST,M3.5.0,M10.5.0/3",              // forward at 02:00, back at 03:00
      "EST5EDT,M3.2.0,M11.1.0",                  // behind UTC: the UTC date runs ahead
      "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0/2",  // half an hour, southern summer
      "<-03>3<-02>,M10.3.0/0,M2.3.0/0",          // at midnight: a day starts in the gap
      "<+14>-14",                                // far east, the UTC date a day behind
      "UTC0",
  };
  for (const char* zone : zones) {
    SCOPED_TRACE(zone);
    UseZone(zone);
    CUtcConverter converter;
    converter.Reset();
    const double yearStart = OleDate::FromFields(2026, 1, 1);
    const double yearEnd = OleDate::FromFields(2027, 1, 1);
    int differences = 0;
    auto check = [&](double t) {
      const std::string expected = LibraryStamp(t);
      const std::string got = converter.Stamp(t);
      if (got == expected) return;
      ++differences;
      ADD_FAILURE() << "at " << t << " expected " << expected << " got " << got;
    };
    // 53 minutes walks through every hour and most minutes of the day over the year.
    for (double t = yearStart; t < yearEnd && differences < 5; t += 53 * OleDate::kMinute) check(t);
    // Every five minutes over the days on either side of a change.
    for (double day = yearStart; day < yearEnd && differences < 5; day += 1.0) {
      if (NoonOffset(day) == NoonOffset(day + 1.0)) continue;
      for (double t = day - 1.0; t < day + 2.0 && differences < 5; t += 5 * OleDate::kMinute) check(t);
    }
  }
}

TEST_F(UtcConverterTest, ResetFollowsAChangedZone) {
  const double noon = OleDate::FromFields(2026, 7, 1, 12);
  UseZone("UTC0");
  CUtcConverter converter;
  converter.Reset();
  EXPECT_EQ("2026-07-01-12-00-00", converter.Stamp(noon));
  UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
  converter.Reset();
  EXPECT_EQ("2026-07-01-10-00-00", converter.Stamp(noon));
}

TEST_F(UtcConverterTest, DatesWithoutATimeAreInvalid) {
  UseZone("UTC0");
  CUtcConverter converter;
  converter.Reset();
  for (double date :
       {std::nan(""), HUGE_VAL, OleDate::FromFields(1500, 1, 1), OleDate::FromFields(10000, 1, 1)}) {
    EXPECT_EQ("Invalid DateTime", converter.Stamp(date)) << date;
  }
}

}  // namespace
