/*
 * Implements the host's plugin interface around one CCalendarSync. Startup reads the enabled flag
 * and profile, briefly opens the calendar to resolve the profile, and opens the record store. The
 * first Thunk only reschedules after a delay; each later Thunk runs a pass. OnRequestComplete
 * stores the item key the service returns for an added reminder. Shutdown raises the stop flag,
 * waits for a running pass to finish, closes everything and saves the profile. The stop flag and
 * busy counter are members the pass reaches through SyncShared.
 */
#include "reminders/KeloReminders.h"

#include "reminders/ApptRecord.h"
#include "reminders/ReminderSettings.h"
#include "reminders/TesselPtr.h"
#include "reminders/TesselStatus.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

constexpr auto kShutdownPoll = std::chrono::seconds(1);
constexpr const char16_t* kPluginUrl = u"https://www.kelo-swoop.example";

unsigned long Code(HRESULT hr) { return static_cast<unsigned long>(static_cast<uint32_t>(hr)); }

}  // namespace

// The store writes its log text through log_, and the pass shares the addresses of these members
// for the plugin's lifetime.
CKeloReminders::CKeloReminders()
    : database_([this](const std::string& line) { log_.Text(line); }),
      sync_(SyncShared{this, &log_, &database_, &profile_, &configuredProfile_, &stop_, &busy_}) {}

CKeloReminders::~CKeloReminders() = default;

std::string CKeloReminders::NowText() const { return CApptRecord::FormatLocal(sync_.Now()); }

HRESULT CKeloReminders::OpenDatabaseAtStartup() {
  std::string path;
  HRESULT hr = CReminderDatabase::DatabasePath(&path);
  log_.Line("Database path is '%s'  rc = $%08lX", path.c_str(), Code(hr));
  if (SUCCEEDED(hr)) hr = database_.OpenDatabase();
  log_.Line("Database opened  rc = $%08lX", Code(hr));
  return hr;
}

HRESULT CKeloReminders::Startup(IKeloPluginHost* host) {
  log_.Reset();
  log_.Line("Kelo Calendar Reminders Started - %s", NowText().c_str());
  host_ = host;
  sync_.SetHost(host);
  // Either the stored setting or the user's preferences enable reminders at startup.
  bool enabled = CReminderSettings::Enabled(0) != 0;
  if (!enabled) {
    enabled = CCalendarSync::RemindersWanted(host);
    if (!enabled) log_.Line("*** Reminders are NOT enabled  rc = $%08lX ***", 0ul);
  }
  // Both start equal, so Shutdown can tell whether the setting changed during the run.
  profile_ = configuredProfile_ = CReminderSettings::Profile();
  HRESULT hr = S_OK;
  // A calendar that cannot be read yet is no reason to drop the plugin: a later pass may read it.
  if (enabled) hr = sync_.Connection().Open(&profile_, FolderNeed::Optional, nullptr);
  if (SUCCEEDED(hr)) hr = OpenDatabaseAtStartup();
  // Each pass opens its own connection, so the startup one is closed at once.
  sync_.Connection().Close();
  if (FAILED(hr)) {
    log_.Line("*** Error $%08lX during startup... calling shutdown! ***", Code(hr));
    // A failed startup never sets firstThunkPending_, so no first-pass delay is scheduled.
    Shutdown();
  } else {
    firstThunkPending_ = true;
  }
  startupDone_ = true;
  return hr;
}

HRESULT CKeloReminders::Shutdown() {
  if (!startupDone_) log_.Line("Asked to Shutdown() even though startup was not complete!");
  if (busy_ != 0) log_.Line("Got Shutdown() request while processing in Outlook");
  // Seen by the running pass at its next appointment, and it also prevents rescheduling.
  stop_ = true;
  long waited = 0;
  // No limit: the running pass stops at its next appointment.
  while (busy_ != 0) {
    std::this_thread::sleep_for(kShutdownPoll);
    ++waited;
  }
  if (waited > 0) log_.Line("Had to wait %ld seconds before shutting down", waited);
  sync_.Connection().Close();
  if (database_.IsOpen()) {
    database_.CloseDatabase();
    log_.Line("Closed database  rc = $%08lX", 0ul);
  }
  // A calendar the user named meanwhile (in the options) wins over the one this run used.
  if (!profile_.empty() && CReminderSettings::Profile() == configuredProfile_) {
    log_.Line("Saving OutlookProfileName '%s'", profile_.c_str());
    CReminderSettings::SetProfile(profile_);
  }
  log_.Line("Kelo Calendar Reminders Shutdown Complete");
  return S_OK;
}

HRESULT CKeloReminders::Reserved(void*) { return E_NOTIMPL; }

HRESULT CKeloReminders::GetPluginInfo(IKeloData** info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  if (host_ == nullptr) return E_UNEXPECTED;
  IKeloData* bag = nullptr;
  const HRESULT hr = host_->AllocData(&bag);
  if (FAILED(hr)) return hr;
  bag->Add(u"plugin-name", u"Kelo Reminders Plugin", 0);
  bag->Add(u"plugin-description", u"Kelo Reminders Plugin is cool", 0);
  bag->Add(u"plugin-url", kPluginUrl, 0);
  *info = bag;
  return S_OK;
}

HRESULT CKeloReminders::Thunk() {
  // The first Thunk only schedules the real pass after FirstPassDelayMs.
  if (firstThunkPending_) {
    log_.Line("Received first Thunk() at '%s'.  Delaying for two minutes.", NowText().c_str());
    host_->ScheduleThunk(this, CReminderSettings::FirstPassDelayMs());
    firstThunkPending_ = false;
    return S_OK;
  }
  if (startupDone_) return sync_.SyncRemindersWithSwoop();
  log_.Line("Thunk() called but startup has not completed at '%s'.  Delaying for two minutes.",
            NowText().c_str());
  if (host_ != nullptr) host_->ScheduleThunk(this, CReminderSettings::FirstPassDelayMs());
  return S_OK;
}

HRESULT CKeloReminders::OnRequestComplete(int32_t, void* context, int32_t, IKeloData* result) {
  // Only "add-data" requests carry a context, so completed updates and deletions end here.
  if (context == nullptr) return S_OK;
  auto* entryId = static_cast<char*>(context);
  // Without an item key in the result the record keeps none, and a later update or deletion sends
  // whatever ItemKey returns for it.
  if (result != nullptr && result->HasField(u"itemkey") && SUCCEEDED(database_.OpenDatabase())) {
    RDatabaseFile* database = database_.Database();
    uint32_t number = 0;
    TesselPtr<TesselRec> record;
    int32_t rank = 0;
    const char16_t* key = result->GetValue(u"itemkey", 0, &rank);
    // The context is the zero-terminated entry identifier AddApptToSwoop copied, found again by
    // the same tag the pass uses.
    if (SUCCEEDED(database->FindRecord(appt::kTagEntryId, entryId,
                                       static_cast<uint32_t>(std::strlen(entryId)), &number,
                                       record.Receive())) &&
        SUCCEEDED(CApptRecord::SetItemKey(record.Get(), key))) {
      database->WriteRecord(number, record.Get());
    }
  }
  // Freed on every path, whether or not the key was stored.
  std::free(context);
  return S_OK;
}

HRESULT CKeloReminders::OnNotify(int32_t type, void*) {
  if (type == kKeloNotifyPrefsChanged) {
    log_.Line("Preference Change!  Scheduling Thunk() for two minutes.");
    if (host_ != nullptr) host_->ScheduleThunk(this, CReminderSettings::FirstPassDelayMs());
  } else if (type == kKeloNotifyShuttingDown) {
    // Only raises the flag: the running pass stops at its next appointment and schedules no
    // further Thunk.
    stop_ = true;
  }
  return S_OK;
}
