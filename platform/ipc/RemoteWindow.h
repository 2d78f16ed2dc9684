#pragma once
// The windows of other processes of this user (EnumWindows), and the two ways the program
// talks to one: a message with a time limit (SendMessageTimeoutW with SMTO_ABORTIFHUNG)
// and a copy-data block that the receiver has copied when the call returns (WM_COPYDATA).
#include "platform/WinTypes.h"

#include <sys/types.h>
#include <string>
#include <vector>

namespace platform {

struct RemoteWindow {
  std::string socketPath;
  pid_t pid = 0;
  uint64_t handle = 0;
};

class RemoteWindows {
 public:
  // Every published window of this user's live processes. Endpoints left by dead
  // processes are removed on the way.
  static std::vector<RemoteWindow> Enumerate();

  // False when no answer came within the limit (a hung window), or the window is gone:
  // GetLastError() is ERROR_CONNECTION_REFUSED when the request surely did not arrive,
  // ERROR_TIMEOUT when it was sent but not answered. *result holds the answer otherwise.
  // A copy-data block is answered 1 as soon as the receiver has copied and queued it.
  static bool SendMessageTimeout(const RemoteWindow& window, UINT message, WPARAM wParam, LPARAM lParam,
                                 UINT timeoutMs, LRESULT* result);
  static bool SendCopyData(const RemoteWindow& window, const COPYDATASTRUCT& block, UINT timeoutMs,
                           LRESULT* result);
};

}  // namespace platform
