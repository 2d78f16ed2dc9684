#pragma once
// GetTickCount: a 32-bit millisecond count from the monotonic clock that wraps at 2^32.
// Compare tick times with TickReached, never with "<".
#include "platform/WinTypes.h"

#include <functional>

namespace platform {

class TickCount {
 public:
  static DWORD Now();
  // Whether the tick time `due` has come, correct across the wrap.
  static bool Reached(DWORD now, DWORD due) { return static_cast<int32_t>(now - due) >= 0; }
  // Replaces the clock (null restores the real one).
  static void SetSourceForTesting(std::function<DWORD()> source);
};

}  // namespace platform
