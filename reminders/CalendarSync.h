#pragma once
// One synchronisation pass and its steps: walks the calendar, decides for each appointment
// whether its reminder belongs at the service, and brings the service in line through the
// host's Process with "add-data", "update-data" and "delete-data". Runs on the thread that
// calls Thunk; the stop flag and the busy counter connect it with Shutdown.
#include "reminders/ApptRecord.h"
#include "reminders/CalendarConnection.h"
#include "reminders/ReminderDatabase.h"
#include "reminders/ReminderLog.h"
#include "reminders/UtcConverter.h"

#include "sdk/KeloPluginInterface.h"

#include <atomic>
#include <functional>
#include <string>
#include <unordered_set>

// Whether a pass rests two seconds after each second of work, to leave the machine room.
enum class Pauses { On, Off };

// What the pass shares with the plugin that owns it.
struct SyncShared {
  IKeloPlugin* self = nullptr;
  CReminderLog* log = nullptr;
  CReminderDatabase* database = nullptr;
  std::string* profile = nullptr;
  // "OutlookProfile" as last read, to notice the user naming another calendar meanwhile.
  std::string* configuredProfile = nullptr;
  std::atomic<bool>* stop = nullptr;
  std::atomic<uint32_t>* busy = nullptr;
};

class CCalendarSync {
 public:
  // The flags of every request the plugin queues: option 0x02, never listed.
  static constexpr int32_t kProcessFlags = kKeloProcessOption1 | kKeloProcessListed;
  // Bytes of the entry identifier copy handed along with "add-data" (at least).
  static constexpr size_t kContextBytes = 8192;

  explicit CCalendarSync(const SyncShared& shared);

  void SetHost(IKeloPluginHost* host) { host_ = host; }
  void SetNowForTesting(std::function<double()> now) { now_ = std::move(now); }
  void SetPausesForTesting(Pauses pauses) { pauses_ = pauses; }

  // The user wants reminders: the preferences hold "send-no-reminders" = 0.
  static bool RemindersWanted(IKeloPluginHost* host);
  // Now, as the pass sees it (local OLE date).
  double Now() const { return now_(); }

  HRESULT SyncRemindersWithSwoop();
  CCalendarConnection& Connection() { return connection_; }

 private:
  void VisitItem(const platform::Appointment& item, double now);
  // `text` is the appointment as log lines describe it (DescribeAppt), formatted once per visit.
  HRESULT EnsureApptIsInSwoop(const platform::Appointment& item, const ReminderTimes& times,
                              const std::string& text);
  HRESULT AddApptToSwoop(const platform::Appointment& item, const ReminderTimes& times,
                         const std::string& text);
  HRESULT UpdateApptInSwoop(const platform::Appointment& item, const ReminderTimes& times, TesselRec* record,
                            const std::string& text);
  HRESULT RemoveApptFromSwoop(const platform::Appointment& item, const ReminderTimes& times);
  HRESULT DeleteUnprocessedRecords();
  HRESULT ConvertToRecord(const platform::Appointment& item, const ReminderTimes& times, TesselRec* record,
                          const std::string& text);
  // Sends the record's bag; "itemkey" from the record when asked for.
  enum class ItemKey { Without, With };
  HRESULT Send(const char16_t* function, const TesselRec& record, ItemKey key, void* context);
  HRESULT WithdrawRecord(uint32_t number, TesselRec* record, const std::string& text);

  // The skip index holds only while the leading appointments it skips are still the same.
  void CheckSkipIndex(const platform::CalendarFolder& folder);
  static size_t ItemSignature(size_t seed, const platform::Appointment& item);
  void Pause(uint32_t* tick) const;

  SyncShared shared_;
  IKeloPluginHost* host_ = nullptr;
  CCalendarConnection connection_;
  std::function<double()> now_;
  Pauses pauses_ = Pauses::On;
  // The entry identifiers the store holds this pass: an appointment not among them needs no search.
  std::unordered_set<std::string> stored_;
  CUtcConverter utc_;
  long skipIndex_ = 0;
  size_t skipSignature_ = 0;
  // Set by the change notification while a pass has the calendar open.
  std::atomic<bool> changed_{false};
};
