#pragma once
// An iCalendar feed over HTTP(S): the "secret address" that online calendars publish.
// Each fetch sends the ETag of the last answer, so an unchanged feed costs one small
// request (304) and the text kept from that answer is used again. Thread-safe.
#include "platform/WinTypes.h"

#include <string>

namespace platform {

class CalendarFeed {
 public:
  // Answers larger than this are refused: a calendar is never that big.
  static constexpr size_t kMaxBytes = 32u * 1024u * 1024u;

  static bool IsFeedAddress(const std::string& profile);

  // The feed's text; *unchanged tells that the server answered 304. HTTP errors come back
  // as 0x80190000 | status, transport failures as Win32 errors.
  static HRESULT Fetch(const std::string& url, std::string* body, bool* unchanged = nullptr);
  static void ForgetAllForTesting();
};

}  // namespace platform
