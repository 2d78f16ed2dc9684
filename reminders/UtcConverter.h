#pragma once
// Local wall-clock dates to the UTC stamps a request carries, for one pass. The offset of
// each local day is found once; a day near a daylight-saving change takes the C library's
// conversion for every time, as each time did before, so the results are the same.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

class CUtcConverter {
 public:
  // Reads the time zone again and forgets the days found: call at the start of each pass.
  void Reset();
  // "YYYY-MM-DD-hh-mm-00" in UTC, or "Invalid DateTime" for a date that has none.
  std::string Stamp(double local);

 private:
  // The offset (seconds east of UTC) in force at every instant a time of the local day can
  // stand for; none when it changes there.
  std::optional<int64_t> DayOffset(int64_t day);

  std::unordered_map<int64_t, std::optional<int64_t>> days_;
  bool zoneRead_ = false;
};
