/*
 * Keeps the logged-on profile and, on each GetDefaultFolder, reads the whole calendar again from a
 * file or a feed, parses it and wraps the appointments in a new CalendarFolder. Logon resolves an
 * empty profile to a path by the registry setting, then the desktop calendar file, then the
 * documents folder, in that order. Logoff only clears the flag, so CurrentProfileName still
 * returns the last profile.
 */
#include "platform/calendar/CalendarNamespace.h"

#include "platform/calendar/CalendarFeed.h"
#include "platform/calendar/CalendarParser.h"
#include "platform/calendar/CalendarText.h"
#include "platform/folders/KnownFolders.h"
#include "platform/kernel/LastError.h"
#include "platform/registry/RegistryKey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {
HRESULT ErrnoResult(int err) { return HRESULT_FROM_WIN32(Win32FromErrno(err)); }

// Only a regular file counts, so a directory of that name falls through to the next candidate.
bool FileExistsAt(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}
}  // namespace

std::string CalendarNamespace::DefaultCalendarPath() {
  RegistryKey key;
  std::u16string configured;
  // Only a non-empty configured value is used; a failed open or query falls through to the file
  // candidates.
  if (RegistryKey::Open(Hive::CurrentUser, u"Software\\Kelo\\Calendar", &key) == ERROR_SUCCESS &&
      key.QueryString(u"DefaultCalendar", &configured) == ERROR_SUCCESS && !configured.empty()) {
    return CalendarText::ToUtf8(configured);
  }
  const std::string desktop = KnownFolders::UserAppData() + "/evolution/calendar/system/calendar.ics";
  if (FileExistsAt(desktop)) return desktop;
  // Returned even when no such file exists; reading it later fails with the open error.
  return KnownFolders::Documents() + "/Kelo/calendar.ics";
}

HRESULT CalendarNamespace::Logon(const std::string& profile) {
  profile_ = profile.empty() ? DefaultCalendarPath() : profile;
  loggedOn_ = true;
  return S_OK;
}

HRESULT CalendarNamespace::Logoff() {
  loggedOn_ = false;
  return S_OK;
}

HRESULT CalendarNamespace::ReadCalendarFile(const std::string& path, std::string* text) {
  // O_CLOEXEC keeps the descriptor out of any child process started meanwhile.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoResult(errno);
  HRESULT hr = S_OK;
  struct stat info {};
  // Type and size are checked on the open descriptor, so they describe the very file that is then
  // read.
  if (fstat(fd, &info) != 0) {
    hr = ErrnoResult(errno);
  } else if (!S_ISREG(info.st_mode)) {
    hr = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  } else if (static_cast<uint64_t>(info.st_size) > kMaxFileBytes) {
    hr = HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
  } else {
    // The buffer is sized from fstat: a file that grows while being read is cut at that size, and
    // one that shrinks ends at the first zero-byte read, which sets the size to done and so ends
    // the loop.
    text->resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (SUCCEEDED(hr) && done < text->size()) {
      const ssize_t got = read(fd, text->data() + done, text->size() - done);
      // A read interrupted by a signal is retried.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) hr = ErrnoResult(errno);
      if (got == 0) text->resize(done);  // shrank while being read
      if (got > 0) done += static_cast<size_t>(got);
    }
  }
  close(fd);
  return hr;
}

HRESULT CalendarNamespace::GetDefaultFolder(long kind, std::unique_ptr<CalendarFolder>* folder) const {
  if (folder == nullptr) return E_POINTER;
  if (kind != kFolderCalendar) return E_INVALIDARG;
  if (!loggedOn_) return E_UNEXPECTED;
  const bool feed = CalendarFeed::IsFeedAddress(profile_);
  std::string text;
  HRESULT hr = feed ? CalendarFeed::Fetch(profile_, &text) : ReadCalendarFile(profile_, &text);
  if (FAILED(hr)) return hr;
  std::vector<Appointment> items;
  size_t skipped = 0;
  hr = CalendarParser::Parse(text, &items, &skipped);
  if (FAILED(hr)) return hr;
  *folder = std::make_unique<CalendarFolder>(std::move(items), feed ? std::string() : profile_);
  (*folder)->SetSkipped(skipped);
  return S_OK;
}

}  // namespace platform
