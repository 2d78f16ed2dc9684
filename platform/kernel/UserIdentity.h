#pragma once
// Who runs the process and where: the answers of the Windows token, user-name and desktop
// queries, as far as the program uses them to name its per-user objects.
#include <cstdint>
#include <string>

namespace platform {

class UserIdentity {
 public:
  // %USERDOMAIN%: $USERDOMAIN, else the host name.
  static std::u16string DomainName();
  // GetUserNameW: the account's login name (from the password database, not the
  // environment, so another account cannot be claimed). Empty when it cannot be found.
  static std::u16string LoginName();
  // The logon session's id (/proc/self/sessionid); false when the kernel keeps none.
  static bool LogonSessionId(uint64_t* id);
  // The desktop's name: $WAYLAND_DISPLAY or $DISPLAY; empty when there is no desktop.
  static std::u16string DesktopName();
};

}  // namespace platform
