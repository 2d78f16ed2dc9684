#pragma once
// The reminder store's own status codes: 0x8008 in the high half and a Win32 error number
// in the low half, so a failure is negative like any HRESULT and still names its cause.
#include "platform/WinTypes.h"

namespace tessel {

constexpr HRESULT StatusFromWin32(DWORD code) {
  return code == ERROR_SUCCESS ? S_OK : static_cast<HRESULT>(0x80080000u | (code & 0xFFFFu));
}

constexpr HRESULT kOutOfMemory = StatusFromWin32(ERROR_NOT_ENOUGH_MEMORY);  // 0x80080008
constexpr HRESULT kInvalidArg = StatusFromWin32(ERROR_INVALID_PARAMETER);   // 0x80080057
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80080490);             // ERROR_NOT_FOUND
constexpr HRESULT kBadRecordIndex = static_cast<HRESULT>(0x80080585);       // ERROR_INVALID_INDEX
constexpr HRESULT kInvalidData = StatusFromWin32(ERROR_INVALID_DATA);       // 0x8008000D
constexpr HRESULT kNotOpen = StatusFromWin32(ERROR_INVALID_HANDLE);         // 0x80080006
constexpr HRESULT kAccessDenied = StatusFromWin32(ERROR_ACCESS_DENIED);     // 0x80080005
constexpr HRESULT kFileTooLarge = StatusFromWin32(ERROR_FILE_TOO_LARGE);    // 0x800800DF

// The status of a failed file call, from errno.
HRESULT StatusFromErrno(int err);

}  // namespace tessel
