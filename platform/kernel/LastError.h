#pragma once
// The thread's last error (GetLastError/SetLastError) and the mapping of errno values to
// the Win32 error numbers the program's behaviour is written in.
#include "platform/WinTypes.h"

namespace platform {

DWORD GetLastError();
void SetLastError(DWORD code);

// The Win32 error number for an errno value (ENOENT → ERROR_FILE_NOT_FOUND, ...).
DWORD Win32FromErrno(int err);

// Sets the last error from errno and returns it.
DWORD SetLastErrorFromErrno();

// HRESULT_FROM_WIN32(GetLastError()), or E_FAIL when no error was recorded.
HRESULT HResultFromLastError();

}  // namespace platform
