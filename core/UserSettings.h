#pragma once
// The user's settings under "Software\Kelo", read and written through the settings store
// at the moment of each call: nothing is cached, so a value written by one process is what
// the next reader in any process sees. Create one on the stack where a value is needed.
//
// The registry root is HKEY_CURRENT_USER, or HKEY_LOCAL_MACHINE for a per-machine
// installation ("MachineInstall" of section "Common", always read from the user's hive).
// A flag is on only when its DWORD is exactly 1; a missing value, or one of another type,
// reads as the setting's default. Setters report E_FAIL when the store refuses.
#include "platform/WinTypes.h"
#include "platform/registry/RegistryKey.h"

#include <cstdint>
#include <string>
#include <string_view>

class CUserSettings {
 public:
  // Send-edit modes of "EditContactBeforeSend" / "EditMessageBeforeSend".
  enum SendEditMode { kSendWithoutShowing = 1, kShowWhenNeedsAttention = 2, kAlwaysShow = 3 };

  static constexpr std::u16string_view kDefaultWebsite = u"https://www.kelo-swoop.example";
  static constexpr std::u16string_view kDefaultServer = u"https://api.kelo-swoop.example/api/http/";

  CUserSettings();

  // Common
  bool IsMachineInstall() const { return machineInstall_; }
  DWORD GetMachineInstall() const;
  HRESULT SetMachineInstall(DWORD value);

  // Skimmer
  bool GetSkimmerEnabled() const;
  HRESULT SetSkimmerEnabled(bool on);
  DWORD GetMinScoreVCard() const;
  HRESULT SetMinScoreVCard(DWORD score);
  std::u16string GetRegions() const;
  HRESULT SetRegions(std::u16string_view regions);

  // Reminders
  bool GetRemindersEnabled() const;
  HRESULT SetRemindersEnabled(bool on);
  // The calendar the reminders come from: an .ics file or an http(s) feed; empty for the default.
  std::u16string GetRemindersCalendar() const;
  HRESULT SetRemindersCalendar(std::u16string_view calendar);

  // Central
  bool GetPasteToPhone() const;
  HRESULT SetPasteToPhone(bool on);
  bool GetHotTips() const;
  HRESULT SetHotTips(bool on);
  DWORD GetNextHotTip() const;
  HRESULT SetNextHotTip(DWORD index);
  bool GetSysTray() const;
  HRESULT SetSysTray(bool on);
  bool GetRunInBackground() const;  // defaults to "SysTray"
  HRESULT SetRunInBackground(bool on);
  bool GetRunAtStartup() const;
  HRESULT SetRunAtStartup(bool on);
  bool GetAskForPremiumSend() const;
  HRESULT SetAskForPremiumSend(bool on);
  int GetEditContactBeforeSend() const;
  HRESULT SetEditContactBeforeSend(int mode);
  int GetEditMessageBeforeSend() const;
  HRESULT SetEditMessageBeforeSend(int mode);
  bool GetCheckForUpdates() const;
  HRESULT SetCheckForUpdates(bool on);
  bool GetShowWizard() const;
  HRESULT SetShowWizard(bool on);
  bool GetInstallSigFiles() const;
  HRESULT SetInstallSigFiles(bool on);
  uint64_t GetLastUpdateCheck() const;
  HRESULT SetLastUpdateCheck(uint64_t time);
  uint64_t GetUpdateCheckInterval() const;
  HRESULT SetUpdateCheckInterval(uint64_t seconds);
  std::u16string GetRejectedUpdates() const;
  HRESULT SetRejectedUpdates(std::u16string_view serials);
  std::u16string GetInstalledUpdates() const;
  HRESULT SetInstalledUpdates(std::u16string_view serials);
  int32_t GetCreditsFree() const;
  HRESULT SetCreditsFree(int32_t credits);
  int32_t GetCreditsPaid() const;
  HRESULT SetCreditsPaid(int32_t credits);
  std::u16string GetDemo() const;
  HRESULT SetDemo(std::u16string_view switches);
  std::u16string GetWebsite() const;
  HRESULT SetWebsite(std::u16string_view address);
  bool GetLoadPlugins() const;
  HRESULT SetLoadPlugins(bool on);
  std::u16string GetPluginDir() const;  // empty means "Plugins"
  HRESULT SetPluginDir(std::u16string_view folder);
  std::u16string GetConfigFile() const;  // empty means "centralconfig.xml"
  HRESULT SetConfigFile(std::u16string_view file);

  // API
  std::u16string GetServer() const;
  HRESULT SetServer(std::u16string_view address);
  std::u16string GetBeta() const;
  HRESULT SetBeta(std::u16string_view beta);

  // Account
  std::u16string GetUsername() const;
  HRESULT SetUsername(std::u16string_view user);
  bool GetSavePassword() const;
  HRESULT SetSavePassword(bool on);
  // The account with its protected password. With "SavePassword" off the password is
  // stored as an empty text and read as empty. A password that cannot be unprotected
  // reads as empty; *keyUnavailable then tells a keyring not yet reachable (try later)
  // from a password that is lost for good.
  HRESULT SetAccount(std::u16string_view user, std::u16string_view password);
  HRESULT GetAccount(std::u16string* user, std::u16string* password, bool* keyUnavailable = nullptr) const;

  // Log: the folder of the per-user files ("Kelo" in the user's, or for a per-machine
  // installation the all-users', application-data folder; created when missing) and the
  // path of the older single work-item log.
  HRESULT GetLogFilePath(std::u16string* folder) const;
  HRESULT GetLogFilename(std::u16string* path) const;

 private:
  bool ReadDword(std::u16string_view section, std::u16string_view name, DWORD* value) const;
  bool ReadFlag(std::u16string_view section, std::u16string_view name, bool defaultValue) const;
  DWORD ReadNumber(std::u16string_view section, std::u16string_view name, DWORD defaultValue) const;
  uint64_t ReadQword(std::u16string_view section, std::u16string_view name, uint64_t defaultValue) const;
  std::u16string ReadText(std::u16string_view section, std::u16string_view name,
                          std::u16string_view defaultValue = {}) const;
  int ReadSendEditMode(std::u16string_view name) const;
  HRESULT Write(std::u16string_view section, std::u16string_view name, const platform::RegValue& value,
                platform::Secret secret = platform::Secret::No) const;
  HRESULT WriteFlag(std::u16string_view section, std::u16string_view name, bool on) const;

  platform::Hive root_;
  bool machineInstall_ = false;
};
