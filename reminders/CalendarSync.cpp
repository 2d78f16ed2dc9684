/*
 * Runs one synchronisation pass. It checks that reminders are wanted, opens the calendar and the
 * record store, marks every stored record unprocessed while collecting their entry identifiers
 * into stored_, then visits the appointments in folder order. Each visit adds, updates or
 * withdraws that appointment's reminder through Send and marks its record processed; records no
 * visit touched are withdrawn at the end of a pass that was not stopped. A skip index kept between
 * passes starts the walk after leading appointments that are already over, guarded by a signature
 * of them. The pass always closes the store and calendar, then schedules the next Thunk unless
 * stopped.
 */
#include "reminders/CalendarSync.h"

#include "platform/calendar/CalendarText.h"
#include "platform/calendar/OleDate.h"
#include "platform/kernel/TickCount.h"
#include "platform/time/LocalTime.h"
#include "reminders/ReminderSettings.h"
#include "reminders/TesselPtr.h"
#include "reminders/TesselStatus.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

using platform::Appointment;

namespace {

// A reminder due more than this many days ahead is not sent yet.
constexpr double kWindowDays = 60.0;
// Pause rests for kPause once more than kWorkMs has passed since the last rest.
constexpr uint32_t kWorkMs = 1000;
constexpr auto kPause = std::chrono::milliseconds(2000);
constexpr auto kPauseSlice = std::chrono::milliseconds(50);
// A subject in the "Unprocessed Record" line is cut to what the old line buffer held.
constexpr size_t kUnprocessedSubject = 259;

unsigned long Code(HRESULT hr) { return static_cast<unsigned long>(static_cast<uint32_t>(hr)); }

// Local time as an OLE date: days with the time of day as fraction, the unit every comparison in
// the pass uses.
double RealNow() { return platform::OleDate::FromSystemTime(platform::LocalTime::NowLocal()); }

}  // namespace

CCalendarSync::CCalendarSync(const SyncShared& shared)
    : shared_(shared), connection_(shared.log), now_(RealNow) {}

// Only a value that parses as the number 0 means wanted: "0" gives true, "1" gives false, and "",
// "abc" or a missing field give false.
bool CCalendarSync::RemindersWanted(IKeloPluginHost* host) {
  if (host == nullptr) return false;
  IKeloData* prefs = nullptr;
  if (FAILED(host->GetUserPrefs(&prefs)) || prefs == nullptr) return false;
  bool wanted = false;
  if (prefs->GetFieldCount() > 0 && prefs->HasField(u"send-no-reminders")) {
    int32_t rank = 0;
    const std::string value = platform::CalendarText::ToUtf8(prefs->GetValue(u"send-no-reminders", 0, &rank));
    char* end = nullptr;
    const long number = std::strtol(value.c_str(), &end, 10);
    wanted = end != value.c_str() && number == 0;
  }
  // The preferences bag is returned to the host on every path after it was obtained.
  host->FreeData(prefs);
  return wanted;
}

// Folds the hashes of the entry identifier, start and end into the seed one after another, so the
// result depends on their order and on every earlier item folded in.
size_t CCalendarSync::ItemSignature(size_t seed, const Appointment& item) {
  const size_t id = std::hash<std::string>()(item.entryId);
  const size_t start = std::hash<double>()(item.start);
  const size_t end = std::hash<double>()(item.end);
  for (size_t part : {id, start, end}) seed ^= part + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
  return seed;
}

void CCalendarSync::CheckSkipIndex(const platform::CalendarFolder& folder) {
  // Nothing is skipped, so there is nothing to verify.
  if (skipIndex_ == 0) return;
  size_t signature = 0;
  // Rebuilds the signature the same way the pass built it, from a zero seed over items 1 to
  // skipIndex_ of the one-based folder.
  for (long i = 0; i < skipIndex_ && i < folder.Count(); ++i)
    signature = ItemSignature(signature, *folder.Item(i + 1));
  // An appointment edited, removed or inserted before the index would otherwise be passed by.
  if (skipIndex_ > folder.Count() || signature != skipSignature_) {
    // Falls back to a full walk from the first appointment.
    skipIndex_ = 0;
    skipSignature_ = 0;
  }
}

void CCalendarSync::Pause(uint32_t* tick) const {
  if (pauses_ == Pauses::Off) return;
  const uint32_t now = platform::TickCount::Now();
  // Unsigned subtraction stays correct when the tick counter wraps around.
  if (now - *tick <= kWorkMs) return;
  const auto until = std::chrono::steady_clock::now() + kPause;
  while (std::chrono::steady_clock::now() < until && !*shared_.stop) std::this_thread::sleep_for(kPauseSlice);
  *tick = platform::TickCount::Now();
}

HRESULT CCalendarSync::SyncRemindersWithSwoop() {
  CReminderLog& log = *shared_.log;
  const double now = now_();
  const std::string nowText = CApptRecord::FormatLocal(now);
  // A disabled pass neither counts as busy nor schedules another Thunk.
  if (CReminderSettings::Enabled(1) == 0 || !RemindersWanted(host_)) {
    CReminderSettings::SetEnabled(0);
    log.Line("*** Reminders Are DISABLED (%s) ***", nowText.c_str());
    return S_OK;
  }
  // Counted from here so Shutdown waits for this pass; the matching decrement is the last step.
  ++*shared_.busy;
  uint32_t tick = platform::TickCount::Now();
  log.Line("--------------------------------------");
  log.Line("---     SyncRemindersWithSwoop     ---");
  log.Line("SyncBegin %s", nowText.c_str());
  // Cleared before Open subscribes, so only changes during this pass set it.
  changed_ = false;
  const std::string configured = CReminderSettings::Profile();
  // When the user named another calendar since the last read, the pass logs on with that name
  // instead of the one resolved last time.
  if (configured != *shared_.configuredProfile) {
    *shared_.configuredProfile = configured;
    *shared_.profile = configured;
  }
  HRESULT hr = connection_.Open(shared_.profile, FolderNeed::Required, [this] {
    shared_.log->Line("OutlookCalendarFolder change detected");
    changed_ = true;
  });
  if (SUCCEEDED(hr)) hr = shared_.database->OpenDatabase();
  if (SUCCEEDED(hr)) {
    stored_.clear();
    utc_.Reset();
    // Fills stored_ with the entry identifiers of the stored records, which the visits use to
    // avoid searching for appointments the store cannot hold.
    hr = shared_.database->SetTesselRecsToNotProcessed(&stored_);
    log.Line("SetTesselRecsToNotProcessed  rc = $%08lX", Code(hr));
  }
  long count = 0;
  if (SUCCEEDED(hr)) {
    count = connection_.Folder()->Count();
    log.Line("OutlookCalendar rec_count = %ld   rc = $%08lX", count, Code(hr));
  }
  if (SUCCEEDED(hr)) {
    const platform::CalendarFolder& folder = *connection_.Folder();
    // Must run before the loop, which starts at skipIndex_.
    CheckSkipIndex(folder);
    bool stopped = false;
    // Folder items are one-based, hence Item(i + 1).
    for (long i = skipIndex_; i < count; ++i) {
      if (*shared_.stop) {
        stopped = true;
        break;
      }
      Pause(&tick);
      const Appointment* item = folder.Item(i + 1);
      if (item == nullptr) continue;
      VisitItem(*item, now);
      // A series counts as over only after its last occurrence ends, a single appointment once it
      // has started.
      const bool over =
          item->isRecurring ? COccurrenceFinder::GetLastOccurrenceEnd(*item) <= now : item->start <= now;
      // The index moves only while every appointment from it on is over: with items 0 and 1 over
      // and item 2 still ahead, skipIndex_ ends at 2, and later over items are not skipped.
      if (skipIndex_ == i && over) {
        skipIndex_ = i + 1;
        skipSignature_ = ItemSignature(skipSignature_, *item);
      }
    }
    // A stopped pass left appointments unvisited, so their records are still unprocessed and must
    // not be withdrawn.
    if (!stopped) DeleteUnprocessedRecords();
  }
  shared_.database->CloseDatabase();
  log.Line("Closed database  rc = $%08lX", 0ul);
  connection_.Close();
  // Rescheduling is skipped once stopping, so no Thunk follows Shutdown.
  if (!*shared_.stop) {
    // A calendar that changed while this pass read it gets the next pass at once.
    host_->ScheduleThunk(shared_.self, changed_ ? 0 : CReminderSettings::PassIntervalMs());
    log.Line("SyncRemindersWithSwoop Completed!  rc = $%08lX", Code(hr));
  }
  log.Text("");
  // Decremented last, so Shutdown waits until the pass has closed the calendar and the store.
  --*shared_.busy;
  return hr;
}

void CCalendarSync::VisitItem(const Appointment& item, double now) {
  const ReminderTimes times = COccurrenceFinder::GetReminderTimes(now, item);
  const double lastEnd = item.isRecurring ? COccurrenceFinder::GetLastOccurrenceEnd(item) : times.end;
  if (!times.hasReminder) {
    // Nobody asked to be reminded: never sent, and withdrawn when the reminder was switched off.
    RemoveApptFromSwoop(item, times);
  } else if ((now < times.reminder && times.reminder <= now + kWindowDays) ||
             (times.reminder <= now && times.start >= now)) {
    EnsureApptIsInSwoop(item, times, CApptRecord::DescribeAppt(item, times.start));
  } else if (lastEnd <= now) {
    RemoveApptFromSwoop(item, times);
  }
}

// Wraps the conversion in the log lines that bracket it.
HRESULT CCalendarSync::ConvertToRecord(const Appointment& item, const ReminderTimes& times, TesselRec* record,
                                       const std::string& text) {
  shared_.log->Line("CKeloReminders::ConvertOutlookApptToTesselRec started  rc = $%08lX", 0ul);
  shared_.log->Line("\t'%s'", text.c_str());
  const HRESULT hr = CApptRecord::ConvertOutlookApptToTesselRec(item, times, record);
  shared_.log->Line("CKeloReminders::ConvertOutlookApptToTesselRec completed  rc = $%08lX", Code(hr));
  return hr;
}

HRESULT CCalendarSync::Send(const char16_t* function, const TesselRec& record, ItemKey key, void* context) {
  if (host_ == nullptr) return E_POINTER;
  IKeloData* bag = nullptr;
  HRESULT hr = host_->AllocData(&bag);
  // A call that reports success without a bag becomes E_OUTOFMEMORY.
  if (FAILED(hr) || bag == nullptr) return FAILED(hr) ? hr : E_OUTOFMEMORY;
  hr = CApptRecord::ConvertTesselRecToKeloData(record, bag, &utc_);
  shared_.log->Line("CKeloReminders::ConvertTesselRecToKeloData Completed!  rc = $%08lX", Code(hr));
  // Updates and deletions name the service's item key; an addition has none yet, as the key
  // arrives through OnRequestComplete.
  if (key == ItemKey::With) bag->Add(u"itemkey", CApptRecord::ItemKey(record).c_str(), 0);
  int32_t itemId = 0;
  // A failed conversion skips Process, but the bag is still freed below.
  if (SUCCEEDED(hr)) hr = host_->Process(function, bag, kProcessFlags, shared_.self, context, &itemId);
  // The host queued a copy: the bag is still ours.
  host_->FreeData(bag);
  return hr;
}

HRESULT CCalendarSync::EnsureApptIsInSwoop(const Appointment& item, const ReminderTimes& times,
                                           const std::string& text) {
  shared_.log->Line("CKeloReminders::EnsureApptIsInSwoop Started! '%s'", text.c_str());
  RDatabaseFile* database = shared_.database->Database();
  uint32_t number = 0;
  TesselPtr<TesselRec> record;
  // An entry identifier missing from stored_ is treated as not found without a search.
  HRESULT hr =
      stored_.count(item.entryId) == 0
          ? tessel::kNotFound
          : database->FindRecord(appt::kTagEntryId, item.entryId.data(),
                                 static_cast<uint32_t>(item.entryId.size()), &number, record.Receive());
  if (SUCCEEDED(hr)) {
    // An unchanged appointment only has its record marked processed; a failed update leaves the
    // record unprocessed, so it is withdrawn at the end of the pass.
    if (!CApptRecord::IsApptUnchanged(item, times, *record.Get()))
      hr = UpdateApptInSwoop(item, times, record.Get(), text);
    if (SUCCEEDED(hr)) {
      record->SetProcessed(true);
      hr = database->WriteRecord(number, record.Get());
    }
  } else if (hr == tessel::kNotFound) {
    hr = AddApptToSwoop(item, times, text);
  }
  shared_.log->Line("CKeloReminders::EnsureApptIsInSwoop Completed!  rc = $%08lX", Code(hr));
  return hr;
}

HRESULT CCalendarSync::AddApptToSwoop(const Appointment& item, const ReminderTimes& times,
                                      const std::string& text) {
  shared_.log->Line("Reminder Add '%s'", text.c_str());
  RDatabaseFile* database = shared_.database->Database();
  uint32_t number = 0;
  TesselPtr<TesselRec> record;
  HRESULT hr = database->NewRecord(&number, record.Receive());
  // Gives the new record the appointment record type before any field is set.
  if (SUCCEEDED(hr)) hr = record->Reset(appt::kRecordType);
  if (SUCCEEDED(hr)) hr = ConvertToRecord(item, times, record.Get(), text);
  if (SUCCEEDED(hr)) {
    record->SetProcessed(true);
    hr = database->WriteRecord(number, record.Get());
  }
  // Recorded so a later visit in this pass with the same entry identifier finds the record instead
  // of adding it again.
  if (SUCCEEDED(hr)) stored_.insert(item.entryId);
  if (SUCCEEDED(hr) && host_ != nullptr) {
    // Handed back, and freed, by OnRequestComplete.
    auto* context = static_cast<char*>(std::calloc(std::max(kContextBytes, item.entryId.size() + 1), 1));
    // calloc zero-fills, so the copied identifier is null-terminated for the strlen in
    // OnRequestComplete.
    if (context == nullptr) return tessel::kOutOfMemory;
    std::memcpy(context, item.entryId.data(), item.entryId.size());
    hr = Send(u"add-data", *record.Get(), ItemKey::Without, context);
    if (FAILED(hr)) {
      shared_.log->Line("*** API Process Add failed!  Error = %ld ($%08lX) ***", static_cast<long>(hr),
                        Code(hr));
      std::free(context);
      // Gone at the end of the pass, so the next pass adds it anew.
      record->SetDeleted(true);
      database->WriteRecord(number, record.Get());
    }
  }
  shared_.log->Line("Reminder Add '%s' Complete  rc = $%08lX", text.c_str(), Code(hr));
  return hr;
}

HRESULT CCalendarSync::UpdateApptInSwoop(const Appointment& item, const ReminderTimes& times,
                                         TesselRec* record, const std::string& text) {
  shared_.log->Line("Reminder Update '%s'", text.c_str());
  // A failed Send is only logged and does not change the returned result.
  const HRESULT hr = ConvertToRecord(item, times, record, text);
  if (SUCCEEDED(hr)) {
    const HRESULT sent = Send(u"update-data", *record, ItemKey::With, nullptr);
    if (FAILED(sent)) {
      shared_.log->Line("*** API Process Update failed!  Error = %ld ($%08lX) ***", static_cast<long>(sent),
                        Code(sent));
    }
  }
  shared_.log->Line("Reminder Update '%s' Complete  rc = $%08lX", text.c_str(), Code(hr));
  return hr;
}

HRESULT CCalendarSync::WithdrawRecord(uint32_t number, TesselRec* record, const std::string& text) {
  // A failed request leaves the record unprocessed, so DeleteUnprocessedRecords, if it runs, tries
  // this pass again.
  const HRESULT sent = Send(u"delete-data", *record, ItemKey::With, nullptr);
  HRESULT hr = S_OK;
  if (FAILED(sent)) {
    // Kept unchanged: the next pass, finding it still unwanted, withdraws it again.
    shared_.log->Line("*** API Process Delete failed!  Error = %ld ($%08lX) ***", static_cast<long>(sent),
                      Code(sent));
  } else {
    // Marked both processed and deleted, so DeleteUnprocessedRecords skips it.
    record->SetProcessed(true);
    record->SetDeleted(true);
    hr = shared_.database->Database()->WriteRecord(number, record);
  }
  shared_.log->Line("Reminder Delete '%s' Complete  rc = $%08lX", text.c_str(), Code(hr));
  return hr;
}

HRESULT CCalendarSync::RemoveApptFromSwoop(const Appointment& item, const ReminderTimes& times) {
  // An appointment whose identifier is not stored has nothing at the service to withdraw.
  if (stored_.count(item.entryId) == 0) return S_OK;
  uint32_t number = 0;
  TesselPtr<TesselRec> record;
  const HRESULT found = shared_.database->Database()->FindRecord(appt::kTagEntryId, item.entryId.data(),
                                                                 static_cast<uint32_t>(item.entryId.size()),
                                                                 &number, record.Receive());
  // An appointment whose record cannot be found is not an error for the pass.
  if (FAILED(found)) return S_OK;
  const std::string text = CApptRecord::DescribeAppt(item, times.start);
  shared_.log->Line("Reminder Delete '%s'", text.c_str());
  return WithdrawRecord(number, record.Get(), text);
}

HRESULT CCalendarSync::DeleteUnprocessedRecords() {
  RDatabaseFile* database = shared_.database->Database();
  uint32_t count = 0;
  HRESULT hr = database->GetRecordCount(&count);
  // Each read or write failure sets hr, which ends the sweep at the loop test; a failed request
  // alone does not stop it.
  for (uint32_t number = 0; SUCCEEDED(hr) && number < count; ++number) {
    TesselPtr<TesselRec> record;
    hr = database->GetRecord(number, record.Receive());
    // Records visited this pass or already deleted are left alone.
    if (FAILED(hr) || record->GetProcessed() || record->GetDeleted()) continue;
    const std::string subject =
        CApptRecord::TextField(*record.Get(), appt::kSubject).substr(0, kUnprocessedSubject);
    shared_.log->Line("Reminder Delete Unprocessed Record '%s'", subject.c_str());
    hr = WithdrawRecord(number, record.Get(), subject);
  }
  return hr;
}
