/*
 * Checks the errno-to-Win32 error mapping, the HRESULT_FROM_WIN32 conversion, and that the value
 * set by SetLastError is kept per thread.
 */
#include "platform/kernel/LastError.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <thread>

TEST(LastError, ErrnoMapsToTheWin32NumbersCallersTestFor) {
  const struct {
    int err;
    DWORD code;
  } cases[] = {{ENOENT, ERROR_FILE_NOT_FOUND}, {ENOTDIR, ERROR_PATH_NOT_FOUND},
               {EACCES, ERROR_ACCESS_DENIED},  {EEXIST, ERROR_ALREADY_EXISTS},
               {ENOSPC, ERROR_DISK_FULL},      {0, ERROR_SUCCESS}};
  for (const auto& c : cases) EXPECT_EQ(platform::Win32FromErrno(c.err), c.code) << c.err;
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), static_cast<HRESULT>(0x80070002));
  EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
}

TEST(LastError, EachThreadKeepsItsOwnValue) {
  platform::SetLastError(ERROR_ALREADY_EXISTS);
  // A new thread starts at ERROR_SUCCESS, not at the value the main thread set.
  std::thread([] { EXPECT_EQ(platform::GetLastError(), ERROR_SUCCESS); }).join();
  EXPECT_EQ(platform::GetLastError(), ERROR_ALREADY_EXISTS);
  platform::SetLastError(ERROR_SUCCESS);
  // With ERROR_SUCCESS recorded, HResultFromLastError still reports a failure, E_FAIL, rather than
  // S_OK.
  EXPECT_EQ(platform::HResultFromLastError(), E_FAIL);
}
