#include "core/UserSettings.h"

#include "core/TraceFrame.h"

#include <string>

namespace {

constexpr std::u16string_view kBaseKey = u"Software\\Kelo\\";

std::u16string KeyOf(std::u16string_view section) { return std::u16string(kBaseKey) + std::u16string(section); }

}  // namespace

CUserSettings::CUserSettings() : root_(platform::Hive::CurrentUser) {
  DWORD machineInstall = 0;
  machineInstall_ = ReadDword(u"Common", u"MachineInstall", &machineInstall) && machineInstall != 0;
  root_ = machineInstall_ ? platform::Hive::LocalMachine : platform::Hive::CurrentUser;
}

bool CUserSettings::ReadDword(std::u16string_view section, std::u16string_view name, DWORD* value) const {
  platform::RegistryKey key;
  return platform::RegistryKey::Open(root_, KeyOf(section), &key) == ERROR_SUCCESS &&
         key.QueryDword(name, value) == ERROR_SUCCESS;
}

bool CUserSettings::ReadFlag(std::u16string_view section, std::u16string_view name, bool defaultValue) const {
  DWORD value = 0;
  if (!ReadDword(section, name, &value)) return defaultValue;
  return value == 1;
}

HRESULT CUserSettings::WriteDword(std::u16string_view section, std::u16string_view name, DWORD value) const {
  HRESULT hr = S_OK;
  CTraceFrame frame("CUserSettings::WriteDword", &hr, this);
  platform::RegistryKey key;
  if (platform::RegistryKey::Create(root_, KeyOf(section), &key) != ERROR_SUCCESS ||
      key.SetValue(name, platform::RegValue::Dword(value)) != ERROR_SUCCESS) {
    hr = E_FAIL;
  }
  return hr;
}

bool CUserSettings::GetSysTray() const { return ReadFlag(u"Central", u"SysTray", true); }
HRESULT CUserSettings::SetSysTray(bool on) { return WriteDword(u"Central", u"SysTray", on ? 1 : 0); }

bool CUserSettings::GetRunInBackground() const {
  return ReadFlag(u"Central", u"RunInBackground", GetSysTray());
}
HRESULT CUserSettings::SetRunInBackground(bool on) {
  return WriteDword(u"Central", u"RunInBackground", on ? 1 : 0);
}
