/*
 * Opens and closes the calendar in stages: namespace and logon, then the logged-on profile's name,
 * then the default calendar folder and its change subscription. Each stage is kept in a member and
 * skipped by a later Open while it is still held, so Open can be called again after a partial
 * success. Close undoes the stages in reverse order and logs each result.
 */
#include "reminders/CalendarConnection.h"

#include "reminders/TesselStatus.h"

namespace {
// Reinterprets the 32 bits as unsigned, so a failure code prints in the $%08lX log lines as eight
// hex digits, not sign-extended.
unsigned long Code(HRESULT hr) { return static_cast<unsigned long>(static_cast<uint32_t>(hr)); }
}  // namespace

HRESULT CCalendarConnection::Open(std::string* profile, FolderNeed need,
                                  platform::CalendarWatcher::Changed changed) {
  HRESULT hr = S_OK;
  if (!namespace_) {
    std::unique_ptr<platform::CalendarNamespace> space;
    hr = platform::CalendarApplication().GetNamespace("MAPI", &space);
    if (FAILED(hr)) log_->Line("GetNameSpace Failed!  rc = $%08lX", Code(hr));
    if (SUCCEEDED(hr)) {
      hr = space->Logon(*profile);
      if (FAILED(hr)) log_->Line("Logon Failed!  rc = $%08lX", Code(hr));
    }
    log_->Line("Instantiating and Opening Outlook.  rc = $%08lX", Code(hr));
    if (FAILED(hr)) return hr;
    namespace_ = std::move(space);
  }
  const std::string& name = namespace_->CurrentProfileName();
  // A name longer than kMaxProfile fails the open with tessel::kOutOfMemory and leaves *profile
  // unchanged; the namespace stays held until Close.
  hr = name.size() > kMaxProfile ? tessel::kOutOfMemory : S_OK;
  if (SUCCEEDED(hr)) *profile = name;
  log_->Line("Outlook Profile '%s'  rc = $%08lX", name.c_str(), Code(hr));
  if (FAILED(hr)) return hr;
  if (!folder_) {
    hr = namespace_->GetDefaultFolder(platform::kFolderCalendar, &folder_);
    log_->Line("Instantiating and Loading OutlookCalendar folder.  rc = $%08lX", Code(hr));
    // With FolderNeed::Optional the caller gets S_OK and the subscription step is skipped, so
    // callers must check Folder() before use.
    if (FAILED(hr)) return need == FolderNeed::Required ? hr : S_OK;
    if (folder_->Skipped() > 0) {
      log_->Line("Skipped %lu calendar entries without an identifier or a start",
                 static_cast<unsigned long>(folder_->Skipped()));
    }
  }
  // A feed has nothing to watch (S_FALSE); a failed watch only costs the early pass.
  const HRESULT advised = folder_->Advise(std::move(changed));
  if (FAILED(advised)) log_->Line("Calendar change notification unavailable  rc = $%08lX", Code(advised));
  return S_OK;
}

void CCalendarConnection::Close() {
  if (folder_) {
    // The subscription is cancelled before the folder is released, and the folder goes before the
    // namespace logs off.
    const HRESULT hr = folder_->Unadvise();
    folder_.reset();
    log_->Line("Closing OutlookCalendar folder.  rc = $%08lX", Code(hr));
  }
  if (namespace_) {
    const HRESULT hr = namespace_->Logoff();
    namespace_.reset();
    log_->Line("Closing and Unloading Outlook.  rc = $%08lX", Code(hr));
  }
}
