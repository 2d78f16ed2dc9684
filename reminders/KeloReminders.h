#pragma once
// The reminders plugin: keeps one reminder at the service for every calendar appointment
// that is due. Started, thunked and shut down by the plugin host on its plugin thread
// (OnNotify(kKeloNotifyShuttingDown) excepted, which only raises the stop flag); a pass
// runs two minutes after the first Thunk and then every five minutes (both settable
// under HKCU\Software\Kelo\Reminders).
#include "reminders/CalendarSync.h"
#include "reminders/ReminderDatabase.h"
#include "reminders/ReminderLog.h"

#include "sdk/KeloPluginInterface.h"

#include <atomic>
#include <string>

class CKeloReminders final : public IKeloPlugin {
 public:
  CKeloReminders();
  ~CKeloReminders();
  CKeloReminders(const CKeloReminders&) = delete;
  CKeloReminders& operator=(const CKeloReminders&) = delete;

  HRESULT Startup(IKeloPluginHost* host) override;
  HRESULT Shutdown() override;
  HRESULT Reserved(void* reserved) override;
  HRESULT GetPluginInfo(IKeloData** info) override;
  HRESULT Thunk() override;
  HRESULT OnRequestComplete(int32_t itemId, void* context, int32_t lastResult, IKeloData* result) override;
  HRESULT OnNotify(int32_t type, void* argument) override;

  HRESULT SyncRemindersWithSwoop() { return sync_.SyncRemindersWithSwoop(); }

  CCalendarSync& SyncForTesting() { return sync_; }
  const std::string& ProfileForTesting() const { return profile_; }

 private:
  HRESULT OpenDatabaseAtStartup();
  std::string NowText() const;

  IKeloPluginHost* host_ = nullptr;
  CReminderLog log_;
  std::string profile_;
  std::string configuredProfile_;
  std::atomic<uint32_t> busy_{0};
  std::atomic<bool> stop_{false};
  bool firstThunkPending_ = false;
  bool startupDone_ = false;
  CReminderDatabase database_;
  CCalendarSync sync_;
};
