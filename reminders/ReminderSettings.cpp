/*
 * Reads and writes the plugin's values under one key in the current user's registry hive. Each
 * call opens the key anew. A failed read gives a default or empty result. Writes go through Write,
 * which creates the key when needed and drops any error.
 */
#include "reminders/ReminderSettings.h"

#include "platform/calendar/CalendarText.h"
#include "platform/registry/RegistryKey.h"

#include <algorithm>

namespace {

constexpr std::u16string_view kKey = u"Software\\Kelo\\Reminders";
constexpr uint32_t kMsPerSecond = 1000;

bool ReadDword(std::u16string_view name, DWORD* value) {
  platform::RegistryKey key;
  return platform::RegistryKey::Open(platform::Hive::CurrentUser, kKey, &key) == ERROR_SUCCESS &&
         key.QueryDword(name, value) == ERROR_SUCCESS;
}

void Write(std::u16string_view name, const platform::RegValue& value) {
  platform::RegistryKey key;
  if (platform::RegistryKey::Create(platform::Hive::CurrentUser, kKey, &key) == ERROR_SUCCESS) {
    key.SetValue(name, value);
  }
}

uint32_t Milliseconds(std::u16string_view name, DWORD defaultSeconds) {
  DWORD seconds = defaultSeconds;
  if (!ReadDword(name, &seconds)) seconds = defaultSeconds;
  // Seconds are widened to 64 bits before multiplying so a large value cannot wrap, then capped at
  // UINT32_MAX / 2. Example: 300 gives 300000 ms, while 4000000 seconds would be 4000000000 ms and
  // is capped to 2147483647.
  return std::min<uint64_t>(static_cast<uint64_t>(seconds) * kMsPerSecond, UINT32_MAX / 2);
}

}  // namespace

DWORD CReminderSettings::Enabled(DWORD missing) {
  DWORD value = missing;
  return ReadDword(u"Enabled", &value) ? value : missing;
}

void CReminderSettings::SetEnabled(DWORD value) { Write(u"Enabled", platform::RegValue::Dword(value)); }

std::string CReminderSettings::Profile() {
  platform::RegistryKey key;
  std::u16string profile;
  if (platform::RegistryKey::Open(platform::Hive::CurrentUser, kKey, &key) != ERROR_SUCCESS ||
      key.QueryString(u"OutlookProfile", &profile) != ERROR_SUCCESS) {
    return "";
  }
  return platform::CalendarText::ToUtf8(profile);
}

void CReminderSettings::SetProfile(const std::string& profile) {
  Write(u"OutlookProfile", platform::RegValue::String(platform::CalendarText::ToUtf16(profile)));
}

uint32_t CReminderSettings::FirstPassDelayMs() {
  return Milliseconds(u"FirstPassDelaySeconds", kDefaultFirstPassDelaySeconds);
}

uint32_t CReminderSettings::PassIntervalMs() {
  return Milliseconds(u"PassIntervalSeconds", kDefaultPassIntervalSeconds);
}
