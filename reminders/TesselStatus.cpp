#include "reminders/TesselStatus.h"

#include "platform/kernel/LastError.h"

namespace tessel {

HRESULT StatusFromErrno(int err) {
  const DWORD code = platform::Win32FromErrno(err);
  // A failed call without an errno still has to read as a failure.
  return code == ERROR_SUCCESS ? StatusFromWin32(ERROR_GEN_FAILURE) : StatusFromWin32(code);
}

}  // namespace tessel
