#pragma once
// The user's settings under "Software\Kelo", read and written through the settings store
// at the moment of each call: nothing is cached, so a value written by one process is what
// the next reader in any process sees. Create one on the stack where a value is needed.
//
// The registry root is HKEY_CURRENT_USER, or HKEY_LOCAL_MACHINE for a per-machine
// installation ("MachineInstall" of section "Common", always read from the user's hive).
#include "platform/WinTypes.h"
#include "platform/registry/RegistryKey.h"

#include <string_view>

class CUserSettings {
 public:
  CUserSettings();

  bool IsMachineInstall() const { return machineInstall_; }

  // Section "Central".
  bool GetSysTray() const;
  HRESULT SetSysTray(bool on);
  // Defaults to the value of "SysTray".
  bool GetRunInBackground() const;
  HRESULT SetRunInBackground(bool on);

 private:
  // A flag is on only when its DWORD is exactly 1; missing or of another type → default.
  bool ReadFlag(std::u16string_view section, std::u16string_view name, bool defaultValue) const;
  bool ReadDword(std::u16string_view section, std::u16string_view name, DWORD* value) const;
  HRESULT WriteDword(std::u16string_view section, std::u16string_view name, DWORD value) const;

  platform::Hive root_;
  bool machineInstall_ = false;
};
